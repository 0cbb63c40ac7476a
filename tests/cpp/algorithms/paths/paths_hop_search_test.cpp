#include "algorithms/paths/paths_hop_search.h"

#include <gtest/gtest.h>

#include "paths_test_graph.h"

namespace kw::algorithms::paths_hop_search_test {
namespace {

using testing::paths_graph;
using testing::TestEdge;

struct Row {
  uint64_t source;
  uint64_t target;
  double cost;
  std::vector<uint64_t> path;
};

void expect_rows(const std::vector<PathRecord>& got, const std::vector<Row>& want,
                 const std::string& label) {
  ASSERT_EQ(got.size(), want.size()) << label;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].source, want[i].source) << label;
    EXPECT_EQ(got[i].target, want[i].target) << label;
    EXPECT_EQ(got[i].cost, want[i].cost) << label;
    EXPECT_EQ(got[i].path, want[i].path) << label;
  }
}

TEST(PathsFloydWarshallTest, PairsAndNegativeCycles) {
  struct Case {
    std::string label;
    uint64_t n;
    std::vector<TestEdge> edges;
    bool directed;
    std::vector<Row> rows;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"single node", 1, {}, true, {}, ""},
      {"one edge", 2, {{0, 1, 2.0}}, true, {{0, 1, 2.0, {0, 1}}}, ""},
      {"undirected both ways", 2, {{0, 1, 2.0}}, false, {{0, 1, 2.0, {0, 1}}, {1, 0, 2.0, {1, 0}}}, ""},
      {"negative edge", 3, {{0, 1, 4.0}, {0, 2, 1.0}, {2, 1, -2.0}}, true,
       {{0, 1, -1.0, {0, 2, 1}}, {0, 2, 1.0, {0, 2}}, {2, 1, -2.0, {2, 1}}}, ""},
      {"negative two-cycle", 2, {{0, 1, 1.0}, {1, 0, -2.0}}, true, {},
       "floyd_warshall found a negative cycle in the selected graph"},
      {"negative self-loop", 2, {{1, 1, -0.5}}, true, {},
       "floyd_warshall found a negative cycle in the selected graph"},
      {"negative zero self-loop", 2, {{1, 1, -0.0}, {0, 1, 1.0}}, true, {{0, 1, 1.0, {0, 1}}}, ""},
      // Equal costs: the smaller node sequence, then the smaller edge ids.
      {"ties", 4, {{0, 2, 1.0}, {2, 3, 1.0}, {0, 1, 1.0}, {1, 3, 1.0}, {0, 3, 2.0}}, true,
       {{0, 1, 1.0, {0, 1}}, {0, 2, 1.0, {0, 2}}, {0, 3, 2.0, {0, 1, 3}}, {1, 3, 1.0, {1, 3}},
        {2, 3, 1.0, {2, 3}}}, ""},
  };
  for (const auto& c : cases) {
    const auto projection = paths_graph(c.n, c.edges, c.directed);
    const AlgorithmExecutionContext context;
    const auto records = floyd_warshall_all_pairs(projection, context);
    if (!c.message.empty()) {
      ASSERT_FALSE(records) << c.label;
      EXPECT_EQ(records.error().message(), c.message) << c.label;
      continue;
    }
    ASSERT_TRUE(records) << c.label << ": " << records.error().fmt();
    expect_rows(*records, c.rows, c.label);
  }
}

TEST(PathsDeltaSteppingTest, BucketsAndRefusals) {
  struct Case {
    std::string label;
    uint64_t n;
    std::vector<TestEdge> edges;
    std::optional<uint64_t> target;
    std::vector<Row> rows;
    std::string message;
  };
  const std::vector<Case> cases = {
      // 1.0 is light, 1.5 heavy; the light detour through 1 and 2 wins at 2.0 < 2.5.
      {"light and heavy", 4, {{0, 3, 2.5}, {0, 1, 1.0}, {1, 2, 0.5}, {2, 3, 0.5}}, 3,
       {{0, 3, 2.0, {0, 1, 2, 3}}}, ""},
      {"zero weights stay in the bucket", 3, {{0, 1, 0.0}, {1, 2, 0.0}}, std::nullopt,
       {{0, 0, 0.0, {0}}, {0, 1, 0.0, {0, 1}}, {0, 2, 0.0, {0, 1, 2}}}, ""},
      {"unreachable target", 3, {{0, 1, 0.3}}, 2, {}, ""},
      {"negative zero", 2, {{0, 1, -0.0}}, 1, {{0, 1, 0.0, {0, 1}}}, ""},
      {"negative anywhere", 3, {{1, 2, -1.0}}, std::nullopt, {},
       "delta_stepping requires finite non-negative edge weights"},
      {"source outside", 0, {}, std::nullopt, {}, "delta_stepping source is outside node selection"},
  };
  for (const auto& c : cases) {
    const auto projection = paths_graph(c.n, c.edges);
    const AlgorithmExecutionContext context;
    const auto records = delta_stepping_shortest_paths(projection, 0, c.target, context);
    if (!c.message.empty()) {
      ASSERT_FALSE(records) << c.label;
      EXPECT_EQ(records.error().message(), c.message) << c.label;
      continue;
    }
    ASSERT_TRUE(records) << c.label << ": " << records.error().fmt();
    expect_rows(*records, c.rows, c.label);
  }
}

