/*
 * Runs the Dijkstra, A* and Bellman-Ford searches on small projections made by paths_graph and
 * compares target, cost and node path exactly. Exact comparison works because records come in
 * ascending target order and equal costs are settled by the smaller node sequence, which also lets
 * the three searches share expected results. Limits and cancellation reach a search through its
 * AlgorithmExecutionContext. The closing tests compare the two Dijkstra queue orders with each
 * other and use the context's work count to see which nodes were expanded.
 */
#include "algorithms/paths/paths_dijkstra.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <random>

#include "algorithms/paths/paths_bellman_ford.h"
#include "paths_test_graph.h"

namespace kw::algorithms::paths_dijkstra_test {
namespace {

using testing::paths_graph;
using testing::TestEdge;

// One expected record; the path lists node positions from the source to the target, both included.
struct Expected {
  uint64_t target;
  double cost;
  std::vector<uint64_t> path;
};

void expect_records(const std::vector<PathRecord>& got, const std::vector<Expected>& want,
                    const std::string& label) {
  // The sizes must match before the loop indexes `got`. A failed ASSERT returns from this helper
  // alone, so the calling test goes on to its next step.
  ASSERT_EQ(got.size(), want.size()) << label;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].target, want[i].target) << label;
    // Exact equality is fine here because the weights used are sums of values a double holds
    // exactly. It also takes -0.0 and 0.0 as equal.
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
    std::optional<uint64_t> target;
    std::vector<Expected> expected;
  };
  // Without a target there is a record for each reached node, the source included at cost 0. An
  // unreachable target is a success with no records. In "equal cost found late", node 2 is settled
  // at 0.5 and gives node 3 cost 2.0 by {0, 2, 3}; node 1 follows at 1.0 and offers 2.0 again by
  // {0, 1, 3}, which must replace the first path because 1 < 2.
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
    ASSERT_TRUE(records) << c.label << ": " << records.error().fmt();
    expect_records(*records, c.expected, c.label);
    // A* without a heuristic answers every targeted case alike.
    if (c.target) {
      const auto astar = astar_shortest_path(projection, c.source, *c.target, std::nullopt, context);
      ASSERT_TRUE(astar) << c.label;
      // The outer result holds an error, the inner optional an unreachable target. Turning it into
      // a list of zero or one record lets the same expectations serve.
      std::vector<PathRecord> got;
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
  // The third edge would give the same node path, so it is the cost of 2.0 that shows it lost to
  // the lighter pair.
  expect_records(*records, {{1, 2.0, {0, 1}}}, "parallel");
}

// A search keeps compact rows beside its projection: a copy whose weights were changed after
// the original's search answers by its own weights, and the original by its.
TEST(PathsDijkstraTest, SearchRowsFollowTheEntriesTheyWereMadeFrom) {
  const AlgorithmExecutionContext context;
  auto projection = paths_graph(3, {{0, 1, 1.0}, {1, 2, 1.0}, {0, 2, 5.0}});
  // The original has to be searched before it is copied, so that any rows kept from that search
  // already exist when the copy is made.
  const auto first = dijkstra_shortest_paths(projection, 0, 2, context);
  ASSERT_TRUE(first);
  expect_records(*first, {{2, 2.0, {0, 1, 2}}}, "as built");
  AlgorithmProjection copy = projection;
  for (auto& entry : copy.entries) {
    // Raises 0 -> 1 from 1.0 to 9.0 in the copy. The route over node 1 now costs 9 + 1 = 10, so
    // the direct edge at 5.0 wins; rows left from the original would still answer 2.0.
    if (entry.target == 1) entry.weight = 9.0;
  }
  const auto changed = dijkstra_shortest_paths(copy, 0, 2, context);
  ASSERT_TRUE(changed);
  expect_records(*changed, {{2, 5.0, {0, 2}}}, "copy with a heavier first hop");
  // Searching the original once more catches the opposite mix-up, where the copy's weights replace
  // those of the original.
  const auto again = dijkstra_shortest_paths(projection, 0, 2, context);
  ASSERT_TRUE(again);
  expect_records(*again, {{2, 2.0, {0, 1, 2}}}, "the original after the copy's search");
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
  // All cases run on 3 nodes, so positions 7 and 9 are out of range. In "overflow" both weights
  // are finite and pass the weight check, but their sum of 3.4e308 is beyond the largest double,
  // about 1.8e308, and becomes infinite at node 2.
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
    const auto projection = paths_graph(3, c.edges);
    const AlgorithmExecutionContext context;
    const auto records = dijkstra_shortest_paths(projection, c.source, c.target, context);
    ASSERT_FALSE(records) << c.label;
    EXPECT_EQ(records.error().message(), c.message) << c.label;
  }
  // An overflowing edge back onto the path is skipped, not reported.
  const auto back = paths_graph(2, {{0, 1, 1.7e308}, {1, 0, 1.7e308}});
  const AlgorithmExecutionContext context;
  // Node 1 is reached at 1.7e308, and going back to node 0 would add up to infinity. Node 0
  // already has cost 0, so that sum must not turn a valid search into an error.
  EXPECT_TRUE(dijkstra_shortest_paths(back, 0, std::nullopt, context));
}

