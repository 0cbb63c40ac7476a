/*
 * Checks nearest-vector search restricted to the nodes of one label, against a graph and vector
 * artifacts written to a temporary directory. The fixture writes five nodes, four of them in the
 * searched label, and indexes one vector for each of those four; the tests then query by a given
 * vector or by a stored node. Searches report named steps (snapshot, scan, version, search) to a
 * callback, and several tests change the graph or the vectors from inside it, so that a concurrent
 * write lands at a fixed point of an attempt. Results are compared by node order, score or exact
 * error text.
 */
#include "storage/vectors/bounded_vector_search.h"

#include <gtest/gtest.h>

#include <map>

#include "storage/catalog/decoded_file_cache.h"
#include "storage/search/search_publication.h"
#include "storage/temp_dir.h"
#include "storage/vectors/vector_artifact_update.h"
#include "storage/vectors/vector_test_rows.h"

namespace kw::storage::bounded_vector_search_test {
namespace {

namespace fs = std::filesystem;
using vector_testing::node;
using vector_testing::write_nodes;

constexpr uint32_t kDoc = 1;

// Gives the empty string on success, so one comparison with an expected message also catches a
// search that succeeded when it had to be refused.
std::string failure(const SearchResult<std::vector<VectorHit>>& r) {
  return r ? "" : r.error().to_string();
}

// Keeps only the last UUID byte, so ids are told apart only below 256. The order of the hits is
// preserved, because the tests check ranking as well as membership.
std::vector<uint16_t> ids_of(const std::vector<VectorHit>& hits) {
  std::vector<uint16_t> out;
  for (const auto& h : hits) out.push_back(h.node_uuid[15]);
  return out;
}

class BoundedVectorSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_graph(0);
    // Nodes 1 and 4 share a vector to force a tie, node 2 lies between the axes and node 3 is
    // orthogonal to node 1. Node 5, outside the label, gets no vector.
    for (const auto& [id, v] : std::vector<std::pair<uint16_t, std::vector<float>>>{
             {1, {1, 0, 0, 0}}, {2, {1, 1, 0, 0}}, {3, {0, 1, 0, 0}}, {4, {1, 0, 0, 0}}}) {
      VectorIndexRequest request{"Doc", kDoc, "minilm", node(id), v, 1};
      ASSERT_TRUE(index_node_vector(dir.path(), request, {}));
    }
  }
  // Rewrites the node table with the five base nodes plus `extra` members of the label, numbered
  // from 100. The added nodes have no vector, so they change the table and the member count but
  // not the hits a query should return.
  void write_graph(uint16_t extra) {
    std::vector<std::pair<uint16_t, std::vector<uint32_t>>> nodes = {
        {1, {kDoc}}, {2, {kDoc}}, {3, {kDoc}}, {4, {kDoc}}, {5, {2}}};
    for (uint16_t i = 0; i < extra; ++i) nodes.push_back({static_cast<uint16_t>(100 + i), {kDoc}});
    write_nodes(dir.path(), nodes);
  }
  SearchResult<std::vector<VectorHit>> search(std::vector<float> query, uint64_t limit,
                                              DecodedFileCache* cache,
                                              std::string_view space = "minilm",
                                              const VectorSearchStep& step = {}) {
    return run_bounded_vector_search(dir.path(), "Doc", space, kDoc, query, limit, {}, cache,
                                     step);
  }
  // gtest constructs a new fixture for each test, so neither graph nor vectors carry over from one
  // test to the next.
  testing::TempDir dir;
};

TEST_F(BoundedVectorSearchTest, AnswersWithAndWithoutTheCache) {
  DecodedFileCache cache(uint64_t{1} << 30);
  // The cache is listed twice on purpose: the first pass with it starts empty, the second meets
  // whatever the first one kept. All three passes must agree.
  for (DecodedFileCache* c : {static_cast<DecodedFileCache*>(nullptr), &cache, &cache}) {
    const auto hits = search({1, 0, 0, 0}, 3, c);
    ASSERT_TRUE(hits) << failure(hits);
    // Node 2 coming last shows that vector length is normalized away: a plain dot product would
    // score nodes 1, 2 and 4 all as 1 and order them 1, 2, 4.
    EXPECT_EQ(ids_of(*hits), (std::vector<uint16_t>{1, 4, 2}));  // 1 and 4 tie, by UUID
    EXPECT_EQ((*hits)[0].score, 1.0);
    // With a given vector, a space that was never indexed is an empty answer and not an error; a
    // search by stored node refuses the same space.
    const auto none = search({1, 0, 0, 0}, 3, c, "other space");
    ASSERT_TRUE(none) << failure(none);
    EXPECT_TRUE(none->empty());
  }
}

