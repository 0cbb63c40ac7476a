/*
 * Checks maximum flow, minimum cut, minimum-cost flow, two Steiner tree searches, Gomory-Hu
 * forests and the projection that feeds them edges. Most tests are tables of small graphs whose
 * nodes and edges are small integers turned into UUIDs, and the expected rows rely on ascending
 * integers giving ascending UUIDs. Results are compared exactly, including the tie-breaks, the
 * order in which bad input is reported and the work charged to the execution context. The last
 * part runs the flow routine against a plain reference search on random graphs, then checks
 * caller-supplied endpoint positions and the edge projection.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "algorithms/paths/flow_min_cost.h"
#include "algorithms/paths/flow_max_flow.h"
#include "algorithms/paths/flow_min_cut.h"
#include "algorithms/paths/flow_projection.h"
#include "algorithms/paths/gomory_hu_tree.h"
#include "algorithms/paths/steiner_minimum.h"
#include "algorithms/paths/steiner_prize.h"
#include "paths_test_graph.h"

namespace kw::algorithms::flow_cut_test {
namespace {

using testing::edge_id_uuid;
using testing::node_id_uuid;

// Selects ids 0 to n-1, so a table names a node outside the selection simply by using an id of n
// or more.
std::vector<UuidBytes> nodes_upto(uint64_t n) {
  std::vector<UuidBytes> out;
  for (uint64_t i = 0; i < n; ++i) out.push_back(node_id_uuid(i));
  return out;
}

FlowEdge arc(uint64_t id, uint64_t from, uint64_t to, double capacity) {
  return {edge_id_uuid(id), node_id_uuid(from), node_id_uuid(to), capacity};
}

TEST(MaxFlowTest, ValuesAndEdgeFlows) {
  struct Case {
    std::string label;
    uint64_t n;
    std::vector<FlowEdge> edges;
    uint64_t source;
    uint64_t sink;
    bool directed;
    double total;
    std::vector<double> flows;  // by ascending edge UUID
  };
  // A positive flow runs from the stored source to the stored target. In the last case the
  // shortest paths 0-1-3 and 0-2-3 each carry 1, which gives the total of 2 and leaves edge 3 at
  // 0.
  const std::vector<Case> cases = {
      {"unreachable sink lists every edge", 3, {arc(1, 0, 1, 2.0), arc(2, 2, 1, 1.0)}, 0, 2, true,
       0.0, {0.0, 0.0}},
      {"self-loop and zero capacity", 2, {arc(1, 0, 0, 5.0), arc(2, 0, 1, 0.0), arc(3, 0, 1, -0.0),
                                          arc(4, 0, 1, 1.5)}, 0, 1, true, 1.5, {0.0, 0.0, 0.0, 1.5}},
      {"parallel edges each carry", 2, {arc(1, 0, 1, 1.0), arc(2, 0, 1, 2.0)}, 0, 1, true, 3.0,
       {1.0, 2.0}},
      // Edge 2 joins nodes 0 and 1 with node 0 as its source; 3 units run from 1 to 0.
      {"undirected against the edge", 3, {arc(1, 2, 1, 3.0), arc(2, 0, 1, 5.0)}, 2, 0, false, 3.0,
       {3.0, -3.0}},
      {"reverse arc cancels", 4, {arc(1, 0, 1, 1.0), arc(2, 0, 2, 1.0), arc(3, 1, 2, 1.0),
                                  arc(4, 1, 3, 1.0), arc(5, 2, 3, 1.0)}, 0, 3, true, 2.0,
       {1.0, 1.0, 0.0, 1.0, 1.0}},
  };
  for (const auto& c : cases) {
    const AlgorithmExecutionContext context;
    const auto result = maximum_flow(nodes_upto(c.n), c.edges, node_id_uuid(c.source),
                                     node_id_uuid(c.sink), c.directed, context);
    ASSERT_TRUE(result) << c.label << ": " << result.error().fmt();
    EXPECT_EQ(result->total_flow, c.total) << c.label;
    std::vector<double> flows;
    for (const auto& e : result->edges) flows.push_back(e.flow);
    // Double comparison treats 0.0 and -0.0 as equal, so this does not pin the sign of a zero
    // flow.
    EXPECT_EQ(flows, c.flows) << c.label;
  }
}

TEST(MaxFlowTest, Refusals) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string label;
    std::vector<UuidBytes> nodes;
    std::vector<FlowEdge> edges;
    uint64_t source;
    uint64_t sink;
    std::string message;
  };
  // Several cases break more than one rule, which fixes the order of the checks. With no nodes at
  // all, equal endpoints are still reported first; with node 0 listed twice and sink 1 absent, the
  // repeated node is reported before the missing sink.
  const std::vector<Case> cases = {
      {"same endpoints before anything", {}, {}, 1, 1, "maximum flow requires distinct endpoints"},
      {"empty node list", {}, {}, 0, 1, "maximum-flow source is outside node selection"},
      {"duplicate nodes", {node_id_uuid(0), node_id_uuid(0)}, {}, 0, 1,
       "maximum-flow node UUIDs must be unique"},
      {"sink missing", nodes_upto(2), {}, 0, 5, "maximum-flow target is outside node selection"},
      {"negative capacity", nodes_upto(2), {arc(1, 0, 1, -1.0)}, 0, 1,
       "maximum flow requires finite nonnegative capacities"},
      // The bad capacity on the second edge is reported before the repeated UUID.
      {"capacity before duplicates", nodes_upto(2), {arc(1, 0, 1, 1.0), arc(1, 0, 1, nan)}, 0, 1,
       "maximum flow requires finite nonnegative capacities"},
      {"duplicate edge", nodes_upto(2), {arc(1, 0, 1, 1.0), arc(1, 1, 0, 1.0)}, 0, 1,
       "maximum-flow edge UUIDs must be unique"},
      {"endpoint outside", nodes_upto(2), {arc(1, 0, 7, 1.0)}, 0, 1,
       "maximum-flow edge endpoint is outside node selection"},
  };
  for (const auto& c : cases) {
    const AlgorithmExecutionContext context;
    const auto result = maximum_flow(c.nodes, c.edges, node_id_uuid(c.source), node_id_uuid(c.sink),
                                     true, context);
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error().message(), c.message) << c.label;
  }
}

TEST(MaxFlowTest, OneBudgetUnitPerAugmentingPath) {
  // Each parallel unit edge is an augmenting path of its own, and a run is charged one unit more
  // than its number of paths. So 9,999 edges use exactly the 10,000 allowed, while 10,000 edges
  // need 10,001 and are refused.
  for (const uint64_t paths : {9'999u, 10'000u}) {
    std::vector<FlowEdge> edges;
    for (uint64_t k = 1; k <= paths; ++k) edges.push_back(arc(k, 0, 1, 1.0));
    const AlgorithmExecutionContext context;
    const auto result = maximum_flow(nodes_upto(2), edges, node_id_uuid(0), node_id_uuid(1), true, context);
    if (paths == 9'999) {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->total_flow, 9'999.0);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().fmt(), "algorithm iteration limit exceeded: observed 10001, limit 10000");
    }
  }
}

TEST(MinCutTest, CanonicalCut) {
  struct Case {
    std::string label;
    uint64_t n;
    std::vector<FlowEdge> edges;
    uint64_t source;
    uint64_t sink;
    bool directed;
    std::vector<uint64_t> partition;
    std::vector<uint64_t> cut_edges;
    double value;
  };
  // Where several cuts have the same value, the expected source side is the one whose sorted UUID
  // list comes first. In the first case {0, 1} sorts before {1}, so the isolated node 0 is
  // included; in the second {0} sorts before {0, 1}, so node 1 stays out and the zero-capacity
  // edge is listed as cut.
  const std::vector<Case> cases = {
      // a=0 < s=1 < b=2 < t=3: a joins the source side, the cut is s->b.
      {"isolated smaller node", 4, {arc(1, 1, 2, 1.0), arc(2, 2, 3, 1.0)}, 1, 3, true, {0, 1}, {1},
       1.0},
      {"no path, zero-capacity edge crosses", 3, {arc(1, 0, 1, 0.0)}, 0, 2, true, {0}, {1}, 0.0},
      // u=0 on the source side, v=1 outside; the undirected edge crosses either way round.
      {"undirected crossing", 3, {arc(1, 0, 1, 2.0), arc(2, 1, 2, 5.0)}, 0, 2, false, {0}, {1}, 2.0},
  };
  for (const auto& c : cases) {
    const AlgorithmExecutionContext context;
    const auto result = minimum_cut(nodes_upto(c.n), c.edges, node_id_uuid(c.source),
                                    node_id_uuid(c.sink), c.directed, context);
    ASSERT_TRUE(result) << c.label << ": " << result.error().fmt();
    std::vector<UuidBytes> partition;
    for (const uint64_t p : c.partition) partition.push_back(node_id_uuid(p));
    // The vectors are compared in order, so the partition has to come out sorted by node UUID and
    // the cut by edge UUID.
    EXPECT_EQ(result->source_partition, partition) << c.label;
    std::vector<UuidBytes> cut;
    for (const auto& e : result->cut_edges) cut.push_back(e.edge_uuid);
    std::vector<UuidBytes> want;
    for (const uint64_t k : c.cut_edges) want.push_back(edge_id_uuid(k));
    EXPECT_EQ(cut, want) << c.label;
    EXPECT_EQ(result->cut_value, c.value) << c.label;
  }
}

TEST(MinCutTest, SumsInDifferentOrdersStillAgree) {
  // a=0 < b=1 < c=2 < s=3 < t=4; the edges into t carry the smallest UUIDs, in reverse: the flow
  // adds 0.1 + 0.2 + 0.3 = 0.6000000000000001 while the cut adds 0.3 + 0.2 + 0.1 = 0.6.
  const std::vector<FlowEdge> edges = {arc(1, 2, 4, 0.3), arc(2, 1, 4, 0.2), arc(3, 0, 4, 0.1),
                                       arc(4, 3, 0, 10.0), arc(5, 3, 1, 10.0), arc(6, 3, 2, 10.0)};
  const AlgorithmExecutionContext context;
  const auto flow = maximum_flow(nodes_upto(5), edges, node_id_uuid(3), node_id_uuid(4), true, context);
  ASSERT_TRUE(flow);
  // The search leaves s by edges 4, 5 and 6, reaching nodes 0, 1 and 2 in that order, so the path
  // carrying 0.1 is added first. These two assertions confirm the premise that the sums differ in
  // their last bits; without that, the cut below would prove nothing about tolerating the
  // difference.
  ASSERT_EQ(flow->total_flow, 0.1 + 0.2 + 0.3);
  ASSERT_NE(flow->total_flow, 0.3 + 0.2 + 0.1);
  const auto cut = minimum_cut(nodes_upto(5), edges, node_id_uuid(3), node_id_uuid(4), true, context);
  ASSERT_TRUE(cut) << cut.error().fmt();
  EXPECT_EQ(cut->cut_value, 0.3 + 0.2 + 0.1);
  EXPECT_EQ(cut->source_partition,
            (std::vector<UuidBytes>{node_id_uuid(0), node_id_uuid(1), node_id_uuid(2), node_id_uuid(3)}));
  EXPECT_EQ(cut->cut_edges.size(), 3u);
}

TEST(MinCutTest, Refusals) {
  struct Case {
    std::string label;
    std::vector<FlowEdge> edges;
    uint64_t source;
    uint64_t sink;
    std::string message;
  };
  // The messages carry minimum-cut wording, so a caller reads about the operation it asked for and
  // not about a maximum flow. In the duplicate case both edges have valid capacities and
  // endpoints, leaving the repeated UUID as the one rule broken.
  const std::vector<Case> cases = {
      {"same endpoints", {}, 1, 1, "minimum cut requires distinct endpoints"},
      {"source missing", {}, 8, 1, "minimum-cut source is outside node selection"},
      {"negative capacity", {arc(1, 0, 1, -2.0)}, 0, 1, "minimum cut requires finite nonnegative capacities"},
      {"endpoint outside", {arc(1, 0, 9, 2.0)}, 0, 1, "minimum-cut edge endpoint is outside node selection"},
      {"duplicate edge", {arc(1, 0, 1, 2.0), arc(1, 0, 2, 2.0)}, 0, 1, "minimum-cut edge UUIDs must be unique"},
  };
  for (const auto& c : cases) {
    const AlgorithmExecutionContext context;
    const auto result = minimum_cut(nodes_upto(3), c.edges, node_id_uuid(c.source), node_id_uuid(c.sink),
                                    true, context);
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error().message(), c.message) << c.label;
  }
}

TEST(MinCostFlowTest, FlowsCostsAndTies) {
  const auto edge = [](uint64_t id, uint64_t a, uint64_t b, double capacity, double cost) {
    return CostFlowEdge{edge_id_uuid(id), node_id_uuid(a), node_id_uuid(b), capacity, cost};
  };
  struct Case {
    std::string label;
    uint64_t n;
    std::vector<CostFlowEdge> edges;
    uint64_t source;
    uint64_t target;
    bool directed;
    double flow;
    double cost;
    // The cost of an edge is its price times the amount carried, whatever the direction: flow -2
    // at price 3 gives the row (-2, 6).
    std::vector<std::pair<double, double>> edge_rows;  // (flow, flow_cost) by edge UUID
    std::string message;
  };
  // In the undirected case the rows cost 6 and 2, which add up to the total of 8. An undirected
  // edge with price -1 is refused by itself, because going over it and back is already a cycle of
  // cost -2. The same-endpoints case uses id 5 in a graph of two nodes, so distinctness is checked
  // before membership.
  const std::vector<Case> cases = {
      {"bottleneck", 3, {edge(1, 0, 1, 10.0, 1.0), edge(2, 1, 2, 5.0, 1.0)}, 0, 2, true, 5.0, 10.0,
       {{5.0, 5.0}, {5.0, 5.0}}, ""},
      // The augmentation takes p (edge 2) first; settling moves every unit to q (edge 3).
      {"ties move to the higher edge", 3,
       {edge(1, 0, 1, 5.0, 0.0), edge(2, 1, 2, 5.0, 1.0), edge(3, 1, 2, 5.0, 1.0)}, 0, 2, true, 5.0,
       5.0, {{5.0, 0.0}, {0.0, 0.0}, {5.0, 5.0}}, ""},
      {"no path, loops and zero capacity", 3,
       {edge(1, 0, 0, 4.0, 1.0), edge(2, 0, 1, 0.0, 1.0), edge(3, 2, 0, 1.0, 1.0)}, 0, 2, true, 0.0,
       0.0, {{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}}, ""},
      // Edge 1 is stored 0-1; two units run from 1 to 0.
      {"undirected against the stored orientation", 3,
       {edge(1, 0, 1, 2.0, 3.0), edge(2, 1, 2, 2.0, 1.0)}, 2, 0, false, 2.0, 8.0,
       {{-2.0, 6.0}, {-2.0, 2.0}}, ""},
      {"negative cycle", 3, {edge(1, 0, 1, 1.0, -1.0), edge(2, 1, 0, 1.0, -1.0), edge(3, 1, 2, 1.0, 1.0)},
       0, 2, true, 0.0, 0.0, {},
       "minimum-cost maximum flow is undefined because a reachable negative-cost residual cycle exists"},
      {"undirected negative edge", 2, {edge(1, 0, 1, 1.0, -1.0)}, 0, 1, false, 0.0, 0.0, {},
       "minimum-cost maximum flow is undefined because a reachable negative-cost residual cycle exists"},
      {"same endpoints", 2, {}, 5, 5, true, 0.0, 0.0, {},
       "minimum-cost maximum flow requires distinct endpoints"},
      {"infinite cost", 2, {edge(1, 0, 1, 1.0, std::numeric_limits<double>::infinity())}, 0, 1, true,
       0.0, 0.0, {}, "minimum-cost maximum flow requires finite costs"},
  };
  for (const auto& c : cases) {
    const AlgorithmExecutionContext context;
    const auto result = minimum_cost_maximum_flow(nodes_upto(c.n), c.edges, node_id_uuid(c.source),
                                                  node_id_uuid(c.target), c.directed, context);
    // For a refused case the flow, cost and row columns are fillers and are not compared.
    if (!c.message.empty()) {
      ASSERT_FALSE(result) << c.label;
      EXPECT_EQ(result.error().message(), c.message) << c.label;
      continue;
    }
    ASSERT_TRUE(result) << c.label << ": " << result.error().fmt();
    EXPECT_EQ(result->total_flow, c.flow) << c.label;
    EXPECT_EQ(result->total_cost, c.cost) << c.label;
    std::vector<std::pair<double, double>> rows;
    for (const auto& r : result->edge_flows) {
      rows.emplace_back(r.flow, r.flow_cost);
      // The row comparison below cannot tell -0.0 from 0.0, so a negative zero, which negating an
      // idle edge's flow would produce, is ruled out here.
      EXPECT_FALSE(std::signbit(r.flow) && r.flow == 0.0) << c.label;
    }
    EXPECT_EQ(rows, c.edge_rows) << c.label;
  }
}

TEST(MinSteinerTest, TreesAndRefusals) {
  struct Case {
    std::string label;
    uint64_t n;
    std::vector<FlowEdge> edges;
    std::vector<uint64_t> terminals;
    std::vector<uint64_t> tree;  // edge ids
    std::string message;
  };
  // The order of preference is lower cost, then fewer edges, then the smaller list of edge UUIDs.
  // In the star case the three spokes cost 3, while using the direct edge 0-1 for the same
  // terminals costs 3 + 1 + 1 = 5.
  const std::vector<Case> cases = {
      {"path through a Steiner node", 3, {arc(1, 0, 1, 1.0), arc(2, 1, 2, 1.0)}, {0, 2}, {1, 2}, ""},
      // Equal cost: fewer edges wins.
      {"fewer edges", 3, {arc(1, 0, 1, 1.0), arc(2, 1, 2, 1.0), arc(3, 0, 2, 2.0)}, {0, 2}, {3}, ""},
      // Equal cost and length: the smaller edge UUID list.
      {"smaller edge list", 4, {arc(1, 0, 2, 1.0), arc(2, 2, 3, 1.0), arc(3, 0, 1, 1.0), arc(4, 1, 3, 1.0)},
       {0, 3}, {1, 2}, ""},
      // A zero-weight spur is never kept.
      {"no idle edges", 3, {arc(1, 0, 1, 1.0), arc(2, 1, 2, 0.0)}, {0, 1}, {1}, ""},
      {"star centre", 4, {arc(1, 0, 3, 1.0), arc(2, 1, 3, 1.0), arc(3, 2, 3, 1.0), arc(4, 0, 1, 3.0)},
       {0, 1, 2}, {1, 2, 3}, ""},
      {"disconnected", 4, {arc(1, 0, 1, 1.0)}, {0, 3}, {},
       "minimum Steiner tree is undefined: mandatory terminals are disconnected"},
      {"one terminal", 2, {arc(1, 0, 1, 1.0)}, {0}, {},
       "minimum Steiner tree requires at least two distinct terminals"},
      {"negative cost", 2, {arc(1, 0, 1, -1.0)}, {0, 1}, {},
       "minimum Steiner tree requires finite nonnegative edge costs"},
      {"repeated edge", 2, {arc(1, 0, 1, 1.0), arc(1, 1, 0, 1.0)}, {0, 1}, {},
       "minimum Steiner stored edge UUIDs must be distinct"},
  };
  for (const auto& c : cases) {
    std::vector<UuidBytes> terminals;
    for (const uint64_t t : c.terminals) terminals.push_back(node_id_uuid(t));
    const AlgorithmExecutionContext context;
    const auto tree = minimum_steiner_tree(nodes_upto(c.n), c.edges, terminals, context);
    if (!c.message.empty()) {
      ASSERT_FALSE(tree) << c.label;
      EXPECT_EQ(tree.error().message(), c.message) << c.label;
      continue;
    }
    ASSERT_TRUE(tree) << c.label << ": " << tree.error().fmt();
    std::vector<UuidBytes> got;
    for (const auto& e : *tree) got.push_back(e.edge_uuid);
    std::vector<UuidBytes> want;
    for (const uint64_t k : c.tree) want.push_back(edge_id_uuid(k));
    // An ordered comparison: the tree's edges have to come back by ascending edge UUID.
    EXPECT_EQ(got, want) << c.label;
  }
  // 4,096 candidates are searched, 4,097 deep on the explicit stack, until the budget ends the
  // exponential search; 4,097 candidates are refused before it starts.
  for (const uint64_t count : {4096u, 4097u}) {
    std::vector<FlowEdge> chain;
    // Edge k joins nodes k-1 and k, so a chain of count edges needs count + 1 nodes. The terminals
    // 0 and 1 are neighbours, yet the remaining edges are candidates too and make the search deep.
    for (uint64_t k = 1; k <= count; ++k) chain.push_back(arc(k, k - 1, k, 1.0));
    const AlgorithmExecutionContext context;
    const auto tree = minimum_steiner_tree(nodes_upto(count + 1), chain,
                                           {node_id_uuid(0), node_id_uuid(1)}, context);
    if (count == 4097) {
      ASSERT_FALSE(tree);
      EXPECT_EQ(tree.error().message(), "minimum Steiner search depth limit exceeded: observed 4097, limit 4096");
    } else {
      ASSERT_FALSE(tree);
      // The kind matters here: both counts fail, and the iteration limit shows that 4,096
      // candidates passed the depth check and the search really ran.
      EXPECT_EQ(tree.error().kind(), AlgorithmError::Kind::kIterationLimitExceeded);
    }
  }
}

TEST(PrizeSteinerTest, ObjectiveAndRefusals) {
  // The value at index i is the prize of node i, so the length of the list is also the node count
  // of the case.
  const auto prizes = [](std::vector<double> values) {
    std::vector<PrizeEntry> out;
    for (size_t i = 0; i < values.size(); ++i) out.push_back({values[i], node_id_uuid(i)});
    return out;
  };
  struct Case {
    std::string label;
    std::vector<double> prize;
    std::vector<FlowEdge> edges;
    std::vector<uint64_t> terminals;
    std::vector<uint64_t> tree;
    std::string message;
  };
  // A node is worth reaching when its prize exceeds the price of the edge: 5 against 1 buys edge
  // 1, while 1 against 1 is a tie that goes to the tree with fewer edges. Terminals are joined
  // even without a prize, as in the parallel-edge case. In the overflow case each prize is finite,
  // but 1.7e308 twice is beyond the largest double.
  const std::vector<Case> cases = {
      {"zero prizes keep the terminal alone", {0.0, 0.0}, {arc(1, 0, 1, 1.0)}, {0}, {}, ""},
      {"worth the edge", {0.0, 5.0}, {arc(1, 0, 1, 1.0)}, {0}, {1}, ""},
      {"equal objective, fewer edges", {0.0, 1.0}, {arc(1, 0, 1, 1.0)}, {0}, {}, ""},
      {"repeated terminal counted once", {0.0, 5.0}, {arc(1, 0, 1, 1.0)}, {0, 0}, {1}, ""},
      {"parallel edges, smaller UUID", {0.0, 0.0}, {arc(1, 0, 1, 1.0), arc(2, 0, 1, 1.0)}, {0, 1}, {1}, ""},
      {"unreachable", {0.0, 0.0}, {}, {0, 1}, {}, "prize Steiner terminals are unreachable"},
      {"negative prize", {0.0, -1.0}, {}, {0}, {}, "prize Steiner prize must be finite and nonnegative"},
      {"objective overflows", {0.0, 1.7e308, 1.7e308}, {}, {0}, {},
       "prize Steiner objective is not finite"},
  };
  for (const auto& c : cases) {
    std::vector<UuidBytes> terminals;
    for (const uint64_t t : c.terminals) terminals.push_back(node_id_uuid(t));
    const AlgorithmExecutionContext context;
    const auto tree = prize_steiner_tree(nodes_upto(c.prize.size()), prizes(c.prize), c.edges, terminals,
                                         false, context);
    if (!c.message.empty()) {
      ASSERT_FALSE(tree) << c.label;
      EXPECT_EQ(tree.error().message(), c.message) << c.label;
      continue;
    }
    ASSERT_TRUE(tree) << c.label << ": " << tree.error().fmt();
    std::vector<UuidBytes> got;
    for (const auto& e : *tree) got.push_back(e.edge_uuid);
    std::vector<UuidBytes> want;
    for (const uint64_t k : c.tree) want.push_back(edge_id_uuid(k));
    EXPECT_EQ(got, want) << c.label;
  }
  // Prizes of every kind a property can hold.
  struct Kind {
    std::string label;
    NumericValue prize;
    std::vector<uint64_t> tree;
    std::string message;
  };
  // The edge costs 2, so a prize of 3 in either integer type buys it. Negative zero counts as zero
  // and not as a negative prize: it is accepted and buys nothing.
  const std::vector<Kind> kinds = {
      {"integer", NumericValue(int64_t{3}), {1}, ""},
      {"unsigned integer", NumericValue(uint64_t{3}), {1}, ""},
      {"negative zero", NumericValue(-0.0), {}, ""},
      {"null", NumericValue(NumericNull{}), {}, "prize Steiner prize is null"},
      {"not numeric", NumericValue(NotNumeric{}), {}, "prize Steiner prize is not numeric"},
      {"negative integer", NumericValue(int64_t{-1}), {},
       "prize Steiner prize must be finite and nonnegative"},
      {"NaN", NumericValue(std::nan("")), {}, "prize Steiner prize must be finite and nonnegative"},
  };
  for (const auto& c : kinds) {
    const std::vector<PrizeEntry> table = {{0.0, node_id_uuid(0)}, {c.prize, node_id_uuid(1)}};
    const AlgorithmExecutionContext context;
    const auto tree = prize_steiner_tree(nodes_upto(2), table, {arc(1, 0, 1, 2.0)},
                                         {node_id_uuid(0)}, false, context);
    if (!c.message.empty()) {
      ASSERT_FALSE(tree) << c.label;
      EXPECT_EQ(tree.error().message(), c.message) << c.label;
      continue;
    }
    ASSERT_TRUE(tree) << c.label << ": " << tree.error().fmt();
    // There is just one edge to choose, so the size alone identifies the tree.
    EXPECT_EQ(tree->size(), c.tree.size()) << c.label;
  }
  // 23 candidates fit the state space, 24 do not.
  for (const uint64_t count : {23u, 24u}) {
    std::vector<FlowEdge> edges;
    for (uint64_t k = 1; k <= count; ++k) edges.push_back(arc(k, 0, 1, 1.0));
    const AlgorithmExecutionContext context;
    const auto tree = prize_steiner_tree(nodes_upto(2), prizes({0.0, 0.0}), edges, {node_id_uuid(0)},
                                         false, context);
    if (count == 23) {
      EXPECT_TRUE(tree) << tree.error().fmt();
    } else {
      ASSERT_FALSE(tree);
      EXPECT_EQ(tree.error().fmt(), "algorithm state-space limit exceeded: observed 16777216, limit 10000000");
    }
  }
  // The prize walk over every node is charged: a tree over many nodes spends the budget.
  std::vector<double> many(60000, 0.0);
  std::vector<FlowEdge> few;
  for (uint64_t k = 1; k <= 12; ++k) few.push_back(arc(k, 0, k, 1.0));
  const AlgorithmExecutionContext context;
  const auto charged = prize_steiner_tree(nodes_upto(many.size()), prizes(many), few, {node_id_uuid(0)},
                                          false, context);
  ASSERT_FALSE(charged);
  EXPECT_EQ(charged.error().kind(), AlgorithmError::Kind::kIterationLimitExceeded);
}

TEST(GomoryHuTest, ForestRows) {
  struct Row {
    uint64_t a;
    uint64_t b;
    double cut;
  };
  struct Case {
    std::string label;
    uint64_t n;
    std::vector<FlowEdge> edges;
    std::vector<Row> rows;
  };
  // A row needs an edge that joins two different nodes: a zero-capacity edge gives a row with cut
  // 0, while separate components and self-loops give none. Rows are ordered by node and not by
  // edge: in the last case edge 1 joins nodes 2 and 3, yet its row comes second.
  const std::vector<Case> cases = {
      {"no nodes", 0, {}, {}},
      {"no edges", 3, {}, {}},
      {"zero capacity still joins", 2, {arc(1, 0, 1, 0.0)}, {{0, 1, 0.0}}},
      {"parallel edges add up", 2, {arc(1, 0, 1, 2.0), arc(2, 0, 1, 3.0)}, {{0, 1, 5.0}}},
      {"path", 3, {arc(1, 0, 1, 3.0), arc(2, 1, 2, 5.0)}, {{0, 1, 3.0}, {1, 2, 5.0}}},
      {"self-loop and two components", 4, {arc(1, 2, 3, 1.0), arc(2, 0, 1, 4.0), arc(3, 0, 0, 9.0)},
       {{0, 1, 4.0}, {2, 3, 1.0}}},
  };
  for (const auto& c : cases) {
    const AlgorithmExecutionContext context;
    const auto rows = gomory_hu_forest(nodes_upto(c.n), c.edges, false, context);
    ASSERT_TRUE(rows) << c.label << ": " << rows.error().fmt();
    ASSERT_EQ(rows->size(), c.rows.size()) << c.label;
    for (size_t i = 0; i < c.rows.size(); ++i) {
      EXPECT_EQ((*rows)[i].source_uuid, node_id_uuid(c.rows[i].a)) << c.label;
      EXPECT_EQ((*rows)[i].target_uuid, node_id_uuid(c.rows[i].b)) << c.label;
      EXPECT_EQ((*rows)[i].cut_value, c.rows[i].cut) << c.label;
    }
  }
  const AlgorithmExecutionContext context;
  // The capacity is negative here as well, so the message shows that direction is checked first.
  // The next call repeats the same edge as undirected and gets the capacity error.
  const auto directed = gomory_hu_forest(nodes_upto(2), {arc(1, 0, 1, -1.0)}, true, context);
  ASSERT_FALSE(directed);
  EXPECT_EQ(directed.error().message(), "Gomory-Hu requires an undirected graph");
  const auto negative = gomory_hu_forest(nodes_upto(2), {arc(1, 0, 1, -1.0)}, false, context);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "Gomory-Hu requires finite nonnegative capacities");
}


TEST(GomoryHuTest, WorkingArraysAreReservedOrRefusedByLabel) {
  const auto empty = reserve_gomory_hu_array<uint64_t>(0, "Gomory-Hu parents");
  ASSERT_TRUE(empty);
  // A count of zero succeeds and reserves nothing.
  EXPECT_EQ(empty->capacity(), 0u);
  const auto exact = reserve_gomory_hu_array<GomoryHuRow>(5, "Gomory-Hu forest rows");
  ASSERT_TRUE(exact);
  // A vector may reserve more than it was asked for, so only the lower bound is fixed. It stays
  // empty, since capacity and not elements was requested.
  EXPECT_GE(exact->capacity(), 5u);
  EXPECT_TRUE(exact->empty());
  struct Case {
    uint64_t count;
    std::string label;
  };
  // With eight-byte elements 2^62 entries would take 2^65 bytes, which does not fit in 64 bits,
  // while 2^56 entries take 2^59 bytes and get as far as the allocator. The standard vector
  // reports the two situations with different exceptions, a length error and a failed allocation;
  // here both have to end in the same error, carrying the caller's label.
  const std::vector<Case> cases = {
      // The byte size overflows.
      {uint64_t{1} << 62, "Gomory-Hu parents"},
      // Past the largest single allocation.
      {std::numeric_limits<uint64_t>::max(), "Gomory-Hu adjacency entries"},
      // Representable, but no allocator grants 2^59 bytes.
      {uint64_t{1} << 56, "Gomory-Hu adjacency degrees"},
  };
  for (const auto& c : cases) {
    const auto refused = reserve_gomory_hu_array<uint64_t>(c.count, c.label);
    ASSERT_FALSE(refused) << c.count;
    EXPECT_EQ(refused.error().kind(), AlgorithmError::Kind::kExecutionFailed);
    EXPECT_EQ(refused.error().message(), c.label + " allocation exceeds available memory");
  }
}

}  // namespace
}  // namespace kw::algorithms::flow_cut_test

namespace kw::algorithms::flow_cut_test {
namespace {

// Edmonds-Karp as written down: one search of the whole residual graph per path, queue order,
// arcs by edge UUID, the first discovery wins. The routine under test skips nodes off every
// shortest path; its paths, flows and budget use must still be these.
struct PlainFlow {
  // Net flow by position in the edge list passed in; negative when it runs from the stored target
  // to the stored source.
  std::vector<double> flows;
  // Added up path by path, so the rounding follows the order in which paths are found and can be
  // compared bit for bit.
  double total = 0.0;
  // Number of augmenting paths, from which the expected budget use is derived.
  uint64_t paths = 0;
};

// Edges have to arrive in ascending UUID order, because the arc lists are filled in the order
// given and nothing here sorts them. The source and sink have to differ: with s equal to t no path
// would ever be found.
PlainFlow plain_edmonds_karp(uint64_t n, const std::vector<FlowEdge>& edges, uint64_t s,
                             uint64_t t, bool directed) {
  struct Arc {
    uint64_t to;
    double cap;
    // Index of the opposite arc inside the list of node "to"; pushing flow along one arc gives the
    // same amount of capacity to the other.
    size_t partner;
    size_t edge;
    // +1 or -1, the sign with which flow over this arc counts towards its edge.
    double direction;
  };
  std::vector<std::vector<Arc>> lists(n);
  // Turns a node UUID back into its number from the last two bytes, high byte first: 300 is stored
  // as 1 and 44, and 1 * 256 + 44 = 300. This works for node numbers up to 65,535, well above the
  // largest case.
  const auto pos = [](const UuidBytes& u) { return uint64_t{u[14]} << 8 | u[15]; };
  const auto add = [&](uint64_t u, uint64_t v, double c, size_t e, double d) {
    // The size of v's list is read before v's arc is added, so it is the index that arc will get.
    // After this push u's arc is the last in its list, hence the size minus 1 below. With u equal
    // to v the indexes would not pair up, which is one reason self-loops are left out.
    lists[u].push_back({v, c, lists[v].size(), e, d});
    // The opposite arc starts without capacity and has the reversed sign, so using it later takes
    // back flow that was recorded earlier.
    lists[v].push_back({u, 0.0, lists[u].size() - 1, e, -d});
  };
  for (size_t e = 0; e < edges.size(); ++e) {
    const uint64_t u = pos(edges[e].source_uuid);
    const uint64_t v = pos(edges[e].target_uuid);
    // A self-loop cannot lie on a shortest path; its flow stays at the 0.0 set below.
    if (u == v) continue;
    add(u, v, edges[e].capacity, e, 1.0);
    // An undirected edge gets a second pair of arcs with its full capacity the other way. The sign
    // -1 makes flow from the stored target to the stored source come out negative.
    if (!directed) add(v, u, edges[e].capacity, e, -1.0);
  }
  PlainFlow out;
  out.flows.assign(edges.size(), 0.0);
  while (true) {
    // For each node, the node it was discovered from and the arc index used; UINT64_MAX marks a
    // node not seen yet. The source never gets a parent, which is why the scan has to exclude it
    // by name.
    std::vector<std::pair<uint64_t, size_t>> parent(n, {UINT64_MAX, 0});
    std::vector<uint64_t> queue = {s};
    bool reached = false;
    for (size_t head = 0; head < queue.size() && !reached; ++head) {
      const uint64_t u = queue[head];
      for (size_t a = 0; a < lists[u].size() && !reached; ++a) {
        const Arc& arc = lists[u][a];
        if (!(arc.cap > 0.0) || arc.to == s || parent[arc.to].first != UINT64_MAX) continue;
        parent[arc.to] = {u, a};
        // The search stops at the first arc into the sink. Both loop conditions test the flag, so
        // no later arc can replace this parent.
        if (arc.to == t) reached = true;
        queue.push_back(arc.to);
      }
    }
    // No path is left, so the flow is maximal. This last search is not counted in paths.
    if (!reached) return out;
    ++out.paths;
    std::vector<std::pair<uint64_t, size_t>> path;
    // Walks from the sink back to the source, so the path is stored in reverse. It holds at least
    // one arc, which guarantees that the infinity below is replaced by a real capacity.
    for (uint64_t v = t; v != s; v = parent[v].first) path.push_back(parent[v]);
    double b = std::numeric_limits<double>::infinity();
    for (const auto& [u, a] : path) b = std::min(b, lists[u][a].cap);
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      Arc& arc = lists[it->first][it->second];
      // The amount equals the smallest capacity on the path, so at least one arc drops to exactly
      // 0.0, even with fractional capacities, and the same path cannot be found again.
      arc.cap -= b;
      lists[arc.to][arc.partner].cap += b;
      out.flows[arc.edge] += arc.direction * b;
    }
    out.total += b;
  }
}

TEST(MaxFlowTest, PathsMatchASearchOfTheWholeResidualGraph) {
  struct Case {
    std::string label;
    uint64_t n;
    uint64_t m;
    bool directed;
    bool fractional;
    uint32_t seed;
    // Edges handed over out of UUID order, so the routine sorts them itself.
    bool shuffled = false;
    // Arcs only from a node to a higher one, mostly to the next few: long shortest paths with
    // many layerings and many nodes that lead nowhere.
    bool forward_chain = false;
  };
  const std::vector<Case> cases = {
      {"directed, integer", 40, 260, true, false, 1},
      {"dense directed, fractional", 30, 400, true, true, 2},
      {"undirected, fractional", 40, 150, false, true, 3},
      {"undirected, integer, many layers", 200, 420, false, false, 4},
      {"directed, long paths", 300, 700, true, true, 5},
      {"directed, shuffled input", 60, 500, true, true, 6, true},
      {"undirected, shuffled input", 50, 300, false, false, 7, true},
      {"directed chain of dead ends", 400, 1600, true, false, 8, false, true},
      {"undirected chain, fractional", 300, 900, false, true, 9, true, true},
  };
  for (const auto& c : cases) {
    // The fixed seed repeats the same graph on each run, so a failing label can be reproduced.
    std::mt19937_64 rng(c.seed);
    std::vector<FlowEdge> edges;
    for (uint64_t k = 1; k <= c.m; ++k) {
      uint64_t u = rng() % c.n;
      uint64_t v = rng() % c.n;
      if (c.forward_chain) {
        u = rng() % (c.n - 1);
        // One step in eight reaches up to 40 nodes ahead, the others at most 3. The start is at
        // most n-2, so the arc always leads to a higher node and is never a self-loop; the end is
        // capped at the last node. With n = 400, a step of 40 from node 390 would land on 430 and
        // is cut to 399.
        v = std::min(c.n - 1, u + 1 + rng() % (rng() % 8 == 0 ? 40 : 3));
      }
      // Sevenths are mostly not exact in binary, so adding them in another order can change the
      // last bits and expose a different choice of paths. The whole capacities run from 0 to 4 and
      // therefore include edges that can carry nothing.
      const double cap = c.fractional ? static_cast<double>(rng() % 1000) / 7.0
                                      : static_cast<double>(rng() % 5);
      edges.push_back(arc(k, u, v, cap));
    }
    const uint64_t s = 0;
    const uint64_t t = c.n - 1;
    // The reference gets the unshuffled list, since it depends on UUID order; only the routine
    // under test is handed the shuffled copy.
    const PlainFlow want = plain_edmonds_karp(c.n, edges, s, t, c.directed);
    std::vector<FlowEdge> given = edges;
    if (c.shuffled) std::shuffle(given.begin(), given.end(), rng);
    const AlgorithmExecutionContext context;
    const auto got = maximum_flow(nodes_upto(c.n), given, node_id_uuid(s), node_id_uuid(t),
                                  c.directed, context);
    ASSERT_TRUE(got) << c.label << ": " << got.error().fmt();
    // Guards the test itself: a graph with only one or two paths would make the comparison nearly
    // empty.
    EXPECT_GT(want.paths, 2u) << c.label;
    // Comparing bits is stricter than comparing values: it also separates 0.0 from -0.0 and needs
    // no tolerance.
    EXPECT_EQ(std::bit_cast<uint64_t>(got->total_flow), std::bit_cast<uint64_t>(want.total))
        << c.label;
    // The budget used reveals the number of augmenting paths, so a routine that reached the same
    // flow by other means would still fail here.
    EXPECT_EQ(context.iterations_used(), 1 + want.paths) << c.label;
    // A second context, because the first already holds the units spent above; the value-only
    // routine has to cost exactly as much as the full one.
    const AlgorithmExecutionContext value_context;
    const auto value = maximum_flow_value(nodes_upto(c.n), given, node_id_uuid(s),
                                          node_id_uuid(t), c.directed, value_context);
    ASSERT_TRUE(value) << c.label;
    EXPECT_EQ(std::bit_cast<uint64_t>(*value), std::bit_cast<uint64_t>(want.total)) << c.label;
    EXPECT_EQ(value_context.iterations_used(), 1 + want.paths) << c.label;
    ASSERT_EQ(got->edges.size(), edges.size()) << c.label;
    for (size_t e = 0; e < edges.size(); ++e) {
      // Indexing by the unshuffled list also checks that results come back in edge UUID order,
      // whatever order the edges were given in.
      EXPECT_EQ(std::bit_cast<uint64_t>(got->edges[e].flow), std::bit_cast<uint64_t>(want.flows[e]))
          << c.label << " edge " << e;
    }
  }
}

// Endpoint positions handed in by the caller are only a shortcut: positions that name other
// UUIDs, or none at all, give the same flow.
TEST(MaxFlowTest, EndpointPositionsAreCheckedAgainstTheirUuids) {
  const std::vector<FlowEdge> edges = {arc(1, 0, 1, 2.0), arc(2, 1, 3, 1.5), arc(3, 0, 2, 1.0),
                                       arc(4, 2, 3, 4.0)};
  // The nodes in an order other than by UUID, so positions and sorted indexes differ.
  const std::vector<UuidBytes> nodes = {node_id_uuid(3), node_id_uuid(1), node_id_uuid(0),
                                        node_id_uuid(2)};
  // Each pair holds indexes into nodes. Edge 1 runs from node 0, at index 2, to node 1, at index
  // 1, which gives {2, 1}.
  const std::vector<FlowEndpoints> right = {{2, 1}, {1, 0}, {2, 3}, {3, 0}};
  // Three pairs point at nodes that do not match the edges, and index 9 lies beyond the four
  // nodes, so positions have to be range-checked before they are compared.
  const std::vector<FlowEndpoints> wrong = {{0, 0}, {3, 2}, {9, 1}, {1, 3}};
  const std::vector<FlowEndpoints> short_list = {{2, 1}};
  // The cast gives the null entry the same type as the others, as the braced list needs one common
  // element type.
  for (const auto* hint : {static_cast<const std::vector<FlowEndpoints>*>(nullptr), &right,
                           &wrong, &short_list}) {
    const AlgorithmExecutionContext context;
    const auto got = maximum_flow(nodes, edges, node_id_uuid(0), node_id_uuid(3), true, context,
                                  hint);
    ASSERT_TRUE(got);
    // Path 0-1-3 carries min(2.0, 1.5) = 1.5 and path 0-2-3 carries min(1.0, 4.0) = 1.0, together
    // 2.5 for every variant of the positions.
    EXPECT_EQ(got->total_flow, 2.5);
    std::vector<double> flows;
    for (const auto& e : got->edges) flows.push_back(e.flow);
    EXPECT_EQ(flows, (std::vector<double>{1.5, 1.5, 1.0, 1.0}));
  }
}

TEST(FlowProjectionTest, EdgesByUuidWithTheirEndpointPositions) {
  using testing::paths_graph;
  struct Case {
    std::string label;
    bool directed;
    std::vector<testing::TestEdge> edges;
    std::vector<FlowEdge> expected;
    std::vector<std::pair<uint64_t, uint64_t>> ends;
  };
  // Edge ids follow the order of the list, starting at 1. The pairs at the end of a case are node
  // positions and have to follow the same orientation as the edge: the undirected edge given as
  // 2-0 comes out as 0-2, in the UUIDs as well as in the positions.
  const std::vector<Case> cases = {
      {"directed", true, {{2, 0, 1.0}, {0, 1, 2.0}, {1, 2, 3.0}},
       {arc(1, 2, 0, 1.0), arc(2, 0, 1, 2.0), arc(3, 1, 2, 3.0)}, {{2, 0}, {0, 1}, {1, 2}}},
      // Listed under both ends, kept once, smaller endpoint UUID first.
      {"undirected", false, {{2, 0, 1.0}, {1, 1, 5.0}, {0, 1, 2.0}},
       {arc(1, 0, 2, 1.0), arc(2, 1, 1, 5.0), arc(3, 0, 1, 2.0)}, {{0, 2}, {1, 1}, {0, 1}}},
  };
  for (const auto& c : cases) {
    const auto projection = paths_graph(3, c.edges, c.directed);
    // Filled by the call in step with the returned edges, so entry i describes edge i.
    std::vector<FlowEndpoints> ends;
    const auto got = build_flow_projection(projection, &ends);
    ASSERT_TRUE(got) << c.label;
    EXPECT_EQ(*got, c.expected) << c.label;
    ASSERT_EQ(ends.size(), c.ends.size()) << c.label;
    for (size_t i = 0; i < ends.size(); ++i) {
      EXPECT_EQ(ends[i].source, c.ends[i].first) << c.label << " " << i;
      EXPECT_EQ(ends[i].target, c.ends[i].second) << c.label << " " << i;
    }
    // The positions are optional; leaving them out must not change the edges.
    const auto plain = build_flow_projection(projection);
    ASSERT_TRUE(plain) << c.label;
    EXPECT_EQ(*plain, *got) << c.label;
  }
}

// A graph past one range of nodes: the edges, filled in from many ranges of nodes, still come
// out once each by edge UUID with their own endpoints and weights.
TEST(FlowProjectionTest, ManyNodeRangesKeepEdgeUuidOrder) {
  using testing::wide_node_uuid;
  constexpr uint64_t kNodes = 20'000;
  std::mt19937_64 rng(11);
  std::vector<testing::TestEdge> edges;
  for (int k = 0; k < 30'000; ++k) {
    // Endpoints are drawn freely, so self-loops and parallel edges may occur and have to survive
    // as separate edges.
    edges.push_back({rng() % kNodes, rng() % kNodes, static_cast<double>(rng() % 50)});
  }
  const auto projection = testing::paths_graph(kNodes, edges, true, wide_node_uuid);
  std::vector<FlowEndpoints> ends;
  const auto got = build_flow_projection(projection, &ends);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), edges.size());
  ASSERT_EQ(ends.size(), edges.size());
  // The edge drawn at index k has id k + 1 and is expected at index k again. Asserting instead of
  // expecting stops at the first mismatch, where a shifted order could otherwise report up to
  // 30,000 failures.
  for (size_t k = 0; k < edges.size(); ++k) {
    const FlowEdge want{testing::edge_id_uuid(k + 1), wide_node_uuid(edges[k].from),
                        wide_node_uuid(edges[k].to), edges[k].weight};
    ASSERT_EQ((*got)[k], want) << k;
    ASSERT_EQ(ends[k].source, edges[k].from) << k;
    ASSERT_EQ(ends[k].target, edges[k].to) << k;
  }
}

}  // namespace
}  // namespace kw::algorithms::flow_cut_test
