/*
 * Checks Dijkstra, A* and Bellman-Ford searches on small graphs whose exact answers are written
 * out by hand. The tests build a projection with paths_graph, run a search under an
 * AlgorithmExecutionContext and compare either the records, through expect_records, or the error
 * text. The first test runs its cases through Dijkstra and Bellman-Ford, and the targeted ones
 * through A* as well, so costs, tie-breaking and row order must agree between them. The others pin
 * which inputs are refused and how the context's row limit and cancellation flag surface as
 * errors.
 */
#include "algorithms/paths_dijkstra.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "algorithms/paths_bellman_ford.h"
#include "paths_test_graph.h"

namespace kw::algorithms {
namespace {

using testing::paths_graph;
using testing::TestEdge;

struct Expected {
  uint64_t target;
  double cost;
  std::vector<uint64_t> path;
};

// Records are compared position by position, so their order counts. The ASSERT on the sizes
// returns from this helper alone: it keeps got[i] in range, while the calling test goes on.
void expect_records(const std::vector<PathRecord>& got, const std::vector<Expected>& want,
                    const std::string& label) {
  ASSERT_EQ(got.size(), want.size()) << label;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].target, want[i].target) << label;
    // Exact equality works because the tables use sums that doubles hold without rounding, such as
    // 0.5 + 1.5 = 2.0. It also treats 0.0 and -0.0 as equal.
    EXPECT_EQ(got[i].cost, want[i].cost) << label;
    EXPECT_EQ(got[i].path, want[i].path) << label;
  }
}

TEST(PathsDijkstraTest, TiesAndBoundaries) {
  struct Case {
    std::string label;
    uint64_t n;
    std::vector<TestEdge> edges;
    uint64_t source;
    // Without a target, a record is expected for each reachable node, the source included; with
    // one, at most that node's record.
    std::optional<uint64_t> target;
    // An empty list means success without records: an unreachable target is not an error.
    std::vector<Expected> expected;
  };
  // In "equal cost found late", node 2 is settled at 0.5 and gives node 3 cost 2.0; node 1 follows
  // at 1.0 and gives 2.0 again, so a strict less-than on cost alone would keep {0, 2, 3}. In "all
  // targets ascending", node 3 is settled at 1.0 before node 1 at 2.0, yet the records are sorted
  // by target.
  const std::vector<Case> cases = {
      {"target equal to source", 2, {{0, 1, 1.0}}, 0, 0, {{0, 0.0, {0}}}},
      {"source without edges", 3, {{1, 2, 1.0}}, 0, std::nullopt, {{0, 0.0, {0}}}},
      {"unreachable target", 3, {{0, 1, 1.0}}, 0, 2, {}},
      // [s, a, t] beats [s, b, t] at equal cost: a < b.
      {"equal cost, smaller sequence", 4, {{0, 2, 1.0}, {2, 3, 1.0}, {0, 1, 1.0}, {1, 3, 1.0}}, 0,
       3, {{3, 2.0, {0, 1, 3}}}},
      // Reached first over the larger node, later improved at equal cost.
      {"equal cost found late", 4, {{0, 2, 0.5}, {2, 3, 1.5}, {0, 1, 1.0}, {1, 3, 1.0}}, 0, 3,
       {{3, 2.0, {0, 1, 3}}}},
      {"zero-weight cycle", 3, {{0, 1, 0.0}, {1, 0, 0.0}, {1, 2, 0.0}, {2, 1, 0.0}}, 0,
       std::nullopt, {{0, 0.0, {0}}, {1, 0.0, {0, 1}}, {2, 0.0, {0, 1, 2}}}},
      {"negative zero weight", 2, {{0, 1, -0.0}}, 0, 1, {{1, 0.0, {0, 1}}}},
      {"all targets ascending", 4, {{0, 3, 1.0}, {3, 1, 1.0}, {0, 2, 5.0}}, 0, std::nullopt,
       {{0, 0.0, {0}}, {1, 2.0, {0, 3, 1}}, {2, 5.0, {0, 2}}, {3, 1.0, {0, 3}}}},
  };
  for (const auto& c : cases) {
    const auto projection = paths_graph(c.n, c.edges);
    const AlgorithmExecutionContext context;
    const auto records = dijkstra_shortest_paths(projection, c.source, c.target, context);
    // The streamed operands are evaluated only when the assertion fails, so error() is not called
    // on a successful result.
    ASSERT_TRUE(records) << c.label << ": " << records.error().fmt();
    expect_records(*records, c.expected, c.label);
    // A* without a heuristic answers every targeted case alike.
    if (c.target) {
      const auto astar = astar_shortest_path(projection, c.source, *c.target, std::nullopt, context);
      ASSERT_TRUE(astar) << c.label;
      std::vector<PathRecord> got;
      // The outer result carries errors and the inner optional a missing path. Turning the
      // optional into zero or one record lets the same expected list serve here.
      if (*astar) got.push_back(**astar);
      expect_records(got, c.expected, c.label + " (astar)");
    }
    // With non-negative weights bellman_ford agrees.
    const auto bf = bellman_ford_shortest_paths(projection, c.source, c.target, context);
    ASSERT_TRUE(bf) << c.label;
    expect_records(*bf, c.expected, c.label + " (bellman_ford)");
  }
}