TEST_F(BoundedVectorSearchTest, RefusesInOrder) {
  const float kNan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> query;
    uint64_t limit;
    std::string message;
  };
  // The first case breaks two rules at once, a NaN in the query and a limit of 0, and expects the
  // vector message, which pins the order of the checks. The limit of 10001 is one above the bound.
  const Case cases[] = {
      {"bad query before zero limit", {kNan, 1, 1, 1}, 0,
       "invalid search vector: values must be finite Float32"},
      {"zero limit", {1, 0, 0, 0}, 0, "invalid search limit: must be greater than zero"},
      {"limit above the bound", {1, 0, 0, 0}, 10001,
       "search resource limit exceeded for search_results: limit 10000"},
      {"3 against 4", {1, 0, 0}, 1,
       "invalid search vector: dimension 3 does not match stored dimension 4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(search(c.query, c.limit, nullptr)), c.message) << c.name;
  }
  // The query has one dimension against the stored four, so the label message also shows that the
  // label is checked before the stored dimension.
  EXPECT_EQ(failure(run_bounded_vector_search(dir.path(), "", "minilm", kDoc,
                                              std::vector<float>{1}, 1, {})),
            "invalid search label: must not be empty");
}

TEST_F(BoundedVectorSearchTest, ForeignManifestIsRefused) {
  const auto key = *canonical_vector_key("Doc", "minilm");
  const auto artifact = search_artifact_dir(dir.path(), key);
  auto current = load_search_publication_at(artifact);
  ASSERT_TRUE(current && *current);
  auto manifest = (*current)->manifest;
  // Only this field of the manifest changes. The vector file is copied as it stands below, so a
  // refusal can come only from comparing the manifest and not from unreadable rows.
  manifest.backend_version = "arrow-parquet-57";
  auto lock = acquire_search_writer_lock(artifact);
  ASSERT_TRUE(lock);
  auto build = create_search_build_dir(artifact);
  ASSERT_TRUE(build);
  fs::copy_file((*current)->version_dir / "vectors.parquet", build->dir() / "vectors.parquet");
  // The build is moved into the publication, while the writer lock is only lent and lives until
  // the test ends.
  auto published = run_search_publication(std::move(*build), manifest, *lock);
  ASSERT_TRUE(published) << published.error().to_string();
  const std::string message = failure(search({1, 0, 0, 0}, 1, nullptr));
  // Only the end of the message is compared, which leaves any text before it free to differ.
  EXPECT_TRUE(message.ends_with("vector manifest does not match the requested backend key"))
      << message;
}

TEST_F(BoundedVectorSearchTest, GraphWritesDuringTheAttempts) {
  struct Case {
    const char* name;
    std::vector<std::string> writes_after;  // steps of the attempts, in order
    std::string message;
  };
  const Case cases[] = {
      {"during the scan of attempt 1", {"scan"}, ""},
      {"during the search of attempt 1", {"search"}, ""},
      {"during both attempts", {"scan", "search"},
       "graph changed during both search publication attempts"},
  };
  // Lives outside the loop so that each write adds one more node than the last. The node list then
  // differs from the one before it in every case.
  uint16_t extra = 0;
  for (const auto& c : cases) {
    size_t next = 0;
    int attempts = 0;
    const VectorSearchStep step = [&](std::string_view name) {
      if (name == "snapshot") ++attempts;
      // Writes are consumed in order. In the third case the scan of attempt 1 triggers the first
      // write, and that attempt must end before its search step; otherwise the second write would
      // land there too, attempt 2 would run undisturbed and the expected error would not appear.
      if (next < c.writes_after.size() && name == c.writes_after[next]) {
        ++next;
        write_graph(++extra);
      }
    };
    const auto hits = search({1, 0, 0, 0}, 2, nullptr, "minilm", step);
    EXPECT_EQ(attempts, 2) << c.name;
    if (c.message.empty()) {
      ASSERT_TRUE(hits) << c.name << ": " << failure(hits);
      EXPECT_EQ(ids_of(*hits), (std::vector<uint16_t>{1, 4})) << c.name;
    } else {
      EXPECT_EQ(failure(hits), c.message) << c.name;
    }
  }
}

