/*
 * Checks the all-pairs, delta-stepping, k-shortest and reachability searches on small in-memory
 * graphs. Most tests are tables: a case lists edges and either the exact result rows or an error
 * message, and a fresh context is made for each run. Delta-stepping is also run on seeded random
 * graphs against a plain reference written here, which must agree on the records and on the amount
 * of work charged to the context. Row order and tie-breaking are part of what is compared, so a
 * correct path of equal cost can still fail.
 */
#include "algorithms/paths/paths_hop_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>

#include "paths_test_graph.h"

namespace kw::algorithms::paths_hop_search_test {
namespace {

using testing::paths_graph;
using testing::TestEdge;

// Expected counterpart of a PathRecord, with its own field order so that the tables read source,
// target, cost, path.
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
    // Exact, with no tolerance: the weights behind the expected rows are binary fractions such as
    // 0.5 or 1.25, whose small sums are not rounded. -0.0 and 0.0 compare equal.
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
    // Empty means the run must succeed and give the rows; otherwise it must fail with exactly this
    // text and the rows are ignored.
    std::string message;
  };
  // Pairs of a node with itself are not listed, so a single node gives no rows. In the negative
  // edge case 0 -> 2 -> 1 costs 1 - 2 = -1 and beats the direct 4. A self-loop of -0.5 is a
  // negative cycle, one of -0.0 is not. In the ties case three routes from 0 to 3 cost 2, and {0,
  // 1, 3} wins because 1 is the smallest second node, although the direct edge has fewer hops.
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
    // With nullopt the rows cover each reached node, including the source at cost 0.
    std::optional<uint64_t> target;
    std::vector<Row> rows;
    std::string message;
  };
  // An unreachable target is a success with no rows. A negative weight is refused even on 1 -> 2,
  // which a search from 0 cannot reach. With no nodes, source 0 itself is outside the graph.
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

// Delta-stepping as written plainly: every request a full copy of its path and edge ids, all of
// a phase's requests sorted and then applied. The search proper must give the same records and
// spend the same work.
std::vector<PathRecord> copying_delta_stepping(const AlgorithmProjection& projection,
                                               uint64_t source, uint64_t& work) {
  const uint64_t n = projection.nodes.size();
  // Work starts with one unit per projection entry; later come one per bucket opened, one per
  // light pass and one per edge examined. The search under test has to arrive at the same total.
  work = projection.entries.size();
  std::vector<std::optional<HopCandidate>> best(n);
  best[source] = HopCandidate{{source}, 0.0, {}};
  // Buckets have width 1 and are keyed by the floor of the cost. The ordered map gives the lowest
  // bucket first, and the sets keep a node from being queued twice in one bucket.
  std::map<double, std::set<uint64_t>> buckets{{0.0, {source}}};
  const auto relax = [&](const std::set<uint64_t>& nodes, bool light) {
    struct Request {
      uint64_t target;
      HopCandidate candidate;
    };
    std::vector<Request> requests;
    for (const uint64_t u : nodes) {
      // Requests are built while best is left untouched, so each one in a phase starts from the
      // same state, whatever the order of the nodes.
      const HopCandidate from = *best[u];
      for (const auto& edge : projection.neighbours_at(u)) {
        // Counted before the light or heavy filter, so an edge is charged in the light and in the
        // heavy phase alike.
        ++work;
        if ((edge.weight <= 1.0) != light) continue;
        // Keeps paths free of repeated nodes, which matters for zero-weight edges leading back at
        // no cost.
        if (std::ranges::find(from.path, edge.target) != from.path.end()) continue;
        HopCandidate next{from.path, edge.weight + from.cost, from.edge_ids};
        next.path.push_back(edge.target);
        next.edge_ids.push_back(edge.edge_id);
        requests.push_back({edge.target, std::move(next)});
      }
    }
    // Groups the requests by target with the best first, so later ones for the same target lose
    // the comparison below.
    std::sort(requests.begin(), requests.end(), [](const Request& a, const Request& b) {
      return a.target != b.target ? a.target < b.target : compare_hops(a.candidate, b.candidate) < 0;
    });
    for (auto& r : requests) {
      if (best[r.target] && compare_hops(r.candidate, *best[r.target]) >= 0) continue;
      // The node may still sit in the bucket of its former cost; that entry is not removed here
      // but dropped when the bucket is taken.
      buckets[std::floor(r.candidate.cost)].insert(r.target);
      best[r.target] = std::move(r.candidate);
    }
  };
  const auto take = [&](double key) {
    std::set<uint64_t> nodes = std::move(buckets[key]);
    buckets.erase(key);
    // Drops outdated entries: a node queued at 3.2 and later improved to 2.5 is in buckets 3 and
    // 2, and only the one for 2 counts.
    std::erase_if(nodes, [&](uint64_t v) { return std::floor(best[v]->cost) != key; });
    return nodes;
  };
  while (!buckets.empty()) {
    const double key = buckets.begin()->first;
    std::set<uint64_t> nodes = take(key);
    ++work;
    // Gathers the nodes from the repeated passes, so that the heavy edges are relaxed once per
    // node from its final path.
    std::set<uint64_t> settled;
    while (!nodes.empty()) {
      ++work;
      settled.insert(nodes.begin(), nodes.end());
      relax(nodes, true);
      // Light edges can put nodes back into the current bucket, so it is taken again until nothing
      // is left in it.
      nodes = buckets.contains(key) ? take(key) : std::set<uint64_t>();
    }
    // A weight above 1 always moves the cost into a later bucket, so this step cannot reopen the
    // one just finished.
    relax(settled, false);
  }
  std::vector<PathRecord> records;
  for (uint64_t v = 0; v < n; ++v) {
    // Nodes never reached have no candidate and give no record; the others come out in ascending
    // order.
    if (best[v]) records.push_back({best[v]->path, source, v, best[v]->cost});
  }
  return records;
}