TEST(PathsDijkstraTest, OutputRowLimit) {
  const auto projection = paths_graph(3, {{0, 1}, {0, 2}});
  AlgorithmLimits limits;
  // The source's own record counts as a row: nodes 0, 1 and 2 make three, one over the limit.
  limits.max_output_rows = 2;
  const AlgorithmExecutionContext context(limits);
  const auto records = dijkstra_shortest_paths(projection, 0, std::nullopt, context);
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error().fmt(), "algorithm output row limit exceeded: observed 3, limit 2");
}

TEST(PathsDijkstraTest, CancelledAtTheNextWorkCheck) {
  std::vector<TestEdge> edges;
  // A chain of 4999 edges, so that the weight check alone passes 4096 units of work.
  for (uint64_t i = 0; i + 1 < 5000; ++i) edges.push_back({i, i + 1, 1.0});
  const auto projection = paths_graph(5000, edges);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const AlgorithmExecutionContext context({}, flag);
  // Set after the context was built, so the search has to read the shared flag itself and not a
  // value taken at construction.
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
  // An empty map is still a given heuristic, unlike std::nullopt, and so fails for lack of values.
  // The "admissible" values equal the true remaining costs 2, 1 and 0, and a target value of -0.0
  // passes as zero.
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
      // Both levels are checked: the call succeeded, and it found a path.
      ASSERT_TRUE(record && *record) << c.label;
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
  // With no rows allowed, reaching the target is an error because its record would be the first
  // row. An unreachable target produces no row, so the same limit lets it succeed with an empty
  // optional.
  limits.max_output_rows = 0;
  const AlgorithmExecutionContext context(limits);
  const auto reached = astar_shortest_path(projection, 0, 1, std::nullopt, context);
  ASSERT_FALSE(reached);
  EXPECT_EQ(reached.error().fmt(), "algorithm output row limit exceeded: observed 1, limit 0");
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
  // In "negative edge", node 1 first costs 4 directly, then 1 - 2 = -1 over node 2. The refused
  // cycle 1 -> 2 -> 1 sums to 1 - 3 = -2, and it matters only if the source can reach it. A cycle
  // summing to 1 - 1 = 0 is allowed and leaves the paths without repeated nodes.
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
}  // namespace kw::algorithms::paths_dijkstra_test