TEST(PathsDijkstraTest, ParallelEdgesRecordTheSmallerEdgeId) {
  // Two parallel edges of equal weight: the path is the same, the edge id decides, so the
  // result does not depend on which is relaxed first.
  const auto projection = paths_graph(2, {{0, 1, 2.0}, {0, 1, 2.0}, {0, 1, 3.0}});
  const AlgorithmExecutionContext context;
  const auto records = dijkstra_shortest_paths(projection, 0, 1, context);
  ASSERT_TRUE(records);
  // The 3.0 edge loses on cost, and the two 2.0 edges must yield one record for node 1, not two.
  expect_records(*records, {{1, 2.0, {0, 1}}}, "parallel");
}

TEST(PathsDijkstraTest, Refusals) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string label;
    std::vector<TestEdge> edges;
    uint64_t source;
    std::optional<uint64_t> target;
    std::string message;
  };
  // In "overflow" each weight is finite and passes the weight check; the sum 1.7e308 + 1.7e308
  // exceeds the largest double, so the failure comes from accumulating the cost.
  const std::vector<Case> cases = {
      // The weight check covers edges the source cannot reach.
      {"negative weight anywhere", {{1, 2, -0.5}}, 0, std::nullopt,
       "dijkstra requires finite non-negative edge weights"},
      {"infinite weight", {{0, 1, inf}}, 0, std::nullopt,
       "dijkstra requires finite non-negative edge weights"},
      {"source outside", {}, 7, std::nullopt, "dijkstra source is outside node selection"},
      {"target outside", {}, 0, 9, "dijkstra target is outside node selection"},
      {"overflow", {{0, 1, 1.7e308}, {1, 2, 1.7e308}}, 0, std::nullopt,
       "dijkstra accumulated cost is not finite"},
  };
  for (const auto& c : cases) {
    // Three nodes, 0 to 2, put source 7 and target 9 outside the selection.
    const auto projection = paths_graph(3, c.edges);
    const AlgorithmExecutionContext context;
    const auto records = dijkstra_shortest_paths(projection, c.source, c.target, context);
    ASSERT_FALSE(records) << c.label;
    EXPECT_EQ(records.error().message(), c.message) << c.label;
  }
  // An overflowing edge back onto the path is skipped, not reported.
  const auto back = paths_graph(2, {{0, 1, 1.7e308}, {1, 0, 1.7e308}});
  const AlgorithmExecutionContext context;
  // Node 1 costs 1.7e308, still finite. Going back to node 0 would overflow, but node 0 is already
  // on the path, so the search must succeed.
  EXPECT_TRUE(dijkstra_shortest_paths(back, 0, std::nullopt, context));
}

TEST(PathsDijkstraTest, OutputRowLimit) {
  const auto projection = paths_graph(3, {{0, 1}, {0, 2}});
  AlgorithmLimits limits;
  limits.max_output_rows = 2;
  const AlgorithmExecutionContext context(limits);
  // The source's own record counts as a row: nodes 0, 1 and 2 make 3 against a limit of 2.
  const auto records = dijkstra_shortest_paths(projection, 0, std::nullopt, context);
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error().fmt(), "algorithm output row limit exceeded: observed 3, limit 2");
}

TEST(PathsDijkstraTest, CancelledAtTheNextWorkCheck) {
  std::vector<TestEdge> edges;
  for (uint64_t i = 0; i + 1 < 5000; ++i) edges.push_back({i, i + 1, 1.0});
  const auto projection = paths_graph(5000, edges);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const AlgorithmExecutionContext context({}, flag);
  // Set after the context is built and before the search starts, so the context has to read the
  // shared flag during the run, and the outcome does not depend on thread timing.
  flag->store(true);
  const auto records = dijkstra_shortest_paths(projection, 0, std::nullopt, context);
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error().kind(), AlgorithmError::Kind::kCancelled);
}

