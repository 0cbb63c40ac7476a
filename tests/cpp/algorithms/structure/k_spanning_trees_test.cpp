/*
 * Checks the ranking of the k lightest spanning trees, first on the kernel alone and then through
 * the analyze member that turns trees into Arrow rows. The kernel tests pass small edge lists
 * through run, which makes a result or an error into one string, so both are compared in the same
 * way. Further tests cover the iteration, row and cancellation limits and a very long path on a
 * small thread stack. The last one replays stored trees under several load orders and checks each
 * output row and each total.
 */
#include "algorithms/structure/k_spanning_trees.h"

#include <arrow/api.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "algorithms/analyze/analyze_catalogue.h"
#include "algorithms/analyze/analyze_family.h"
#include "algorithms/analyze/analyze_test_graph.h"
#include "test_data_dir.h"

namespace kw::algorithms::k_spanning_trees_test {
namespace {

using testing::edge_key_uuid;
using testing::key_uuid;
using testing::make_projection;
using testing::shuffled_positions;

WeightedEdge edge(uint32_t uuid, uint32_t a, uint32_t b, double w) {
  return {edge_key_uuid(uuid), key_uuid(a), key_uuid(b), w};
}

std::vector<UuidBytes> keys(uint32_t n) {
  std::vector<UuidBytes> out;
  for (uint32_t k = 0; k < n; ++k) out.push_back(key_uuid(k));
  return out;
}

// "total:edge,edge" per tree, trees joined by " | "; edges are edge-UUID keys.
std::string trees_text(const KSpanningTrees& found) {
  std::string out;
  for (const auto& tree : found.trees) {
    if (!out.empty()) out += " | ";
    char total[32];
    // The %g format drops trailing zeros but would print a negative zero as -0, so the text also
    // shows the sign of a zero total.
    std::snprintf(total, sizeof total, "%g", tree.total_weight);
    out += total;
    out += ":";
    for (size_t i = 0; i < tree.edges.size(); ++i) {
      if (i > 0) out += ",";
      out += std::to_string(found.candidates[tree.edges[i]].edge_uuid[15]);
    }
  }
  return out;
}

// Nodes are the keys 0 to nodes - 1. An empty string means success with no trees, since an error
// always leaves some text.
std::string run(uint32_t nodes, const std::vector<WeightedEdge>& edges, uint64_t k,
                AlgorithmLimits limits = {}) {
  const AlgorithmExecutionContext context(limits);
  auto found = compute_minimum_k_spanning_trees(keys(nodes), edges, k, context);
  if (!found) return found.error().fmt();
  return trees_text(*found);
}

TEST(KSpanningTreesTest, RanksWholeTreesBestFirst) {
  struct Case {
    const char* what;
    uint32_t nodes;
    std::vector<WeightedEdge> edges;
    uint64_t k;
    std::string expected;
  };
  const std::string failed = "C++ algorithm execution failed: ";
  // The expected texts also fix the order of the checks: the negative self-loop has endpoint 5,
  // outside its two nodes, yet the weight is what gets reported. In the overflow case both weights
  // are finite and only their sum, 2e308, leaves the double range. In the triangle the pairs weigh
  // 1+1, 1+2 and 1+2, so the last two trees tie at 3 and are ordered by edge list.
  const std::vector<Case> cases = {
      {"k = 0 is refused before the graph is looked at", 0, {}, 0,
       failed + "minimum-k spanning trees requires k > 0"},
      {"no nodes: no tree", 0, {}, 3, ""},
      {"one node: one tree without edges", 1, {}, 3, "0:"},
      {"two parallel edges, k = 2", 2, {edge(1, 0, 1, 2.0), edge(2, 1, 0, 1.0)}, 2, "1:2 | 2:1"},
      {"k above the number of trees", 2, {edge(1, 0, 1, 2.0), edge(2, 1, 0, 1.0)}, 5,
       "1:2 | 2:1"},
      {"equal weights: the smaller edge UUID", 2, {edge(4, 0, 1, 1.0), edge(3, 0, 1, 1.0)}, 1,
       "1:3"},
      {"a triangle: equal totals by their edge lists", 3,
       {edge(1, 0, 1, 1.0), edge(2, 1, 2, 1.0), edge(3, 0, 2, 2.0)}, 3, "2:1,2 | 3:1,3 | 3:2,3"},
      {"a self-loop is never a candidate", 2, {edge(1, 0, 0, 0.0), edge(2, 0, 1, 5.0)}, 3, "5:2"},
      {"an edge listed from both ends counts once", 2,
       {edge(1, 0, 1, 1.0), edge(1, 1, 0, 1.0)}, 3, "1:1"},
      {"totals start from 0.0, so -0.0 and 0.0 tie", 2,
       {edge(1, 0, 1, 0.0), edge(2, 0, 1, -0.0)}, 2, "0:1 | 0:2"},
      {"two nodes without an edge", 2, {}, 1,
       failed + "minimum-k spanning trees requires a connected graph"},
      {"enough edges, components not joined", 4,
       {edge(1, 0, 1, 1.0), edge(2, 1, 2, 1.0), edge(3, 0, 2, 1.0)}, 1,
       failed + "minimum-k spanning trees requires a connected graph"},
      {"a self-loop does not count towards n - 1", 2, {edge(1, 0, 0, 1.0)}, 1,
       failed + "minimum-k spanning trees requires a connected graph"},
      {"a negative self-loop fails before the graph is built", 2,
       {edge(1, 0, 1, 1.0), edge(2, 5, 5, -1.0)}, 1,
       failed + "minimum-k spanning trees requires nonnegative edge weights"},
      {"a weight that is not finite", 2, {edge(1, 0, 1, NAN)}, 1,
       failed + "weighted graph requires finite edge weights"},
      {"an endpoint outside the nodes", 2, {edge(1, 0, 7, 1.0)}, 1,
       failed + "weighted graph edge endpoint is outside node selection"},
      {"an edge UUID with two endpoint pairs", 3, {edge(1, 0, 1, 1.0), edge(1, 1, 2, 1.0)}, 1,
       failed + "weighted graph edge UUID has inconsistent adjacency entries"},
      {"a total that overflows", 3, {edge(1, 0, 1, 1e308), edge(2, 1, 2, 1e308)}, 1,
       failed + "spanning-tree total weight overflowed"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.nodes, c.edges, c.k), c.expected) << c.what;
}

std::vector<WeightedEdge> complete_graph(uint32_t n) {
  std::vector<WeightedEdge> edges;
  for (uint32_t a = 0; a < n; ++a) {
    for (uint32_t b = a + 1; b < n; ++b) {
      // Edges are numbered in order of creation, so the edges of node 0 come first. All weights
      // are equal and every tree ties, so for six nodes the winner is the star around node 0,
      // edges 0 to 4.
      edges.push_back(edge(static_cast<uint32_t>(edges.size()), a, b, 1.0));
    }
  }
  return edges;
}

TEST(KSpanningTreesTest, BudgetsBoundTheEnumeration) {
  // One unit per enumeration step: six nodes fit the default budget, seven do not.
  EXPECT_EQ(run(6, complete_graph(6), 1), "5:0,1,2,3,4");
  // A complete graph has n^(n-2) spanning trees, 1296 for six nodes and 16807 for seven, and
  // asking for only one does not spare the search. Just the start of the message is compared,
  // leaving the exact step count open.
  EXPECT_TRUE(run(7, complete_graph(7), 1).starts_with("algorithm iteration limit exceeded"));

  AlgorithmLimits rows;
  // A triangle has three spanning trees of two edges each. Two trees take 4 rows and fit, and the
  // third is counted as a whole, so 6 is reported and not 5.
  rows.max_output_rows = 5;
  // The third kept tree would make 3 x 2 rows.
  EXPECT_EQ(run(3, complete_graph(3), 3, rows),
            "algorithm output row limit exceeded: observed 6, limit 5");

  auto cancelled = std::make_shared<std::atomic<bool>>(true);
  const AlgorithmExecutionContext context({}, cancelled);
  auto found = compute_minimum_k_spanning_trees(keys(3), complete_graph(3), 1, context);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().fmt(), "algorithm execution cancelled");
}

// The selection is as deep as the tree has edges; it lives on the heap, so a long path runs on
// the smallest stack a Python thread may have.
TEST(KSpanningTreesTest, DeepSelectionRunsOnASmallStack) {
  // The thread function cannot capture anything, so its result travels through this struct. The
  // text is compared on the test's own thread after the join.
  struct Job {
    std::string result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // At 256 KiB, a recursion 5999 levels deep would have fewer than 44 bytes per level.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  constexpr uint32_t kNodes = 6'000;
                  std::vector<WeightedEdge> path;
                  for (uint32_t i = 0; i + 1 < kNodes; ++i) path.push_back(edge(i, i, i + 1, 1.0));
                  const AlgorithmExecutionContext context;
                  // A path has exactly one spanning tree, so k = 2 still yields one.
                  auto found = compute_minimum_k_spanning_trees(keys(kNodes), path, 2, context);
                  static_cast<Job*>(p)->result =
                      found ? std::to_string(found->trees.size()) + " tree, total " +
                                  std::to_string(found->trees[0].total_weight)
                            : found.error().fmt();
                  return nullptr;
                },
                &job),
            0);
  // The join must come before job is read: it waits for the write to finish, and job lives on this
  // function's stack.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.result, "1 tree, total 5999.000000");
}

