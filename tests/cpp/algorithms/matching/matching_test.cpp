/*
 * Builds small weighted graphs from numbered nodes and edges, runs them through the matching
 * solvers, and compares the chosen edges with hand-written answers, stored results, an exhaustive
 * search, or a second run on reordered input. A test usually passes records through the graph
 * builder, which merges repeats and orders the edges, and hands the graph to a solver. The
 * registry and projection tests start from an adjacency structure instead. Results are traced back
 * to their records by the last UUID byte, so the helpers that write and read that byte must agree.
 * The last tests check the dual certificate directly on a matching state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <fstream>
#include <limits>
#include <numeric>
#include <random>
#include <nlohmann/json.hpp>

#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/matching/matching_implementations.h"
#include "algorithms/framework/result_order.h"
#include "algorithms/structure/spanning_forest_graph.h"
#include "test_data_dir.h"

namespace kw::algorithms::matching_test {
namespace {

// The number sits in the last byte behind a constant prefix, so comparing UUIDs byte by byte gives
// the same order as comparing the numbers. Tests that expect edges in endpoint order rely on this.
UuidBytes node(uint8_t n) {
  UuidBytes u{};
  u[0] = 0x10;
  u[15] = n;
  return u;
}

// The first byte differs from the one in node(), so an edge UUID never equals a node UUID, even
// for the same number.
UuidBytes rel(uint8_t k) {
  UuidBytes u{};
  u[0] = 0x20;
  u[15] = k;
  return u;
}

// The endpoints stay in the order given, so record(3, 3, 2, 1.0) has node 3 in lo. Tests use this
// to present one edge from either end.
WeightedEdge record(uint8_t k, uint8_t a, uint8_t b, double w) {
  return {rel(k), node(a), node(b), w};
}

// Numbering starts at 1 and n = 0 gives an empty list. n must stay below 255, because the uint8_t
// counter has to be able to pass it to end the loop.
std::vector<UuidBytes> nodes_up_to(uint8_t n) {
  std::vector<UuidBytes> out;
  for (uint8_t i = 1; i <= n; ++i) out.push_back(node(i));
  return out;
}

AlgoResult<WeightedUndirectedGraph> build(const std::vector<UuidBytes>& nodes,
                                          const std::vector<WeightedEdge>& records,
                                          const AlgorithmExecutionContext& context) {
  // The examined-item count starts at zero for each build. The limits test calls the builder
  // directly, because it needs a different starting count.
  uint64_t work = 0;
  return build_weighted_undirected_graph(nodes, records, context, work);
}

AlgoResult<WeightedUndirectedGraph> build(const std::vector<UuidBytes>& nodes,
                                          const std::vector<WeightedEdge>& records) {
  const AlgorithmExecutionContext context;
  return build(nodes, records, context);
}

// Keeps the order of the input, so comparing two results without sorting also compares their
// output order. It reads one byte and so suits edges whose UUIDs come from rel().
std::vector<uint8_t> matched_ids(const std::vector<WeightedEdge>& edges) {
  std::vector<uint8_t> out;
  for (const auto& e : edges) out.push_back(e.edge_uuid[15]);
  return out;
}

TEST(WeightedGraphTest, BuildFailures) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<UuidBytes> nodes;
    std::vector<WeightedEdge> records;
    std::string message;
  };
  // Several cases break two rules at once, and the expected message shows which check comes first.
  // The NaN edge also names the unselected node 9, and the infinite repeat also disagrees with the
  // first weight of 1.0; both report the weight. 0.0 and -0.0 compare equal as doubles, so their
  // rejection shows that the sign of zero counts when entries are matched up.
  const std::vector<Case> cases = {
      {"repeated node, no edges", {node(1), node(1)}, {}, "weighted graph node UUIDs must be unique"},
      {"no nodes, one edge", {}, {record(1, 1, 2, 1.0)},
       "weighted graph edge endpoint is outside node selection"},
      {"weight checked before endpoint", {node(1)}, {record(1, 1, 9, nan)},
       "weighted graph requires finite edge weights"},
      {"infinite weight on a repeat", nodes_up_to(2),
       {record(1, 1, 2, 1.0), record(1, 2, 1, std::numeric_limits<double>::infinity())},
       "weighted graph requires finite edge weights"},
      {"other weight", nodes_up_to(2), {record(1, 1, 2, 1.0), record(1, 2, 1, 2.0)},
       "weighted graph edge UUID has inconsistent adjacency entries"},
      {"zero and negative zero", nodes_up_to(2), {record(1, 1, 2, 0.0), record(1, 2, 1, -0.0)},
       "weighted graph edge UUID has inconsistent adjacency entries"},
      {"other endpoint", nodes_up_to(3), {record(1, 1, 2, 1.0), record(1, 1, 3, 1.0)},
       "weighted graph edge UUID has inconsistent adjacency entries"},
  };
  for (const auto& c : cases) {
    const auto graph = build(c.nodes, c.records);
    ASSERT_FALSE(graph) << c.name;
    EXPECT_EQ(graph.error().message(), c.message) << c.name;
  }
}

TEST(WeightedGraphTest, EdgeOrderRepeatsAndLoops) {
  // Edge 3 arrives from both ends; 4 is a self-loop; 5 and 2 are parallel between 1 and 2.
  const auto graph = build(nodes_up_to(3), {record(3, 3, 2, 1.0), record(5, 2, 1, 4.0),
                                            record(3, 2, 3, 1.0), record(4, 1, 1, 9.0),
                                            record(2, 1, 2, 4.0)});
  ASSERT_TRUE(graph) << graph.error().fmt();
  // Edges are ordered by lower endpoint, then higher endpoint, then edge UUID: 1–1 (4), 1–2 (2),
  // 1–2 (5), 2–3 (3). The five records give four edges because the two entries for edge 3 merge.
  EXPECT_EQ(matched_ids(graph->edges), (std::vector<uint8_t>{4, 2, 5, 3}));
  // Edge 3 was first listed as 3 to 2, so this shows that the builder puts the smaller endpoint in
  // lo.
  EXPECT_EQ(graph->edges[3].lo, node(2));
  const auto edges = graph->matching_edges();
  ASSERT_EQ(edges.size(), 3u);
  EXPECT_EQ(edges[0].index, 1u);  // the self-loop keeps index 0 but is not a matching edge
  const AlgorithmExecutionContext context;
  const auto matched = solve_weighted_matching(*graph, context);
  ASSERT_TRUE(matched) << matched.error().fmt();
  // 1–2 (weight 4, lower index 2 wins the tie with 5) and nothing else fits.
  EXPECT_EQ(matched_ids(*matched), (std::vector<uint8_t>{2}));
}

// Solves each case twice, once with its weights and once with all of them set to zero, so one
// table shows where the heaviest matching and the largest matching differ.
TEST(WeightedGraphTest, SolveCases) {
  struct Case {
    std::string name;
    uint8_t nodes;
    std::vector<WeightedEdge> records;
    std::vector<uint8_t> weighted;     // edge order
    std::vector<uint8_t> cardinality;  // edge UUID order
  };
  // In the path 1, 3, 1 the middle edge outweighs both ends, 3 against 2; with 1, 2, 1 the weights
  // tie and the larger edge count decides. As doubles, 0.1 + 0.2 rounds to 0.30000000000000004,
  // but the exact sum of the two stored values is smaller, so edge 3 must win there, while it
  // loses with 0.3. In the triangle, edge 3 joins nodes 1 and 2 and so comes first in edge order,
  // whereas edge 1 comes first by UUID.
  const std::vector<Case> cases = {
      {"empty", 0, {}, {}, {}},
      {"path 1, 3, 1 takes the middle", 4,
       {record(1, 1, 2, 1.0), record(2, 2, 3, 3.0), record(3, 3, 4, 1.0)}, {2}, {1, 3}},
      {"path 1, 1, 1: more edges at equal weight", 4,
       {record(1, 1, 2, 1.0), record(2, 2, 3, 2.0), record(3, 3, 4, 1.0)}, {1, 3}, {1, 3}},
      {"zero weights still add edges", 4,
       {record(1, 1, 2, 0.0), record(2, 2, 3, 0.0), record(3, 3, 4, 0.0)}, {1, 3}, {1, 3}},
      {"negative edges stay out", 2, {record(1, 1, 2, -1.0)}, {}, {1}},
      {"0.1 + 0.2 against 0.30000000000000004", 4,
       {record(1, 1, 2, 0.1), record(2, 3, 4, 0.2), record(3, 2, 3, 0.30000000000000004)}, {3},
       {1, 2}},
      {"0.1 + 0.2 against 0.3", 4,
       {record(1, 1, 2, 0.1), record(2, 3, 4, 0.2), record(3, 2, 3, 0.3)}, {1, 2}, {1, 2}},
      {"subnormal breaks a weight tie", 4,
       {record(1, 1, 2, 1.0), record(2, 3, 4, 0x1p-1074), record(3, 2, 3, 1.0)}, {1, 2}, {1, 2}},
      {"triangle: the lowest index among equals", 3,
       {record(3, 1, 2, 1.0), record(1, 2, 3, 1.0), record(2, 3, 1, 1.0)}, {3}, {1}},
      // Odd cycle plus a pendant: 1-2-3-4-5-1 with 5–6 heavy forces a blossom.
      {"pentagon with pendant", 6,
       {record(1, 1, 2, 5.0), record(2, 2, 3, 5.0), record(3, 3, 4, 5.0), record(4, 4, 5, 5.0),
        record(5, 5, 1, 5.0), record(6, 5, 6, 6.0)},
       {1, 3, 6}, {1, 3, 6}},
  };
  for (const auto& c : cases) {
    const auto graph = build(nodes_up_to(c.nodes), c.records);
    ASSERT_TRUE(graph) << c.name << ": " << graph.error().fmt();
    const AlgorithmExecutionContext context;
    const auto weighted = solve_weighted_matching(*graph, context);
    ASSERT_TRUE(weighted) << c.name << ": " << weighted.error().fmt();
    // With all weights at zero every matching weighs the same, which leaves the number of edges
    // and then the edge order to decide. This is also why the negative edge is matched in the
    // cardinality column.
    std::vector<WeightedEdge> zero_records = c.records;
    for (auto& r : zero_records) r.weight = 0.0;
    const auto unweighted = build(nodes_up_to(c.nodes), zero_records);
    ASSERT_TRUE(unweighted);
    const auto cardinality = solve_matching_in_edge_uuid_order(*unweighted, context);
    ASSERT_TRUE(cardinality) << c.name << ": " << cardinality.error().fmt();
    auto weighted_ids = matched_ids(*weighted);
    // Compared unsorted, so the output order is tested here as well. The weighted ids are sorted
    // below, and for them just the set of edges is tested.
    EXPECT_EQ(matched_ids(*cardinality), c.cardinality) << c.name;
    std::sort(weighted_ids.begin(), weighted_ids.end());
    EXPECT_EQ(weighted_ids, c.weighted) << c.name;
  }
}

TEST(WeightedGraphTest, LimitsAndCancellation) {
  // The two edges share no node and both have positive weight, so the full answer has two rows,
  // one more than the limit set below.
  const auto graph = build(nodes_up_to(4), {record(1, 1, 2, 1.0), record(2, 3, 4, 1.0)});
  ASSERT_TRUE(graph);
  {
    AlgorithmLimits limits;
    limits.max_output_rows = 1;
    const AlgorithmExecutionContext context(limits);
    const auto result = solve_weighted_matching(*graph, context);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AlgorithmError::Kind::kOutputRowLimitExceeded);
    EXPECT_EQ(result.error().observed(), 2u);
  }
  {
    // The flag is raised before either call, so even a build with one node and no edges has to
    // notice the cancellation.
    auto flag = std::make_shared<std::atomic<bool>>(true);
    const AlgorithmExecutionContext context({}, flag);
    EXPECT_EQ(build(nodes_up_to(1), {}, context).error().kind(), AlgorithmError::Kind::kCancelled);
    EXPECT_EQ(solve_weighted_matching(*graph, context).error().kind(),
              AlgorithmError::Kind::kCancelled);
  }
  {
    // The builder's 4,096th examined item charges the shared counter, already at the limit.
    AlgorithmLimits limits;
    limits.max_iterations = 0;
    const AlgorithmExecutionContext context(limits);
    // The two nodes raise the count from 4,094 to 4,096, so the charge falls on the second one.
    // That makes one iteration against a limit of zero, which is the observed value of 1 below.
    uint64_t work = 4'094;
    const auto nodes = nodes_up_to(2);
    const auto result = build_weighted_undirected_graph(nodes, {}, context, work);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AlgorithmError::Kind::kIterationLimitExceeded);
    EXPECT_EQ(result.error().observed(), 1u);
  }
}

// If the file cannot be opened, the parser gets no input and throws, so the test fails instead of
// passing over an empty list of cases.
nlohmann::json read_json(std::string_view name) {
  std::ifstream in(kw::test_data_dir() / "algorithms/matching" / name);
  return nlohmann::json::parse(in);
}

// Expects 32 hex digits without dashes and turns two digits into one byte, so a leading "0a" gives
// a first byte of 10. A string that ends too early makes substr or stoul throw.
UuidBytes uuid_from_hex(const std::string& hex) {
  UuidBytes u{};
  for (size_t i = 0; i < 16; ++i) u[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return u;
}

// Nodes and records keep the order of the JSON file, which lets a test reorder them and compare
// the two answers.
struct GoldenGraph {
  std::vector<UuidBytes> nodes;
  std::vector<WeightedEdge> records;
};

GoldenGraph golden_graph(const nlohmann::json& c) {
  GoldenGraph g;
  for (const auto& n : c["nodes"]) g.nodes.push_back(uuid_from_hex(n.get<std::string>()));
  for (const auto& e : c["edges"]) {
    // Weights are stored as the hex digits of their 64-bit pattern, for example 3ff0000000000000
    // for 1.0. No decimal conversion is involved, so subnormals, the sign of zero and the last bit
    // all survive.
    const double w = std::bit_cast<double>(std::stoull(e["bits"].get<std::string>(), nullptr, 16));
    g.records.push_back({uuid_from_hex(e["uuid"]), uuid_from_hex(e["a"]), uuid_from_hex(e["b"]), w});
  }
  return g;
}

// Every matching of the small graphs enumerated with exact fractions: the solver's answer is
// that single best one.
TEST(WeightedGraphTest, MatchesExhaustiveOptimum) {
  size_t index = 0;
  for (const auto& c : read_json("matching_exact.json")) {
    const auto g = golden_graph(c);
    const auto graph = build(g.nodes, g.records);
    ASSERT_TRUE(graph) << index << ": " << graph.error().fmt();
    const AlgorithmExecutionContext context;
    const auto matched = solve_weighted_matching(*graph, context);
    ASSERT_TRUE(matched) << index << ": " << matched.error().fmt();
    std::vector<UuidBytes> got;
    for (const auto& e : *matched) got.push_back(e.edge_uuid);
    std::vector<UuidBytes> want;
    for (const auto& u : c["matched"]) want.push_back(uuid_from_hex(u.get<std::string>()));
    // The vectors are compared element by element, so the stored UUIDs must be listed in the
    // solver's output order.
    EXPECT_EQ(got, want) << "case " << index;
    ++index;
  }
}

// Larger graphs against networkx: the same total weight and, among optima, as many edges.
TEST(WeightedGraphTest, MatchesNetworkxTotals) {
  for (const auto& c : read_json("matching_networkx.json")) {
    const auto g = golden_graph(c);
    const auto graph = build(g.nodes, g.records);
    ASSERT_TRUE(graph) << graph.error().fmt();
    const AlgorithmExecutionContext context;
    const auto matched = solve_weighted_matching(*graph, context);
    ASSERT_TRUE(matched) << matched.error().fmt();
    double total = 0.0;
    for (const auto& e : *matched) total += e.weight;
    // Compared without a tolerance: the sum must equal the stored total exactly. The chosen edges
    // themselves are not compared, since several matchings can share the best weight and size.
    EXPECT_EQ(total, c["total_weight"].get<double>());
    EXPECT_EQ(matched->size(), c["edge_count"].get<size_t>());
    // Weight and edge count alone would not show that the answer is a matching. After sorting, a
    // node used by two edges appears as two equal neighbours, which adjacent_find would report.
    std::vector<UuidBytes> ends;
    for (const auto& e : *matched) {
      ends.push_back(e.lo);
      ends.push_back(e.hi);
    }
    std::sort(ends.begin(), ends.end());
    EXPECT_EQ(std::adjacent_find(ends.begin(), ends.end()), ends.end());
  }
}

// Renumbering the vertices or shuffling the records never changes the answer.
TEST(WeightedGraphTest, IndependentOfInputOrder) {
  const auto cases = read_json("matching_exact.json");
  // Takes every third stored case, starting with the first.
  for (size_t index = 0; index < cases.size(); index += 3) {
    auto g = golden_graph(cases[index]);
    const AlgorithmExecutionContext context;
    const auto first = solve_weighted_matching(*build(g.nodes, g.records), context);
    std::reverse(g.nodes.begin(), g.nodes.end());
    std::reverse(g.records.begin(), g.records.end());
    // Together with the two reversals, this lists each edge from its other end, so the answer may
    // not depend on which endpoint came first.
    for (auto& r : g.records) std::swap(r.lo, r.hi);
    const auto second = solve_weighted_matching(*build(g.nodes, g.records), context);
    ASSERT_TRUE(first && second);
    // The sizes must agree before the loop, which indexes both results by the length of the first.
    ASSERT_EQ(first->size(), second->size());
    for (size_t i = 0; i < first->size(); ++i) {
      EXPECT_EQ((*first)[i].edge_uuid, (*second)[i].edge_uuid);
    }
  }
}

// The solver checks its own optimality certificate before answering; many small graphs full
// of ties (equal, zero, negative and subnormal weights, parallel edges, self-loops) exercise
// blossom shrinking and expansion, and every answer must also survive a reordered input.
TEST(WeightedGraphTest, RandomGraphsPassTheirCertificate) {
  // The standard fixes this engine's output for a given seed, so the raw draws repeat from run to
  // run. The rounds share one engine, so adding or removing a draw changes the graphs of all later
  // rounds.
  std::mt19937_64 rng(20261217);
  const double pool[] = {-1.0, 0.0, -0.0, 0x1p-1074, 0.5, 1.0, 1.0, 1.0, 2.0, 2.0, 3.0, 0.1, 0.2};
  for (int round = 0; round < 150; ++round) {
    const auto n = static_cast<uint8_t>(3 + rng() % 14);
    // n lies between 3 and 16, so m is at most 48 and the edge number k + 1 fits in the single
    // UUID byte.
    const size_t m = 1 + rng() % (3 * n);
    std::vector<WeightedEdge> records;
    for (size_t k = 0; k < m; ++k) {
      const auto a = static_cast<uint8_t>(1 + rng() % n);
      // One draw in ten forces a self-loop; the other draws can still hit the same node by chance.
      // Parallel edges arise because nothing stops a pair from being drawn again.
      const auto b = rng() % 10 == 0 ? a : static_cast<uint8_t>(1 + rng() % n);
      records.push_back(record(static_cast<uint8_t>(k + 1), a, b, pool[rng() % std::size(pool)]));
    }
    const auto graph = build(nodes_up_to(n), records);
    ASSERT_TRUE(graph) << round << ": " << graph.error().fmt();
    const AlgorithmExecutionContext context;
    const auto first = solve_weighted_matching(*graph, context);
    ASSERT_TRUE(first) << round << ": " << first.error().fmt();
    auto shuffled = records;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    auto nodes = nodes_up_to(n);
    std::shuffle(nodes.begin(), nodes.end(), rng);
    const auto second = solve_weighted_matching(*build(nodes, shuffled), context);
    ASSERT_TRUE(second) << round << ": " << second.error().fmt();
    // Neither side is sorted, so the reordered input must give the same edges in the same output
    // order.
    EXPECT_EQ(matched_ids(*first), matched_ids(*second)) << round;
  }
}

// Lays the edges out as adjacency rows: the entries of row v lie between offsets[v] and offsets[v
// + 1], and node number i has index i - 1. An edge is entered in the rows of both endpoints with
// the same UUID and id, so a self-loop appears twice in one row. The path 1–2–3–4 has rows of 1,
// 2, 2 and 1 entries, which gives the offsets 0, 1, 3, 5, 6.
AlgorithmProjection undirected_projection(uint8_t n,
                                          const std::vector<WeightedEdge>& edges) {
  AlgorithmProjection p;
  for (uint8_t i = 1; i <= n; ++i) {
    p.nodes.push_back(i);
    p.node_uuids.push_back(node(i));
  }
  std::vector<std::vector<ProjectedEdge>> rows(n);
  uint64_t id = 0;
  for (const auto& e : edges) {
    const uint64_t a = e.lo[15] - 1;
    const uint64_t b = e.hi[15] - 1;
    rows[a].push_back({e.edge_uuid, id, b, e.weight});
    rows[b].push_back({e.edge_uuid, id, a, e.weight});
    ++id;
  }
  // The leading zero gives n + 1 offsets, so the last row has an end as well and a graph without
  // nodes still has one offset.
  p.offsets.push_back(0);
  for (const auto& row : rows) {
    p.entries.insert(p.entries.end(), row.begin(), row.end());
    p.offsets.push_back(p.entries.size());
  }
  p.directed = false;
  p.index_uuids();
  return p;
}

TEST(MatchingImplementationsTest, ThroughRegistry) {
  // a–b–c–d with weights 1, 3, 1: one row, b–c.
  const auto p = undirected_projection(
      4, {record(1, 1, 2, 1.0), record(2, 2, 3, 3.0), record(3, 3, 4, 1.0)});
  AlgorithmRegistry registry;
  ASSERT_TRUE(registry.register_implementation(std::make_shared<MaxWeightMatching>()));
  ASSERT_TRUE(registry.register_implementation(std::make_shared<MaxCardinalityMatching>()));
  const AlgorithmExecutionContext context;
  const auto weighted =
      registry.execute({AlgorithmFamily::kAnalyze, kMaxWeightMatchingIndex}, p, context);
  ASSERT_TRUE(weighted) << weighted.error().fmt();
  ASSERT_EQ(weighted->rows.size(), 1u);
  // A weighted row holds the edge UUID, the lower endpoint, the higher endpoint and the weight, in
  // that order.
  EXPECT_EQ(std::get<UuidBytes>(weighted->rows[0][0]), rel(2));
  EXPECT_EQ(std::get<UuidBytes>(weighted->rows[0][1]), node(2));
  EXPECT_EQ(std::get<UuidBytes>(weighted->rows[0][2]), node(3));
  EXPECT_EQ(std::get<double>(weighted->rows[0][3]), 3.0);
  const auto cardinality =
      registry.execute({AlgorithmFamily::kAnalyze, kMaxCardinalityMatchingIndex}, p, context);
  ASSERT_TRUE(cardinality) << cardinality.error().fmt();
  // The same projection now gives two rows: the end edges 1 and 3 replace the heavier middle edge
  // because there are more of them.
  ASSERT_EQ(cardinality->rows.size(), 2u);
  EXPECT_EQ(std::get<UuidBytes>(cardinality->rows[0][0]), rel(1));
  EXPECT_EQ(std::get<UuidBytes>(cardinality->rows[1][0]), rel(3));
  const auto table =
      build_algorithm_output(AlgorithmFamily::kAnalyze, kMaxWeightMatchingIndex, *weighted);
  ASSERT_TRUE(table) << table.error().fmt();
}

TEST(MatchingImplementationsTest, MaximumCardinalityIgnoresWeights) {
  // Path 1–2–3–4 listed from both ends, edge UUIDs out of path order: the two end edges are
  // the only matching of two edges, whatever the weights say.
  const auto both_ends = [](std::vector<WeightedEdge> records) {
    std::vector<WeightedEdge> out;
    for (const auto& r : records) {
      out.push_back(r);
      // The mirrored entry keeps the UUID and the weight, so the pair must be accepted as one edge
      // rather than rejected as inconsistent.
      out.push_back({r.edge_uuid, r.hi, r.lo, r.weight});
    }
    return out;
  };
  // Edge 5 comes before edge 9 because the output follows the edge UUIDs, although 9 comes first
  // along the path. Edge 9 is given as 2 to 1 and expected as 1 to 2, so the endpoints must come
  // back in order too.
  const std::vector<CardinalityMatchedEdge> ends = {{rel(5), node(3), node(4)},
                                                    {rel(9), node(1), node(2)}};
  struct Case {
    std::string name;
    uint8_t nodes;
    std::vector<WeightedEdge> records;
    std::vector<CardinalityMatchedEdge> expected;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no nodes", 0, {}, {}, ""},
      {"no edges", 3, {}, {}, ""},
      {"unit weights", 4,
       both_ends({record(9, 2, 1, 1.0), record(3, 2, 3, 1.0), record(5, 3, 4, 1.0)}), ends, ""},
      {"a heavy middle edge changes nothing", 4,
       both_ends({record(9, 2, 1, 1.0), record(3, 2, 3, 100.0), record(5, 3, 4, -7.0)}), ends,
       ""},
      {"a self-loop is never matched", 1, {record(4, 1, 1, 1.0)}, {}, ""},
      {"endpoint outside the selection", 2, {record(1, 1, 3, 0.0)}, {},
       "weighted graph edge endpoint is outside node selection"},
      {"one UUID, two edges", 3, {record(1, 1, 2, 0.0), record(1, 2, 3, 0.0)}, {},
       "weighted graph edge UUID has inconsistent adjacency entries"},
  };
  for (const auto& c : cases) {
    const AlgorithmExecutionContext context;
    const auto nodes = nodes_up_to(c.nodes);
    const auto matched = match_maximum_cardinality(nodes, c.records, context);
    if (!c.error.empty()) {
      ASSERT_FALSE(matched) << c.name;
      EXPECT_EQ(matched.error().message(), c.error) << c.name;
      // A failed result holds no edges to compare, so the case ends once its message has been
      // checked.
      continue;
    }
    ASSERT_TRUE(matched) << c.name << ": " << matched.error().fmt();
    EXPECT_EQ(*matched, c.expected) << c.name;
  }
  {
    AlgorithmLimits limits;
    limits.max_output_rows = 1;
    const AlgorithmExecutionContext context(limits);
    const auto nodes = nodes_up_to(4);
    const auto records = both_ends({record(9, 2, 1, 1.0), record(5, 3, 4, 1.0)});
    const auto result = match_maximum_cardinality(nodes, records, context);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AlgorithmError::Kind::kOutputRowLimitExceeded);
  }
}

// The heaviest matching of a small graph by trying every one, and among those of that weight
// the most edges: for each set of free vertices, its lowest one stays single or is matched to
// another free vertex over the heaviest edge between them.
std::pair<double, size_t> exhaustive_best(uint8_t n, const std::vector<WeightedEdge>& records) {
  // Marks a pair without an edge. The generated weights are finite, so none of them can be
  // mistaken for it, not even a negative one.
  const double none = -std::numeric_limits<double>::infinity();
  std::vector<std::vector<double>> heaviest(n, std::vector<double>(n, none));
  for (const auto& r : records) {
    const uint8_t a = r.lo[15] - 1;
    const uint8_t b = r.hi[15] - 1;
    if (a == b) continue;
    // Parallel edges collapse to the heaviest, since a matching can use just one of them. Both
    // halves of the table are written, so the search may look a pair up in either order.
    heaviest[a][b] = heaviest[b][a] = std::max(heaviest[a][b], r.weight);
  }
  // Indexed by a bit set of free vertices, with bit v standing for node v + 1. The empty set keeps
  // weight 0.0 and no edges, the base for all other entries. The table doubles with each vertex;
  // the caller stays at 12 or fewer, which means at most 4,096 entries.
  std::vector<std::pair<double, size_t>> best(size_t{1} << n, {0.0, 0});
  // Removing vertices from a set gives a smaller number, so counting upwards guarantees that the
  // entries read below are already final.
  for (size_t free = 1; free < best.size(); ++free) {
    const int i = std::countr_zero(free);
    // Clears the lowest set bit. For free = 0b1011, i is 0 and rest is 0b1010, so vertex 0 is
    // either left single or paired with vertex 1 or 3.
    const size_t rest = free & (free - 1);
    auto choice = best[rest];
    for (int j = i + 1; j < n; ++j) {
      if (!(rest >> j & 1) || heaviest[i][j] == none) continue;
      const auto& inner = best[rest & ~(size_t{1} << j)];
      // Pairs compare by weight first and by edge count second, so at equal weight the matching
      // with more edges wins: {2.0, 2} beats {2.0, 1}. This needs exact sums, since a rounding
      // error would hide a tie.
      choice = std::max(choice, {inner.first + heaviest[i][j], inner.second + 1});
    }
    best[free] = choice;
  }
  return best.back();
}

// Against every matching of a few thousand small graphs. A third have weights full of ties
// (halves, so totals are exact), self-loops and planted odd cycles; the others are chains of
// heavy odd cycles linked by lighter edges, the graphs whose blossoms survive an augmentation,
// are entered again as inner blossoms and expanded (about one in twenty of them). Each answer is
// a matching of edges the graph has, of the largest total weight and, at that weight, of the most
// edges.
TEST(MatchingImplementationsTest, MaxWeightMatchingAgreesWithExhaustiveSearch) {
  std::mt19937_64 rng(20260310);
  const double pool[] = {-1.0, 0.0, 0.5, 1.0, 1.0, 1.0, 2.0, 2.0, 3.0, 4.0};
  const auto pick = [&] { return pool[rng() % std::size(pool)]; };
  // Gives a whole number from 0 to k - 1, so sums of these weights are exact in a double.
  const auto upto = [&](uint64_t k) { return static_cast<double>(rng() % k); };
  for (int round = 0; round < 3'000; ++round) {
    const auto n = static_cast<uint8_t>(4 + rng() % 9);
    std::vector<WeightedEdge> records;
    const auto add = [&](uint8_t a, uint8_t b, double w) {
      // The edge number is the record's position plus one. The checks after the solve rely on this
      // to find the record again as records[k - 1].
      records.push_back(record(static_cast<uint8_t>(records.size() + 1), a, b, w));
    };
    std::vector<uint8_t> order(n);
    std::iota(order.begin(), order.end(), 1);
    std::shuffle(order.begin(), order.end(), rng);
    if (round % 3 == 0) {
      // Each length that fits is planted about half the time. The nodes are reshuffled for each
      // cycle, so cycles can overlap and share edges.
      for (const uint8_t length : {3, 5, 7}) {
        if (length > n || rng() % 2 == 0) continue;
        std::shuffle(order.begin(), order.end(), rng);
        const double equal = pick();
        for (uint8_t p = 0; p < length; ++p) {
          // The modulo joins the last node back to the first. About half of the edges take the
          // cycle's common weight, which creates many ties.
          add(order[p], order[(p + 1) % length], rng() % 2 ? equal : pick());
        }
      }
      const size_t extra = rng() % (2 * n);
      for (size_t k = 0; k < extra; ++k) {
        const auto a = static_cast<uint8_t>(1 + rng() % n);
        add(a, rng() % 10 == 0 ? a : static_cast<uint8_t>(1 + rng() % n), pick());
      }
    } else {
      // Light rounds use cycle edges of 8 to 14 and links of 1 to 15; the others use 20 to 46 and
      // 1 to 45. The ranges overlap, so a link can sometimes outweigh a cycle edge.
      const bool light = round % 3 == 1;
      // Cuts the shuffled nodes into consecutive runs of 3 or 5, so these cycles share no nodes.
      // With 8 nodes, a run of 3 can be followed by one of 5; one or two nodes left at the end get
      // no cycle.
      for (size_t at = 0; at + 3 <= n;) {
        const size_t length = rng() % 2 && at + 5 <= n ? 5 : 3;
        const double base = light ? 8 + upto(5) : 20 + upto(20);
        for (size_t p = 0; p < length; ++p) {
          add(order[at + p], order[at + (p + 1) % length], base + upto(light ? 3 : 8));
        }
        at += length;
      }
      const size_t links = n + rng() % (2 * n);
      for (size_t k = 0; k < links; ++k) {
        const auto a = static_cast<uint8_t>(1 + rng() % n);
        const auto b = static_cast<uint8_t>(1 + rng() % n);
        if (a != b) add(a, b, 1 + upto(light ? 15 : 45));
      }
    }
    const AlgorithmExecutionContext context;
    const auto matched = max_weight_matching(undirected_projection(n, records), context);
    ASSERT_TRUE(matched) << round << ": " << matched.error().fmt();
    std::vector<bool> used(n + 1, false);
    double total = 0.0;
    for (const auto& e : *matched) {
      const uint8_t k = e.edge_uuid[15];
      // Has to stop the test here, because k is used as an index on the next line.
      ASSERT_TRUE(k >= 1 && k <= records.size()) << round;
      const auto& r = records[k - 1];
      const bool same = (e.lo == r.lo && e.hi == r.hi) || (e.lo == r.hi && e.hi == r.lo);
      // Checks that the returned edge is one of the input records, listed from either end, with
      // its weight unchanged. The unary plus prints the uint8_t as a number instead of a
      // character.
      EXPECT_TRUE(same && e.weight == r.weight && e.lo != e.hi) << round << " edge " << +k;
      for (const auto& end : {e.lo, e.hi}) {
        EXPECT_FALSE(used[end[15]]) << round << " node " << +end[15] << " matched twice";
        used[end[15]] = true;
      }
      total += e.weight;
    }
    const auto [weight, edges] = exhaustive_best(n, records);
    // The exhaustive search yields a weight and a count but no edges, so any matching that reaches
    // both is accepted.
    EXPECT_EQ(total, weight) << round;
    EXPECT_EQ(matched->size(), edges) << round;
  }
}

TEST(MatchingCertificateTest, RejectsInfeasibleDuals) {
  // A state whose duals were never raised cannot certify a matching of a positive edge.
  const std::vector<MatchingEdge> edges = {{0, 0, 1, 1.0}};
  // Initialised without edges, so the duals take no account of the weight 1.0 that the certificate
  // is then checked against.
  auto state = MatchingState::initialize(2, {});
  ASSERT_TRUE(state);
  const auto verdict = state->verify_certificate(edges);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().message(), "matching dual certificate is infeasible");
  auto solved = MatchingState::initialize(2, edges);
  ASSERT_TRUE(solved);
  const AlgorithmExecutionContext context;
  ASSERT_TRUE(solved->solve(edges, context));
  // Solving updates the state in place, so the check that failed above now passes for the same
  // edge on a state that was initialised with it and solved.
  EXPECT_TRUE(solved->verify_certificate(edges));
}

TEST(MatchingCertificateTest, UnsolvedStatesFailInCheckOrder) {
  struct Case {
    std::string name;
    std::vector<MatchingEdge> initial;  // sets the duals
    std::vector<MatchingEdge> checked;
    std::string message;
  };
  // The cases show the order of the checks. An infinite weight is reported as not finite rather
  // than as infeasible, so finiteness is tested first. In the second case the duals were set from
  // the same edge and cover it, so the check gets past feasibility and stops at the exposed
  // vertices, whose duals are still above zero.
  const std::vector<Case> cases = {
      {"duals too low for an edge", {}, {{0, 0, 1, 1.0}}, "matching dual certificate is infeasible"},
      {"tight edge left unmatched, both ends exposed with their dual", {{0, 0, 1, 1.0}},
       {{0, 0, 1, 1.0}}, "exposed vertices must have zero dual"},
      {"a weight that is not finite", {}, {{0, 0, 1, std::numeric_limits<double>::infinity()}},
       "optimality certificate weights must be finite"},
  };
  for (const auto& c : cases) {
    const auto state = MatchingState::initialize(2, c.initial);
    ASSERT_TRUE(state) << c.name;
    const auto verdict = state->verify_certificate(c.checked);
    ASSERT_FALSE(verdict) << c.name;
    EXPECT_EQ(verdict.error().message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace kw::algorithms::matching_test
