// A write that fails after a large load puts the graph workspace back byte for byte, whichever
// file step of its commit failed.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "api/write/bulk_publication.h"
#include "api/engine/engine_test_util.h"
#include "api/query/statement_entry.h"
#include "bulk/bulk_contract.h"
#include "storage/project/file_io.h"
#include "storage/project/project_test_util.h"

namespace kw::api::write_rollback_test {
namespace {

namespace fs = std::filesystem;
using storage::testing::files_under;
using Batch = std::shared_ptr<arrow::RecordBatch>;
using testing::current_generation;
using testing::engine_generation;
using testing::TempDir;

constexpr int64_t kNodes = 20'000;
constexpr int64_t kEdges = 60'000;

// Writes i big-endian into bytes 9 to 15 under fixed version 7 and variant bits, so the identities
// are distinct and the same on each run: i = 258 ends in the bytes 1, 2.
Uuid node_uuid(int64_t i) {
  Uuid::Bytes b{};
  b[0] = 0x01;
  b[6] = 0x70;
  b[8] = 0x80;
  for (int k = 0; k < 7; ++k) b[9 + k] = static_cast<uint8_t>(i >> (48 - 8 * k));
  return Uuid(b);
}

// Row i holds the identity of node (i * step) % kNodes. Step 7919 shares no factor with 20,000, so
// a run of 20,000 rows still names every node once; row 3 gives 23,757 % 20,000 = 3,757.
std::shared_ptr<arrow::Array> uuids(int64_t n, int64_t step) {
  arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(16));
  EXPECT_TRUE(b.Reserve(n).ok());
  for (int64_t i = 0; i < n; ++i) b.UnsafeAppend(node_uuid((i * step) % kNodes).bytes().data());
  return b.Finish().ValueOrDie();
}

std::shared_ptr<arrow::Array> counting(int64_t n) {
  arrow::Int64Builder b;
  EXPECT_TRUE(b.Reserve(n).ok());
  for (int64_t i = 0; i < n; ++i) b.UnsafeAppend(i);
  return b.Finish().ValueOrDie();
}

std::vector<Batch> people() {
  auto schema = arrow::schema({arrow::field("node_uuid", arrow::fixed_size_binary(16), true),
                               arrow::field("label", arrow::utf8(), false),
                               arrow::field("age", arrow::int64())},
                              bulk::bulk_contract_metadata("node")->Copy());
  auto label = arrow::MakeArrayFromScalar(arrow::StringScalar("Person"), kNodes).ValueOrDie();
  return {arrow::RecordBatch::Make(schema, kNodes, {uuids(kNodes, 1), label, counting(kNodes)})};
}

// Row 0 is a self loop, and row 3 joins node 3 to node 3,757. The endpoints must already be in the
// graph, so people() is loaded first.
std::vector<Batch> knows(int64_t n) {
  auto schema = arrow::schema({arrow::field("edge_uuid", arrow::fixed_size_binary(16), true),
                               arrow::field("rel_type", arrow::utf8(), false),
                               arrow::field("source_uuid", arrow::fixed_size_binary(16), false),
                               arrow::field("target_uuid", arrow::fixed_size_binary(16), false)},
                              bulk::bulk_contract_metadata("edge")->Copy());
  auto rel = arrow::MakeArrayFromScalar(arrow::StringScalar("KNOWS"), n).ValueOrDie();
  auto none = arrow::MakeArrayOfNull(arrow::fixed_size_binary(16), n).ValueOrDie();
  return {arrow::RecordBatch::Make(schema, n, {none, rel, uuids(n, 1), uuids(n, 7919)})};
}

TEST(WriteRollbackTest, AFailedWriteAfterALargeLoadRestoresEveryFile) {
  struct Case {
    const char* name;
    std::function<bool(const KnotWright&)> write;
  };
  const std::vector<Case> cases = {
      {"statement",
       [](const KnotWright& e) {
         return execute(e, "MATCH (n:Person) SET n.age = 1").has_value();
       }},
      {"bulk edges",
       [](const KnotWright& e) {
         return publish_bulk_edges(e, Uuid::new_v7(), knows(100)).has_value();
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto opened = KnotWright::open(dir.path().string(), {});
    ASSERT_TRUE(opened) << opened.error();
    const KnotWright& engine = *opened;
    ASSERT_TRUE(publish_bulk_nodes(engine, Uuid::new_v7(), people()));
    ASSERT_TRUE(publish_bulk_edges(engine, Uuid::new_v7(), knows(kEdges)));
    // Set once a write gets through, which ends the rounds: by then k is past the last file step,
    // or the write succeeded in spite of the failed step.
    bool written = false;
    // Every file step of the commit early on, where the journal and generation take shape.
    for (int k = 1; k < 400 && !written; k += k < 40 ? 1 : 16) {
      // Taken again each round, because a failed attempt may have moved the generation and so
      // changed what the next one starts from.
      const auto before = files_under(engine.graph_workspace_path);
      const Uuid generation = engine_generation(engine);
      int seen = 0;
      {
        storage::ScopedIoFaultHook hook(
            [&](std::string_view, const fs::path&) -> std::optional<storage::IoError> {
              // Fails the k-th file step alone and lets the others pass, so the undoing of the
              // write has working file steps.
              if (++seen == k) return storage::IoError::from_errno(EIO);
              return std::nullopt;
            });
        written = c.write(engine);
      }
      // Holds whether or not the write succeeded: the directory and the open engine must name the
      // same generation.
      EXPECT_EQ(current_generation(dir.path()), engine_generation(engine)) << c.name << " " << k;
      // A write can report failure after the generation has moved on. The old bytes are not
      // expected back then, so the files are compared only if the generation stayed.
      if (!written && engine_generation(engine) == generation) {
        EXPECT_TRUE(files_under(engine.graph_workspace_path) == before) << c.name << " " << k;
      }
    }
    // Still unset if each k tried, up to 392, made the write fail, which means the rounds did not
    // get past its file steps.
    EXPECT_TRUE(written) << c.name;
  }
}

}  // namespace
}  // namespace kw::api::write_rollback_test
