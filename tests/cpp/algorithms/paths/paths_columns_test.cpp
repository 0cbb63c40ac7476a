// Dijkstra to every node written as columns gives the table the row form gives, at any thread
// count.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <random>
#include <string>

#include "algorithms/paths/paths_dijkstra.h"
#include "algorithms/paths/paths_options.h"
#include "paths_test_graph.h"

namespace kw::algorithms::paths_columns_test {
namespace {

using testing::paths_graph;
using testing::TestEdge;
using testing::wide_node_uuid;

constexpr AlgorithmId kDijkstraId{AlgorithmFamily::kPaths,
                                  static_cast<uint8_t>(PathsAlgorithm::kDijkstra)};

std::vector<TestEdge> random_edges(uint64_t n, uint64_t m, double lowest, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<TestEdge> edges;
  for (uint64_t k = 0; k < m; ++k) {
    // Few distinct weights, so equal costs and ties between paths are common.
    const double weight = lowest + static_cast<double>(rng() % 4);
    edges.push_back({rng() % n, rng() % n, weight});
  }
  return edges;
}

std::shared_ptr<arrow::RecordBatch> table_of(AlgoResult<AlgorithmOutput> output) {
  EXPECT_TRUE(output) << output.error().fmt();
  if (!output) return nullptr;
  auto batch = build_algorithm_output(AlgorithmFamily::kPaths, kDijkstraId.index,
                                      std::move(*output));
  EXPECT_TRUE(batch) << batch.error().fmt();
  return batch ? *batch : nullptr;
}

TEST(PathsColumnsTest, ColumnsMatchTheRowsAtEveryThreadCount) {
  struct Case {
    std::string name;
    uint64_t nodes;
    std::vector<TestEdge> edges;
    bool directed;
    uint64_t source;
  };
  const std::vector<Case> cases = {
      {"sparse directed, many unreached", 30000, random_edges(30000, 45000, 1.0, 1), true, 7},
      {"undirected, all reached", 20000, random_edges(20000, 80000, 1.0, 2), false, 19999},
      {"zero weights take the ordered search", 12000, random_edges(12000, 40000, 0.0, 3), true,
       0},
      {"a source with no edges", 9000, random_edges(9000, 100, 1.0, 4), true, 8999},
      // Enough positions for the rows to be written on the pool.
      {"written on the pool", 300000, random_edges(300000, 900000, 1.0, 6), true, 3},
  };
  for (const auto& c : cases) {
    const auto projection = paths_graph(c.nodes, c.edges, c.directed, wide_node_uuid);
    const AlgorithmExecutionContext one;
    auto records = dijkstra_shortest_paths(projection, c.source, std::nullopt, one);
    ASSERT_TRUE(records) << c.name;
    const auto expected = table_of(path_record_rows(projection, kDijkstraId, *records));
    ASSERT_NE(expected, nullptr) << c.name;
    for (const size_t threads : {1, 8}) {
      AlgorithmExecutionContext context;
      context.set_threads(threads);
      const auto got = table_of(
          dijkstra_shortest_path_output(projection, kDijkstraId, c.source, std::nullopt, context));
      ASSERT_NE(got, nullptr) << c.name;
      EXPECT_TRUE(got->Equals(*expected, /*check_metadata=*/true))
          << c.name << " at " << threads << " threads";
    }
  }
}

// The columns copy a row's prefix from the row of the prefix's last node; where that node ended
// on another path (as a search that replaces paths leaves it), the prefix is walked instead.
TEST(PathsColumnsTest, PrefixesNotHeldByTheirLastNodesRowAreWalked) {
  const auto projection = paths_graph(5, {}, true, wide_node_uuid);
  PathStore store;
  const uint32_t root = store.root(0);
  const uint32_t via_one = store.extend(root, 1);        // 0 1, later left by node 1
  const uint32_t two = store.extend(via_one, 2);         // 0 1 2
  const uint32_t three = store.extend(root, 3);          // 0 3
  const uint32_t one = store.extend(three, 1);           // 0 3 1
  const uint32_t four = store.extend(two, 4);            // 0 1 2 4, from node 2's own row
  const std::vector<uint32_t> path_of = {root, one, two, three, four};
  const std::vector<double> cost_of = {0.0, 2.0, 2.0, 1.0, 3.0};
  std::vector<PathRecord> records;
  for (uint64_t p = 0; p < path_of.size(); ++p) {
    records.push_back({store.materialize(path_of[p]), 0, p, cost_of[p]});
  }
  const auto expected = table_of(path_record_rows(projection, kDijkstraId, records));
  ASSERT_NE(expected, nullptr);
  const AlgorithmExecutionContext context;
  const auto got = table_of(
      reached_path_columns(projection, kDijkstraId, store, 0, path_of, cost_of, context));
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(got->Equals(*expected, /*check_metadata=*/true)) << got->ToString();
}

TEST(PathsColumnsTest, RowLimitHoldsForTheColumns) {
  const auto projection = paths_graph(5000, random_edges(5000, 20000, 1.0, 5), false,
                                      wide_node_uuid);
  AlgorithmLimits limits;
  limits.max_output_rows = 100;
  const AlgorithmExecutionContext context(limits);
  auto output = dijkstra_shortest_path_output(projection, kDijkstraId, 0, std::nullopt, context);
  ASSERT_FALSE(output);
  EXPECT_NE(output.error().fmt().find("100"), std::string::npos) << output.error().fmt();
}

}  // namespace
}  // namespace kw::algorithms::paths_columns_test