// The version a search loaded is retired before its rows are read (two publications moved the
// pointer on): the search runs again and answers from the newest, for either form of query.
TEST_F(BoundedVectorSearchTest, AVersionRetiredDuringTheSearchIsSearchedAgain) {
  for (const bool similar : {false, true}) {
    SCOPED_TRACE(similar ? "similar_to" : "a given vector");
    // Runs again on top of gtest's own call, because the first pass leaves nodes 3 and 4 with
    // changed vectors and the second pass needs the original ones.
    SetUp();
    int versions = 0;
    const VectorSearchStep step = [&](std::string_view name) {
      // Only the first version step publishes. The counter rises on later ones too, but they leave
      // the artifact alone so that the repeated search can finish.
      if (name != "version" || ++versions != 1) return;
      // Node 3 now points where the query does; node 4 away from it.
      ASSERT_TRUE(index_node_vector(dir.path(), {"Doc", kDoc, "minilm", node(3), {1, 0, 0, 0}, 1},
                                    {}));
      ASSERT_TRUE(index_node_vector(dir.path(), {"Doc", kDoc, "minilm", node(4), {0, 0, 1, 0}, 1},
                                    {}));
    };
    const auto hits =
        similar ? run_bounded_similar_to_search(dir.path(), "Doc", "minilm", kDoc, node(1), 2, {},
                                                nullptr, step)
                : search({1, 0, 0, 0}, 2, nullptr, "minilm", step);
    ASSERT_TRUE(hits) << failure(hits);
    EXPECT_EQ(versions, 2);
    // Rows of the retired version would give 1 and 4. In the newest, node 3 ties with node 1 and
    // follows it by UUID, while node 4 scores 0.
    EXPECT_EQ(ids_of(*hits), (std::vector<uint16_t>{1, 3}));
  }
}

// A stored node's row as the query answers as that row given by the caller does, and refuses a
// node outside the label or without a row before it looks at the limit.
TEST_F(BoundedVectorSearchTest, SimilarToAnswersAsItsStoredRow) {
  // Must repeat the vectors indexed in SetUp, since each row is sent as a query and compared with
  // the search by its node.
  const std::map<uint16_t, std::vector<float>> stored = {
      {1, {1, 0, 0, 0}}, {2, {1, 1, 0, 0}}, {3, {0, 1, 0, 0}}, {4, {1, 0, 0, 0}}};
  DecodedFileCache cache(uint64_t{1} << 30);
  for (DecodedFileCache* c : {static_cast<DecodedFileCache*>(nullptr), &cache, &cache}) {
    for (const auto& [id, row] : stored) {
      // The limits cover a single hit, a cut within the four members, and more than the label
      // holds.
      for (const uint64_t limit : {1, 3, 10}) {
        const auto given = search(row, limit, c);
        const auto similar = run_bounded_similar_to_search(dir.path(), "Doc", "minilm", kDoc,
                                                           node(id), limit, {}, c);
        ASSERT_TRUE(given && similar) << id << ": " << failure(similar);
        ASSERT_EQ(similar->size(), given->size()) << id;
        for (size_t i = 0; i < given->size(); ++i) {
          EXPECT_EQ((*similar)[i].node_uuid, (*given)[i].node_uuid) << id << " " << i;
          // Exact equality without a tolerance: both forms of query have to reach the same score,
          // not merely a close one.
          EXPECT_EQ((*similar)[i].score, (*given)[i].score) << id << " " << i;
        }
      }
    }
  }
  // 6 is a member without a row.
  write_nodes(dir.path(), {{1, {kDoc}}, {2, {kDoc}}, {3, {kDoc}}, {4, {kDoc}}, {5, {2}},
                           {6, {kDoc}}});
  struct Case {
    const char* name;
    uint16_t id;
    std::string_view space;
    uint64_t limit;
    std::string message;
  };
  // Cases with limit 0 and an unusable node expect the node's message, so the limit is checked
  // later. Only the last case, with a usable node, gets as far as the limit message.
  const Case cases[] = {
      {"another label's node", 5, "minilm", 0,
       "invalid search similar_to: node does not belong to the requested label"},
      {"no node at all", 9, "minilm", 1,
       "invalid search similar_to: node does not belong to the requested label"},
      {"a member without a row", 6, "minilm", 0,
       "invalid search similar_to: node has no vector in the selected complete generation"},
      {"a space never indexed", 1, "other space", 1,
       "invalid search similar_to: node has no vector in the selected complete generation"},
      {"zero limit", 1, "minilm", 0, "invalid search limit: must be greater than zero"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(run_bounded_similar_to_search(dir.path(), "Doc", c.space, kDoc, node(c.id),
                                                    c.limit, {})),
              c.message)
        << c.name;
  }
}