namespace kw::algorithms::paths_dijkstra_test {
namespace {

using testing::paths_graph;
using testing::TestEdge;

// Positive weights take a queue ordered by cost alone; one zero-weight edge anywhere puts the
// search back on the path-ordered queue. Both must pick the same paths, ties included.
TEST(PathsDijkstraTest, CostOrderedAndPathOrderedQueuesAgree) {
  struct Case {
    std::string label;
    uint64_t n;
    uint64_t m;
    uint64_t weights;  // weights drawn from 1 .. weights
    bool directed;
    uint32_t seed;
  };
  const std::vector<Case> cases = {
      {"unit weights, many ties", 60, 240, 1, true, 1},
      {"two weights, parallel edges", 40, 300, 2, true, 2},
      {"undirected, three weights", 50, 150, 3, false, 3},
      {"sparse, long paths", 120, 200, 2, true, 4},
  };
  for (const auto& c : cases) {
    std::mt19937_64 rng(c.seed);
    std::vector<TestEdge> edges;
    for (uint64_t k = 0; k < c.m; ++k) {
      // Braced initializers are evaluated left to right, so the three draws have a fixed order and
      // a seed gives the same graph on each platform. With `weights` at 1 the remainder is 0 and
      // all edges weigh 1.
      edges.push_back({rng() % c.n, rng() % c.n, static_cast<double>(1 + rng() % c.weights)});
    }
    // Two extra nodes, unreachable from the graph, joined by a zero-weight edge.
    std::vector<TestEdge> with_zero = edges;
    // The random edges stay below position n, so this edge cannot change a path from the sources
    // tried; its zero weight just selects the other queue.
    with_zero.push_back({c.n, c.n + 1, 0.0});
    // Both graphs get n + 2 nodes, though the first leaves the extra two without edges, so
    // positions mean the same in both.
    const auto fast = paths_graph(c.n + 2, edges, c.directed);
    const auto ordered = paths_graph(c.n + 2, with_zero, c.directed);
    // Sources in steps of 7 and targets in steps of 5 keep the number of searches small. The
    // leading std::nullopt also compares the full search, where no target stops it early.
    for (uint64_t s = 0; s < c.n; s += 7) {
      std::vector<std::optional<uint64_t>> targets = {std::nullopt};
      for (uint64_t t = 0; t < c.n; t += 5) targets.push_back(t);
      for (const auto& target : targets) {
        const AlgorithmExecutionContext a;
        const AlgorithmExecutionContext b;
        const auto got = dijkstra_shortest_paths(fast, s, target, a);
        const auto want = dijkstra_shortest_paths(ordered, s, target, b);
        ASSERT_TRUE(got && want) << c.label;
        // Must hold before the records are compared by index. Both lists are empty when a target
        // is unreachable.
        ASSERT_EQ(got->size(), want->size()) << c.label << " from " << s;
        for (size_t i = 0; i < got->size(); ++i) {
          EXPECT_EQ((*got)[i].path, (*want)[i].path) << c.label << " from " << s;
          EXPECT_EQ((*got)[i].cost, (*want)[i].cost) << c.label << " from " << s;
        }
      }
    }
  }
}

// Of the nodes that share the target's cost, only those whose path comes first are expanded
// before the search stops; each expansion here examines 4096 edges, one budget unit.
TEST(PathsDijkstraTest, TargetSearchExpandsOnlyTheNodesOrderedBeforeTheTarget) {
  struct Case {
    std::string label;
    uint64_t target;
    std::vector<uint64_t> helpers;
    // Helpers whose position is below the target's. All of them cost 1, so {0, h} is ordered
    // before {0, target} exactly when h < target.
    uint64_t helpers_before_target;
    bool zero_weight_elsewhere;
  };
  const std::vector<Case> cases = {
      {"both helpers before", 3, {1, 2}, 2, false},
      {"both helpers after", 1, {2, 3}, 0, false},
      {"one on each side", 2, {1, 3}, 1, false},
      {"both before, path-ordered queue", 3, {1, 2}, 2, true},
      {"one on each side, path-ordered queue", 2, {1, 3}, 1, true},
  };
  // Equal to the work in one budget unit, so expanding one helper too many or too few moves the
  // count by one.
  constexpr uint64_t kFan = 4096;
  for (const auto& c : cases) {
    // Node 0 reaches the target and the helpers at cost 1; each helper fans out to node 4.
    std::vector<TestEdge> edges = {{0, c.target, 1.0}};
    for (const uint64_t h : c.helpers) edges.push_back({0, h, 1.0});
    for (const uint64_t h : c.helpers) {
      for (uint64_t k = 0; k < kFan; ++k) edges.push_back({h, 4, 1.0});
    }
    // Nodes 5 and 6 have no other edges, so this edge changes the queue and adds one to the weight
    // check, but no path.
    if (c.zero_weight_elsewhere) edges.push_back({5, 6, 0.0});
    const auto projection = paths_graph(7, edges);
    // A new context per case, because iterations_used is compared as the total of this one search.
    const AlgorithmExecutionContext context;
    const auto records = dijkstra_shortest_paths(projection, 0, c.target, context);
    ASSERT_TRUE(records) << c.label;
    ASSERT_EQ(records->size(), 1u) << c.label;
    EXPECT_EQ(records->front().path, (std::vector<uint64_t>{0, c.target})) << c.label;
    // Entry unit, then one unit per 4096 units of work: the weight check (one per edge), the
    // source's edges and the fans of the helpers expanded before the target.
    const uint64_t work = edges.size() + 1 + c.helpers.size() + kFan * c.helpers_before_target;
    EXPECT_EQ(context.iterations_used(), 1 + work / 4096) << c.label;
  }
}

}  // namespace
}  // namespace kw::algorithms::paths_dijkstra_test