TEST(PathsAstarTest, HeuristicChecks) {
  const auto projection = paths_graph(3, {{0, 1, 1.0}, {1, 2, 1.0}});
  struct Case {
    std::string label;
    HeuristicValues values;
    std::string message;
  };
  // An empty set of values is an error, unlike std::nullopt, which runs the search without a
  // heuristic. The "admissible" values equal the true remaining costs 2, 1 and 0, and -0.0 passes
  // both the sign check and the zero check at the target.
  const std::vector<Case> cases = {
      {"empty", {}, "astar heuristic is missing a selected node"},
      // Node 2 is the target; node 1 lacks a value although it is on the path.
      {"missing", {{0, 1.0}, {2, 0.0}}, "astar heuristic is missing a selected node"},
      {"negative", {{0, 1.0}, {1, -1.0}, {2, 0.0}}, "astar heuristic values must be finite and non-negative"},
      {"target not zero", {{0, 1.0}, {1, 1.0}, {2, 0.5}}, "astar target heuristic must be zero"},
      {"admissible", {{0, 2.0}, {1, 1.0}, {2, -0.0}}, ""},
  };
  for (const auto& c : cases) {
    const AlgorithmExecutionContext context;
    const auto record = astar_shortest_path(projection, 0, 2, c.values, context);
    if (c.message.empty()) {
      ASSERT_TRUE(record && *record) << c.label;
      // The parentheses keep the preprocessor from splitting the braced list at its commas into
      // extra macro arguments.
      EXPECT_EQ((*record)->path, (std::vector<uint64_t>{0, 1, 2}));
    } else {
      ASSERT_FALSE(record) << c.label;
      EXPECT_EQ(record.error().message(), c.message) << c.label;
    }
  }
}

TEST(PathsAstarTest, OutputRowLimitZero) {
  const auto projection = paths_graph(3, {{0, 1, 1.0}});
  AlgorithmLimits limits;
  limits.max_output_rows = 0;
  const AlgorithmExecutionContext context(limits);
  const auto reached = astar_shortest_path(projection, 0, 1, std::nullopt, context);
  ASSERT_FALSE(reached);
  EXPECT_EQ(reached.error().fmt(), "algorithm output row limit exceeded: observed 1, limit 0");
  // No path means no row, so even a limit of 0 is respected: the call succeeds and the inner
  // optional is empty.
  const auto unreached = astar_shortest_path(projection, 0, 2, std::nullopt, context);
  ASSERT_TRUE(unreached);
  EXPECT_FALSE(*unreached);
}

TEST(PathsBellmanFordTest, NegativeWeightsAndCycles) {
  struct Case {
    std::string label;
    uint64_t n;
    std::vector<TestEdge> edges;
    std::optional<uint64_t> target;
    std::vector<Expected> expected;
    std::string message;
  };
  // In "negative edge" the detour costs 1 - 2 = -1 and beats the direct 4. The cycle 1->2->1 sums
  // to 1 - 3 = -2 and is refused only when node 0 can reach it; a cycle summing to exactly 0, as 1
  // - 1, is accepted.
  const std::vector<Case> cases = {
      {"single node", 1, {}, std::nullopt, {{0, 0.0, {0}}}, ""},
      {"negative self-loop", 1, {{0, 0, -1.0}}, std::nullopt, {},
       "bellman_ford found a negative cycle reachable from the source"},
      // s=0, a=1, b=2: s->a 4, s->b 1, b->a -2.
      {"negative edge", 3, {{0, 1, 4.0}, {0, 2, 1.0}, {2, 1, -2.0}}, 1, {{1, -1.0, {0, 2, 1}}}, ""},
      {"reachable negative cycle", 3, {{0, 1, 1.0}, {1, 2, 1.0}, {2, 1, -3.0}}, std::nullopt, {},
       "bellman_ford found a negative cycle reachable from the source"},
      {"unreachable negative cycle", 3, {{1, 2, 1.0}, {2, 1, -3.0}}, std::nullopt,
       {{0, 0.0, {0}}}, ""},
      {"zero-weight cycle", 2, {{0, 1, 1.0}, {1, 0, -1.0}}, std::nullopt,
       {{0, 0.0, {0}}, {1, 1.0, {0, 1}}}, ""},
      {"unreachable target", 3, {{0, 1, 1.0}}, 2, {}, ""},
      {"infinite weight", 2, {{0, 1, std::numeric_limits<double>::infinity()}}, std::nullopt, {},
       "bellman_ford requires finite edge weights"},
  };
  for (const auto& c : cases) {
    const auto projection = paths_graph(c.n, c.edges);
    const AlgorithmExecutionContext context;
    const auto records = bellman_ford_shortest_paths(projection, 0, c.target, context);
    if (!c.message.empty()) {
      ASSERT_FALSE(records) << c.label;
      EXPECT_EQ(records.error().message(), c.message) << c.label;
      continue;
    }
    ASSERT_TRUE(records) << c.label << ": " << records.error().fmt();
    expect_records(*records, c.expected, c.label);
  }
}

}  // namespace
}  // namespace kw::algorithms