// The node is looked for among the members each attempt reads, which the snapshots prove: it
// takes one scan of the label per attempt, and a write that takes the node out of the label
// during the first scan is what the second attempt answers by.
TEST_F(BoundedVectorSearchTest, SimilarToReadsTheLabelOncePerAttempt) {
  for (const bool write : {false, true}) {
    write_graph(0);
    std::vector<std::string> steps;
    const VectorSearchStep step = [&](std::string_view name) {
      steps.emplace_back(name);
      // The second step recorded is the scan of the first attempt. The write moves node 1 to label
      // 2 after the snapshot was taken, which forces another attempt.
      if (write && steps.size() == 2) {
        write_nodes(dir.path(), {{1, {2}}, {2, {kDoc}}, {3, {kDoc}}, {4, {kDoc}}});
      }
    };
    const auto hits = run_bounded_similar_to_search(dir.path(), "Doc", "minilm", kDoc, node(1),
                                                    2, {}, nullptr, step);
    if (write) {
      // No version step follows the second scan: the node is already missing from the members, so
      // the search ends before a vector version is loaded.
      EXPECT_EQ(steps, (std::vector<std::string>{"snapshot", "scan", "snapshot", "scan"}));
      EXPECT_EQ(failure(hits),
                "invalid search similar_to: node does not belong to the requested label");
    } else {
      EXPECT_EQ(steps, (std::vector<std::string>{"snapshot", "scan", "version", "search"}));
      ASSERT_TRUE(hits) << failure(hits);
      EXPECT_EQ(ids_of(*hits), (std::vector<uint16_t>{1, 4}));
    }
  }
}

TEST_F(BoundedVectorSearchTest, LabelMembersAreKeptWhileTheTableIsUnchanged) {
  DecodedFileCache cache(uint64_t{1} << 30);
  const auto bounds = vector_label_scan_bounds({});
  const auto first = collect_label_members(dir.path(), kDoc, bounds, &cache);
  const auto again = collect_label_members(dir.path(), kDoc, bounds, &cache);
  ASSERT_TRUE(first && again);
  // Compares addresses, not contents: the second call must hand back the very member set that was
  // kept. The next check compares the contents with an uncached scan.
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(**first, *collect_label_nodes(dir.path(), kDoc, bounds));
  // Same cache and same table but another label, so a kept set must not be returned for a label it
  // was not collected for.
  const auto other = collect_label_members(dir.path(), 2, bounds, &cache);
  ASSERT_TRUE(other);
  EXPECT_EQ(**other, EligibleNodes{node(5)});
  write_graph(1);
  const auto changed = collect_label_members(dir.path(), kDoc, bounds, &cache);
  ASSERT_TRUE(changed);
  // Four base members plus the one added. A set kept from before the write would still have 4.
  EXPECT_EQ((*changed)->size(), 5u);
  // Under another bound the scan runs again, with that bound.
  auto tight = bounds;
  tight.row_bound = 2;
  // The table is unchanged and its five members were just collected, yet a bound of 2 must still
  // fail; a kept set may not hide a tighter bound.
  EXPECT_EQ(collect_label_members(dir.path(), kDoc, tight, &cache).error().to_string(),
            "search resource limit exceeded for vector_topology_rows: limit 2");
}

// A graph of a million and one nodes with a small label: the row bound counts members only.
TEST_F(BoundedVectorSearchTest, RowBoundCountsTheLabelsMembersOnly) {
  std::vector<std::pair<uint16_t, std::vector<uint32_t>>> nodes = {
      {1, {kDoc}}, {2, {kDoc}}, {3, {kDoc}}, {4, {kDoc}}, {5, {2}}, {6, {2}}, {7, {2}}};
  write_nodes(dir.path(), nodes);
  VectorSearchLimits limits;
  limits.vector_topology_rows = 4;  // below the table's 7 rows, at the label's 4
  const auto hits = run_bounded_vector_search(dir.path(), "Doc", "minilm", kDoc,
                                              std::vector<float>{1, 0, 0, 0}, 2, limits);
  EXPECT_TRUE(hits) << failure(hits);
  // The bound is inclusive: four members pass at 4 and fail at 3. If rows of label 2 counted, the
  // search at 4 would already have failed with 7.
  limits.vector_topology_rows = 3;
  EXPECT_EQ(failure(run_bounded_vector_search(dir.path(), "Doc", "minilm", kDoc,
                                              std::vector<float>{1, 0, 0, 0}, 2, limits)),
            "search resource limit exceeded for vector_topology_rows: limit 3");
}

}  // namespace
}  // namespace kw::storage::bounded_vector_search_test