// Reads the last three UUID bytes as one number, highest byte first, so bytes 0, 1, 2 give 258.
// Unlike the single byte in trees_text, this covers keys up to 2^24 - 1.
uint32_t key_of(const uint8_t* bytes) {
  return (uint32_t{bytes[13]} << 16) | (uint32_t{bytes[14]} << 8) | bytes[15];
}

// Trees from networkx over complete, bipartite, grid, Petersen and multigraphs with parallel
// edges and self-loops, under shuffled load orders: the analyze member's rows.
TEST(KSpanningTreesTest, MatchesNetworkxGoldens) {
  std::ifstream in(kw::test_data_dir() / "algorithms/analyze/k_spanning_trees.json");
  const auto goldens = nlohmann::json::parse(in);
  // Without this check an empty list would let the test pass with nothing compared.
  ASSERT_FALSE(goldens["cases"].empty());
  for (const auto& c : goldens["cases"]) {
    const std::string name = c["name"];
    const uint32_t n = c["nodes"];
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (const auto& e : c["edges"]) pairs.emplace_back(e[0], e[1]);
    const std::vector<double> weights = c["weights"];
    const auto& trees = c["trees"];
    // This tests the data file and not the kernel: a case with this suffix must list as many trees
    // as its stored count says.
    if (name.ends_with("_all")) {
      EXPECT_EQ(trees.size(), c["spanning_tree_count"].get<size_t>()) << name;
    }
    // Each seed gives the nodes another load order while the expected rows stay the same, so a
    // result that depends on internal positions fails.
    for (const uint32_t seed : {0u, 1u, 2u}) {
      // Built anew for each seed, because the call below moves it away.
      PreparedAnalyzeProjection prepared;
      prepared.algorithm = analyze_index::kMinimumKSpanningTree;
      prepared.directed = false;
      prepared.k = c["k"].get<uint64_t>();
      prepared.projection = make_projection(n, pairs, false, shuffled_positions(n, seed), weights);
      AlgorithmLimits limits;
      limits.max_iterations = 10'000'000;
      auto batch = run_analyze_member(std::move(prepared), limits);
      ASSERT_TRUE(batch.has_value()) << name << ": " << batch.error().message();
      const auto column = [&](const char* name) { return (*batch)->GetColumnByName(name); };
      using Uuids = arrow::FixedSizeBinaryArray;
      // The casts are unchecked and rely on the column types being as named here. The arrays
      // belong to the batch, which has to outlive these references.
      const auto& tree_ids = static_cast<const arrow::UInt64Array&>(*column("tree_id"));
      const auto& edge_ids = static_cast<const Uuids&>(*column("edge_uuid"));
      const auto& sources = static_cast<const Uuids&>(*column("source_uuid"));
      const auto& targets = static_cast<const Uuids&>(*column("target_uuid"));
      const auto& row_weights = static_cast<const arrow::DoubleArray&>(*column("weight"));
      // Every spanning tree of n nodes has n - 1 edges, so all trees take the same number of rows
      // and a row can be found by arithmetic. With n = 4, tree 2 starts at row 6.
      ASSERT_EQ(static_cast<size_t>((*batch)->num_rows()), trees.size() * (n - 1)) << name;
      for (size_t t = 0; t < trees.size(); ++t) {
        double total = 0.0;
        for (uint32_t j = 0; j < n - 1; ++j) {
          const int64_t row = static_cast<int64_t>(t * (n - 1) + j);
          ASSERT_EQ(tree_ids.Value(row), t) << name;
          const uint32_t e = key_of(edge_ids.GetValue(row));
          EXPECT_EQ(e, trees[t]["edges"][j].get<uint32_t>()) << name << " tree " << t;
          // The edge key is the edge's position in the stored list, which leads back to its
          // endpoints. The graph is undirected, so the row must show the smaller key as source
          // whichever way the edge was listed.
          const auto [a, b] = pairs[e];
          EXPECT_EQ(key_of(sources.GetValue(row)), std::min(a, b)) << name;
          EXPECT_EQ(key_of(targets.GetValue(row)), std::max(a, b)) << name;
          total += row_weights.Value(row);
        }
        // The comparison is exact, so the weights are added from 0.0 in row order; another order
        // could round differently.
        EXPECT_EQ(total, trees[t]["total"].get<double>()) << name << " tree " << t;
      }
    }
  }
}

}  // namespace
}  // namespace kw::algorithms::k_spanning_trees_test