TEST(PathsYensTest, RanksAndBoundaries) {
  struct Case {
    std::string label;
    uint64_t n;
    std::vector<TestEdge> edges;
    bool directed;
    uint64_t target;
    uint64_t k;
    uint64_t row_limit;
    std::vector<std::vector<uint64_t>> paths;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"source is target", 2, {{0, 1}}, true, 0, 5, 10, {{0}}, ""},
      {"fewer paths than k", 4, {{0, 1}, {1, 3}, {0, 2}, {2, 3, 2.0}}, true, 3, 3, 10,
       {{0, 1, 3}, {0, 2, 3}}, ""},
      // Equal costs come out in node-sequence order.
      {"equal costs", 4, {{0, 2}, {2, 3}, {0, 1}, {1, 3}}, true, 3, 2, 10, {{0, 1, 3}, {0, 2, 3}}, ""},
      // Parallel edges give one node sequence only.
      {"parallel edges", 2, {{0, 1, 2.0}, {0, 1, 1.0}}, true, 1, 3, 10, {{0, 1}}, ""},
      {"unreachable", 3, {{0, 1}}, true, 2, 2, 10, {}, ""},
      {"undirected loopless", 3, {{0, 1}, {1, 2}, {0, 2, 5.0}}, false, 2, 5, 10, {{0, 1, 2}, {0, 2}}, ""},
      {"row limit", 5, {{0, 1}, {1, 4}, {0, 2}, {2, 4, 2.0}, {0, 3}, {3, 4, 3.0}}, true, 4, 3, 2, {},
       "algorithm output row limit exceeded: observed 3, limit 2"},
      {"row limit met exactly", 4, {{0, 1}, {1, 3}, {0, 2}, {2, 3, 2.0}}, true, 3, 3, 2,
       {{0, 1, 3}, {0, 2, 3}}, ""},
      {"negative weight anywhere", 3, {{1, 2, -1.0}, {0, 1}}, true, 1, 1, 10, {},
       "yens requires finite non-negative edge weights"},
  };
  for (const auto& c : cases) {
    const auto projection = paths_graph(c.n, c.edges, c.directed);
    AlgorithmLimits limits;
    limits.max_output_rows = c.row_limit;
    const AlgorithmExecutionContext context(limits);
    const auto found = yens_k_shortest_paths(projection, 0, c.target, c.k, context);
    if (!c.message.empty()) {
      ASSERT_FALSE(found) << c.label;
      EXPECT_EQ(found.error().message().empty() ? found.error().fmt() : found.error().message(),
                c.message)
          << c.label;
      continue;
    }
    ASSERT_TRUE(found) << c.label << ": " << found.error().fmt();
    std::vector<std::vector<uint64_t>> paths;
    for (const auto& p : *found) paths.push_back(p.path);
    EXPECT_EQ(paths, c.paths) << c.label;
  }
}

TEST(PathsTransitiveClosureTest, ReachablePairs) {
  using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;
  struct Case {
    std::string label;
    uint64_t n;
    std::vector<TestEdge> edges;
    bool directed;
    Pairs pairs;
  };
  const std::vector<Case> cases = {
      {"no nodes", 0, {}, true, {}},
      {"chain", 3, {{0, 1}, {1, 2}}, true, {{0, 1}, {0, 2}, {1, 2}}},
      {"cycle", 2, {{0, 1}, {1, 0}}, true, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}},
      {"self-loop", 2, {{0, 0}}, true, {{0, 0}}},
      {"undirected edge", 3, {{0, 1}}, false, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}},
  };
  for (const auto& c : cases) {
    const auto projection = paths_graph(c.n, c.edges, c.directed);
    const AlgorithmExecutionContext context;
    const auto pairs = compute_transitive_closure(projection, context);
    ASSERT_TRUE(pairs) << c.label;
    EXPECT_EQ(*pairs, c.pairs) << c.label;
  }
}

}  // namespace
}  // namespace kw::algorithms::paths_hop_search_test
