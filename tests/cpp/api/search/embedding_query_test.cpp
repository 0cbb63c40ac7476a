/*
 * Runs run_embedding_query against a small graph and a vector snapshot in a temporary directory.
 * The fixture writes both before each test, and query() fills in a request for label 1 that the
 * tests then adjust. Covered are the hits for a given vector and for a given node, with and
 * without caches, the reuse of rows decoded earlier, the order of refusals, and a graph that
 * changes while the query runs.
 */
#include "api/search/embedding_query.h"

#include <gtest/gtest.h>

#include "storage/catalog/decoded_file_cache.h"
#include "storage/embeddings/vector_snapshot.h"
#include "storage/temp_dir.h"
#include "storage/vectors/vector_test_rows.h"

namespace kw::api::embedding_query_test {
namespace {

namespace fs = std::filesystem;
using storage::NodeUuidBytes;
using storage::VectorHit;
using storage::vector_testing::node;
using storage::vector_testing::rows_of;
using storage::vector_testing::write_nodes;

constexpr uint32_t kDoc = 1;

// Gives "" for success, so a table can hold an expected success and an expected message in the
// same string field.
std::string failure(const storage::SearchResult<std::vector<VectorHit>>& r) {
  return r ? "" : r.error().to_string();
}

// Reads just the last byte of each UUID, so ids used in expected hits must stay below 256.
std::vector<uint16_t> ids_of(const std::vector<VectorHit>& hits) {
  std::vector<uint16_t> out;
  for (const auto& h : hits) out.push_back(h.node_uuid[15]);
  return out;
}

class EmbeddingQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_graph(0);
    // Vectors for nodes 1-4 (4 is a Movie); node 3 of Doc has none.
    auto rows = rows_of({{1, 0, 0, 0}, {1, 1, 0, 0}});
    // Appended by hand to skip node 3. The arrays have to stay in step: three UUIDs, twelve values
    // at four a row, and three entries in updated_at.
    auto more = rows_of({{0, 0, 1, 0}}, 4);
    rows.uuids.push_back(more.uuids[0]);
    rows.values.insert(rows.values.end(), more.values.begin(), more.values.end());
    rows.updated_at.push_back(0);
    fs::create_directories(generation());
    const auto written = storage::write_vector_snapshot(generation(), rows, 4, {});
    ASSERT_TRUE(written) << written.error().to_string();
  }
  // Rewrites the four base nodes plus `extra` more Docs from id 100 up, so a call with another
  // count leaves a different graph: write_graph(2) adds 100 and 101.
  void write_graph(uint16_t extra) {
    std::vector<std::pair<uint16_t, std::vector<uint32_t>>> nodes = {
        {1, {kDoc}}, {2, {kDoc}}, {3, {kDoc}}, {4, {2}}};
    for (uint16_t i = 0; i < extra; ++i) nodes.push_back({static_cast<uint16_t>(100 + i), {kDoc}});
    write_nodes(dir.path(), nodes);
  }
  fs::path generation() const { return dir.path() / "generation"; }
  // The float form is a span and owns nothing, so the vector behind it must outlive the query,
  // also for queries kept in a table of cases.
  EmbeddingQuery query(std::variant<std::span<const float>, NodeUuidBytes> form,
                       uint64_t limit) const {
    EmbeddingQuery q;
    q.form = form;
    q.space = EmbeddingQuerySpace{4, {}, generation(), {}, {}};
    q.limit = limit;
    q.label = kDoc;
    return q;
  }
  storage::testing::TempDir dir;
};

TEST_F(EmbeddingQueryTest, VectorAndSimilarToWithAndWithoutTheCache) {
  storage::DecodedFileCache cache(uint64_t{1} << 30);
  storage::DecodedFileCache vectors(uint64_t{1} << 30);
  const std::vector<float> v = {1, 0, 0, 0};
  // No cache, then caches that start empty, then the same caches after a run, each time with the
  // same answer expected.
  for (const bool cached : {false, true, true}) {
    auto q = query(std::span<const float>(v), 5);
    if (cached) {
      q.cache = &cache;
      q.vector_cache = &vectors;
    }
    const auto hits = run_embedding_query(dir.path(), q, {});
    ASSERT_TRUE(hits) << failure(hits);
    EXPECT_EQ(ids_of(*hits), (std::vector<uint16_t>{1, 2}));  // the Movie's vector is not a Doc
    auto similar = query(node(2), 5);
    similar.vector_cache = q.vector_cache;
    const auto near = run_embedding_query(dir.path(), similar, {});
    ASSERT_TRUE(near) << failure(near);
    EXPECT_EQ(ids_of(*near), (std::vector<uint16_t>{2, 1}));  // itself first
    // The dot product of (1, 1, 0, 0) with itself is 2, so a score of 1.0 means the lengths are
    // divided out.
    EXPECT_EQ(near->front().score, 1.0);
  }
}