// Weights drawn from a few values around the bucket width, zero among them: ties between paths
// and between parallel edges, repeated passes of one bucket, edges back onto a path at no cost.
TEST(PathsDeltaSteppingTest, SameRecordsAndWorkAsCopyingEveryPath) {
  struct Case {
    std::string label;
    uint64_t n;
    uint64_t m;
    std::vector<double> weights;
    bool directed;
    uint32_t seed;
  };
  const std::vector<Case> cases = {
      {"light and heavy, many ties", 40, 200, {0.5, 1.0, 1.5, 2.0}, true, 1},
      {"zero weights and cycles", 30, 120, {0.0, 0.0, 0.5, 1.0}, true, 2},
      {"undirected, zero and heavy", 35, 100, {0.0, 1.0, 3.0}, false, 3},
      {"unit weights, parallel edges", 12, 90, {1.0}, true, 4},
      {"fractions across buckets", 50, 150, {0.25, 0.75, 1.25, 2.5}, true, 5},
      // Large enough that the work spans several budget units.
      {"larger, zero to heavy", 1500, 9000, {0.0, 0.5, 1.0, 2.0, 7.0}, true, 6},
  };
  for (const auto& c : cases) {
    std::mt19937_64 rng(c.seed);
    std::vector<TestEdge> edges;
    for (uint64_t k = 0; k < c.m; ++k) {
      // A braced list is evaluated left to right and the output of mt19937_64 is fixed by the
      // standard, so a seed gives the same graph on each platform. Self-loops and parallel edges
      // can occur.
      edges.push_back({rng() % c.n, rng() % c.n, c.weights[rng() % c.weights.size()]});
    }
    const auto projection = paths_graph(c.n, edges, c.directed);
    // Samples a few sources: 40 nodes give a step of 13 and sources 0, 13, 26 and 39.
    for (uint64_t s = 0; s < c.n; s += std::max<uint64_t>(3, c.n / 3)) {
      uint64_t work = 0;
      const auto want = copying_delta_stepping(projection, s, work);
      const AlgorithmExecutionContext context;
      const auto got = delta_stepping_shortest_paths(projection, s, std::nullopt, context);
      ASSERT_TRUE(got) << c.label;
      std::vector<Row> rows;
      for (const auto& r : want) rows.push_back({r.source, r.target, r.cost, r.path});
      expect_rows(*got, rows, c.label + " from " + std::to_string(s));
      // One iteration at the start and one more for each full 4096 units: work of 4095 gives 1,
      // 4096 gives 2 and 9000 gives 3.
      EXPECT_EQ(context.iterations_used(), 1 + work / 4096) << c.label;
    }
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
  // The row limit applies to the paths found, not to k: with k = 3 and a limit of 2, three routes
  // fail with "observed 3", while a graph that has just two routes passes. When source and target
  // coincide, the only path is the node itself, even for k = 5.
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
      // Falls back to the formatted text for errors whose message() is empty.
      EXPECT_EQ(found.error().message().empty() ? found.error().fmt() : found.error().message(),
                c.message)
          << c.label;
      continue;
    }
    ASSERT_TRUE(found) << c.label << ": " << found.error().fmt();
    std::vector<std::vector<uint64_t>> paths;
    for (const auto& p : *found) paths.push_back(p.path);
    // Compares node sequences and their rank; costs are not checked in this test.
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
  // A node is paired with itself only if at least one edge leads away and back: through a cycle, a
  // self-loop, or an undirected edge walked both ways. The chain therefore has no such pair, and
  // the isolated node 2 in the last case appears nowhere.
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
    // Whole-list equality, so the order by source and then target counts, and a duplicate pair
    // would fail.
    EXPECT_EQ(*pairs, c.pairs) << c.label;
  }
}

}  // namespace
}  // namespace kw::algorithms::paths_hop_search_test
