/*
 * Shows that a checkpoint diff yields the same pages, tokens and rows whether its sorted records
 * stay in memory or spill to files. A project on disk with two checkpoints and one later change is
 * diffed in four directions. For each direction the listing made under the default run size
 * becomes the reference that the listings under two small run sizes must equal. The run size is
 * set outside the engine, so it has to be in place before the engine opens and is reset when the
 * scope ends.
 */
#include "api/checkpoints/checkpoint_diff.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/checkpoints/checkpoints.h"
#include "api/query/statement_entry.h"
#include "storage/project/project_test_util.h"

namespace kw::api::checkpoint_diff_test {
namespace {

namespace fs = std::filesystem;
using storage::testing::TempDir;

// Bytes 6 and 8 set version 7 and the standard variant, so the fixed checkpoint ids are
// well-formed UUIDs.
Uuid uuid_of(uint8_t n) {
  Uuid::Bytes b{};
  b[0] = 0x01;
  b[6] = 0x70;
  b[8] = 0x80;
  b[15] = n;
  return Uuid(b);
}

// Restores the default run size however the test ends.
struct RunBytes {
  explicit RunBytes(size_t bytes) { set_sorted_run_bytes_for_tests(bytes); }
  ~RunBytes() { set_sorted_run_bytes_for_tests(0); }
};

// Checkpoint "a", then nodes removed, changed and added, relationships with them, checkpoint
// "b", then one more change that only the current generation has.
void build_fixture(const fs::path& root) {
  auto opened = KnotWright::open(root.string(), WriteOptions{});
  ASSERT_TRUE(opened) << opened.error().message();
  const KnotWright& engine = *opened;
  // Gives 300 nodes and 99 relationships: a.n takes the multiples of 3 up to 297, since 300 has no
  // successor to link to.
  const char* const before[] = {
      "UNWIND range(1, 300) AS i CREATE (:P {n: i, s: toString(i)})",
      "MATCH (a:P), (b:P) WHERE b.n = a.n + 1 AND a.n % 3 = 0 CREATE (a)-[:R {w: a.n}]->(b)",
  };
  for (const char* text : before) ASSERT_TRUE(execute(engine, text)) << text;
  ASSERT_TRUE(checkpoint(engine, {"a", std::nullopt, uuid_of(1), std::nullopt}));
  // The deletion runs first and takes 30 nodes, among them 70, 140, 210 and 280. The update after
  // it therefore reaches 38 of the 42 multiples of 7.
  const char* const after[] = {
      "MATCH (p:P) WHERE p.n % 10 = 0 DETACH DELETE p",
      "MATCH (p:P) WHERE p.n % 7 = 0 SET p.s = 'x'",
      "MATCH ()-[r:R]->() WHERE r.w % 9 = 0 SET r.w = 0",
      "UNWIND range(1, 40) AS i CREATE (:Q {n: i})",
  };
  for (const char* text : after) ASSERT_TRUE(execute(engine, text)) << text;
  ASSERT_TRUE(checkpoint(engine, {"b", std::nullopt, uuid_of(2), std::nullopt}));
  // Removes nodes 1 to 4 of the 40, which makes the current generation differ from both
  // checkpoints.
  ASSERT_TRUE(execute(engine, "MATCH (q:Q) WHERE q.n < 5 DETACH DELETE q"));
}

// Every page at `limit`, joined, with each page's token.
struct Listing {
  std::vector<std::shared_ptr<arrow::RecordBatch>> pages;
  std::vector<std::string> tokens;
};

// The request is a copy, so moving its page forward leaves the caller's request as it was for the
// next run size. On an error the pages read so far are returned and the failure is recorded.
Listing list_all(const KnotWright& engine, CheckpointDiffRequest request, uint32_t limit) {
  Listing out;
  request.page.limit = limit;
  while (true) {
    auto page = diff_checkpoints(engine, request);
    EXPECT_TRUE(page) << page.error().message();
    if (!page) return out;
    out.pages.push_back(*page);
    const auto metadata = (*page)->schema()->metadata();
    // A schema without metadata and metadata without this key both end up as a failed result, so
    // the single check below recognises the last page either way.
    const auto token = metadata ? metadata->Get("knotwright.next_page_token") : arrow::Status::KeyError("");
    if (!token.ok()) break;
    out.tokens.push_back(*token);
    request.page.after = *token;
  }
  return out;
}

TEST(CheckpointDiffRunsTest, SpilledRunsGiveTheRowsAndPagesOfTheInMemoryDiff) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  build_fixture(root);
  // A failed ASSERT inside build_fixture returns from that function only, so the test has to stop
  // itself.
  if (HasFatalFailure()) return;
  struct Direction {
    std::optional<std::string> from, to;
    CheckpointDiffScope scope;
  };
  const Direction directions[] = {
      {"a", "b", CheckpointDiffScope::kAll},
      {"b", "a", CheckpointDiffScope::kAll},
      {"a", std::nullopt, CheckpointDiffScope::kGraph},
      {"b", "b", CheckpointDiffScope::kAll},
  };
  // 0 is the default size, under which the fixture never leaves memory.
  const size_t run_sizes[] = {0, sizeof(KeptRecord) * 40, sizeof(KeptRecord) * 3};
  for (const auto& d : directions) {
    SCOPED_TRACE(d.from.value_or("current") + " -> " + d.to.value_or("current"));
    CheckpointDiffRequest request;
    request.from_checkpoint = d.from;
    request.to_checkpoint = d.to;
    request.scope = d.scope;
    request.detail = CheckpointDiffDetail::kRecords;
    std::optional<Listing> reference;
    for (const size_t run_bytes : run_sizes) {
      SCOPED_TRACE("run bytes " + std::to_string(run_bytes));
      // Declared before the engine and so destroyed after it: the size does not change while the
      // engine exists.
      const RunBytes knob(run_bytes);
      // A fresh engine keeps nothing from the size before.
      auto engine = KnotWright::open(root.string(), WriteOptions{});
      ASSERT_TRUE(engine) << engine.error().message();
      const Listing listing = list_all(*engine, request, 7);
      ASSERT_FALSE(listing.pages.empty());
      // The endpoint's kept records went to files whenever runs were small.
      auto endpoint = resolve_diff_endpoint(root, d.from, false);
      ASSERT_TRUE(endpoint);
      auto kept = engine->checkpoint_diff_runs->get(endpoint->generation, d.scope, nullptr);
      ASSERT_TRUE(kept);
      bool spilled = false;
      size_t resident = 0;
      for (const auto& segment : (*kept)->segments) {
        spilled |= segment.records.spilled();
        resident += segment.records.resident.size() * sizeof(KeptRecord);
      }
      // An equality rather than an implication, so the default size must also be shown not to
      // spill. Otherwise the reference would not be an in-memory listing.
      EXPECT_EQ(spilled, run_bytes != 0);
      // What stays in memory between pages is at most one run, however large the generation.
      if (run_bytes != 0) {
        EXPECT_LE(resident, run_bytes);
      }
      if (!reference) {
        reference = listing;
        // Diffing "b" with itself must still return one page, with no rows. The other directions
        // must need at least four pages of seven, so that tokens are really followed.
        if (d.from != d.to) {
          EXPECT_GT(listing.pages.size(), 3u);
        } else {
          EXPECT_EQ(listing.pages.size(), 1u);
          EXPECT_EQ(listing.pages[0]->num_rows(), 0);
        }
        continue;
      }
      // Fatal on a mismatch, because the loop below indexes the reference pages by the same i.
      ASSERT_EQ(listing.pages.size(), reference->pages.size());
      EXPECT_EQ(listing.tokens, reference->tokens);
      for (size_t i = 0; i < listing.pages.size(); ++i) {
        // The true argument makes Equals compare the schema metadata too, not just the columns.
        EXPECT_TRUE(listing.pages[i]->Equals(*reference->pages[i], true)) << "page " << i;
      }
    }
  }
}

}  // namespace
}  // namespace kw::api::checkpoint_diff_test