TEST_F(EmbeddingQueryTest, RowsDecodedWhenTheSpaceOpenedAreLaidOutOnce) {
  const std::vector<float> v = {1, 1, 0, 0};
  const auto fresh = run_embedding_query(dir.path(), query(std::span<const float>(v), 5), {});
  ASSERT_TRUE(fresh) << failure(fresh);
  auto decoded = storage::load_vector_snapshot_blocks(generation(), 4, {});
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  auto q = query(std::span<const float>(v), 5);
  q.space.decoded_blocks = std::make_shared<const storage::VectorBlocks>(*decoded);
  const auto reused = run_embedding_query(dir.path(), q, {});
  ASSERT_TRUE(reused) << failure(reused);
  ASSERT_EQ(reused->size(), fresh->size());
  for (size_t i = 0; i < fresh->size(); ++i) {
    EXPECT_EQ((*reused)[i].node_uuid, (*fresh)[i].node_uuid);
    EXPECT_EQ((*reused)[i].score, (*fresh)[i].score);
  }

  // Bounds tighter than the ones the rows passed read the file again and refuse as before.
  storage::VectorSearchLimits tight;
  // The snapshot holds three vectors, so a bound of two must refuse it.
  tight.vectors.stored_vectors = 2;
  q.space.decoded_blocks = std::make_shared<const storage::VectorBlocks>(*decoded);
  const auto expected = failure(run_embedding_query(dir.path(), query(std::span<const float>(v), 5), tight));
  // Without this check two successful runs would compare equal as empty strings and the test would
  // pass.
  ASSERT_NE(expected, "");
  EXPECT_EQ(failure(run_embedding_query(dir.path(), q, tight)), expected);
}

TEST_F(EmbeddingQueryTest, RefusesInOrder) {
  const float kNan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> bad = {kNan, 0, 0, 0};
  const std::vector<float> three = {1, 0, 0};
  storage::EmbeddingFreshnessDecision stale;
  stale.kind = storage::EmbeddingFreshnessDecision::Kind::kRefreshRequired;
  stale.reason = storage::EmbeddingStaleReason::kStructuralMutation;
  struct Case {
    const char* name;
    EmbeddingQuery query;
    std::string message;
  };
  // Carries three faults at once: stale, a limit of zero and a NaN among the values. The cases
  // after it take these away one by one, which is how the order of the checks shows.
  auto stale_query = query(std::span<const float>(bad), 0);
  stale_query.space.decision = stale;
  // Node 4 has a vector but another label, node 3 the right label but no vector, so each meets a
  // different one of the similar_to refusals.
  const Case cases[] = {
      {"stale before limit", stale_query,
       "stale search artifact: embedding space is substantially stale: structural_mutation"},
      {"zero limit before values", query(std::span<const float>(bad), 0),
       "invalid search limit: must be greater than zero"},
      {"limit above the bound", query(std::span<const float>(bad), 10001),
       "search resource limit exceeded for search_results: limit 10000"},
      {"bad values", query(std::span<const float>(bad), 1),
       "invalid search vector: values must be finite Float32"},
      {"dimension", query(std::span<const float>(three), 1),
       "invalid search vector: dimension 3 does not match embedding-space dimension 4"},
      {"similar_to of another label", query(node(4), 1),
       "invalid search similar_to: node does not belong to the requested label"},
      {"similar_to without a vector", query(node(3), 1),
       "invalid search similar_to: node has no vector in the selected complete generation"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(run_embedding_query(dir.path(), c.query, {})), c.message) << c.name;
  }
}

TEST_F(EmbeddingQueryTest, GraphWritesDuringTheAttempts) {
  struct Case {
    const char* name;
    int writes;
    std::string message;
  };
  const Case cases[] = {
      {"once", 1, ""},
      {"twice", 2, "graph changed during both search publication attempts"},
  };
  // Kept across the cases, so each write brings a new node: the first case writes with 1, the
  // second with 2 and 3. Starting again at 1 would rewrite the node set that the first case left.
  uint16_t extra = 0;
  const std::vector<float> v = {1, 0, 0, 0};
  for (const auto& c : cases) {
    int written = 0;
    int attempts = 0;
    auto q = query(std::span<const float>(v), 5);
    // Counts an attempt at each "snapshot" step and changes the graph at "search". One write
    // spoils the first attempt and the second succeeds; two writes spoil both and bring the error.
    // Either way there are two attempts.
    q.on_step = [&](std::string_view step) {
      if (step == "snapshot") ++attempts;
      if (step == "search" && written < c.writes) {
        ++written;
        write_graph(++extra);
      }
    };
    const auto hits = run_embedding_query(dir.path(), q, {});
    EXPECT_EQ(attempts, 2) << c.name;
    EXPECT_EQ(failure(hits), c.message) << c.name;
  }
}

}  // namespace
}  // namespace kw::api::embedding_query_test
