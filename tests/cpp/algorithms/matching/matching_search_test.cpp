#include <gtest/gtest.h>

#include <random>

#include "algorithms/matching/matching_search.h"
#include "algorithms/matching/matching_search_operations.h"
#include "algorithms/structure/spanning_forest_graph.h"

namespace kw::algorithms::matching_search_test {
namespace {

using Kind = MatchingAction::Kind;

UuidBytes node(uint32_t n) {
  UuidBytes u{};
  u[0] = 0x10;
  u[14] = static_cast<uint8_t>(n >> 8);
  u[15] = static_cast<uint8_t>(n);
  return u;
}

UuidBytes rel(uint32_t k) {
  UuidBytes u{};
  u[0] = 0x20;
  u[14] = static_cast<uint8_t>(k >> 8);
  u[15] = static_cast<uint8_t>(k);
  return u;
}

struct Edge {
  uint32_t a;
  uint32_t b;
  double w;
};

// Nodes 1..n; edge k + 1 is the k-th entry.
AlgoResult<std::vector<WeightedEdge>> solve(uint32_t n, const std::vector<Edge>& edges,
                                            const AlgorithmExecutionContext& context) {
  std::vector<UuidBytes> nodes;
  for (uint32_t i = 1; i <= n; ++i) nodes.push_back(node(i));
  std::vector<WeightedEdge> records;
  for (size_t k = 0; k < edges.size(); ++k) {
    records.push_back({rel(static_cast<uint32_t>(k + 1)), node(edges[k].a), node(edges[k].b),
                       edges[k].w});
  }
  uint64_t work = 0;
  KW_ASSIGN_OR_RETURN(const auto graph,
                      build_weighted_undirected_graph(nodes, records, context, work));
  return solve_weighted_matching(graph, context);
}

std::vector<uint32_t> matched_ids(const std::vector<WeightedEdge>& edges) {
  std::vector<uint32_t> out;
  for (const auto& e : edges) out.push_back(e.edge_uuid[14] * 256u + e.edge_uuid[15]);
  std::sort(out.begin(), out.end());
  return out;
}

// Graphs whose searches leave an outer blossom from a vertex that joined it as an inner
// vertex, and send augmenting paths through blossoms that keep a positive dual: the way to the
// root then runs around the blossom, and the blossom's base moves to where the path entered.
TEST(MatchingSearchTest, PathsThroughBlossoms) {
  struct Case {
    std::string name;
    uint32_t n;
    std::vector<Edge> edges;
    std::vector<uint32_t> matched;
  };
  const std::vector<Case> cases = {
      {"leaves a blossom from a former inner vertex", 5,
       {{4, 5, 2}, {5, 1, 6}, {2, 1, 6}, {4, 3, 1}, {2, 5, 4}, {3, 5, 3}}, {3, 6}},
      {"seven nodes, fifteen edges", 7,
       {{3, 5, 6}, {6, 4, 6}, {4, 7, 5}, {6, 7, 6}, {1, 3, 5}, {5, 4, 2}, {7, 1, 6}, {3, 2, 4},
        {6, 4, 3}, {2, 1, 3}, {5, 6, 7}, {1, 6, 3}, {3, 1, 5}, {5, 2, 5}, {7, 3, 2}},
       {1, 2, 7}},
  };
  for (const auto& c : cases) {
    const AlgorithmExecutionContext context;
    const auto matched = solve(c.n, c.edges, context);
    ASSERT_TRUE(matched) << c.name << ": " << matched.error().fmt();
    EXPECT_EQ(matched_ids(*matched), c.matched) << c.name;
  }
}

// Larger graphs full of ties: every run must pass its own certificate, and the answer may not
// depend on the order of nodes and records.
TEST(MatchingSearchTest, LargerRandomGraphsCertifyAndAgree) {
  std::mt19937_64 rng(20261218);
  const double pool[] = {-1.0, 0.0, 0x1p-1074, 0.5, 1.0, 1.0, 1.0, 2.0, 2.0, 3.0, 0.1, 0.2, 5.0};
  for (int round = 0; round < 60; ++round) {
    const auto n = static_cast<uint32_t>(20 + rng() % 40);
    const size_t m = n + rng() % (4 * n);
    std::vector<UuidBytes> nodes;
    for (uint32_t i = 1; i <= n; ++i) nodes.push_back(node(i));
    std::vector<WeightedEdge> records;
    for (size_t k = 0; k < m; ++k) {
      const auto a = static_cast<uint32_t>(1 + rng() % n);
      const auto b = static_cast<uint32_t>(1 + rng() % n);
      const double w = round % 2 == 0 ? pool[rng() % std::size(pool)]
                                      : static_cast<double>(1 + rng() % 9);
      records.push_back({rel(static_cast<uint32_t>(k + 1)), node(a), node(b), w});
    }
    AlgorithmLimits limits;
    limits.max_iterations = 1'000'000;
    const AlgorithmExecutionContext context(limits);
    uint64_t work = 0;
    const auto graph = build_weighted_undirected_graph(nodes, records, context, work);
    ASSERT_TRUE(graph) << round;
    const auto first = solve_weighted_matching(*graph, context);
    ASSERT_TRUE(first) << round << ": " << first.error().fmt();
    std::shuffle(nodes.begin(), nodes.end(), rng);
    std::shuffle(records.begin(), records.end(), rng);
    const auto regraph = build_weighted_undirected_graph(nodes, records, context, work);
    ASSERT_TRUE(regraph) << round;
    const auto second = solve_weighted_matching(*regraph, context);
    ASSERT_TRUE(second) << round << ": " << second.error().fmt();
    EXPECT_EQ(matched_ids(*first), matched_ids(*second)) << round;
  }
}

// The passes, edge visits and traced steps a run charges against the iteration limit.
TEST(MatchingSearchTest, IterationCharges) {
  struct Case {
    std::string name;
    uint64_t n;
    std::vector<MatchingEdge> edges;
    uint64_t iterations;
  };
  const std::vector<Case> cases = {
      // No action, a zero dual step prunes every root, and the second pass finds no outer item.
      {"no edges", 3, {}, 2},
      // The first pass augments (one traced step at each end), the second finds nothing to do.
      {"one positive edge", 2, {{0, 0, 1, 1.0}}, 4},
      // The negative edge is never tight: one dual step of zero, pruning, and the end.
      {"one negative edge", 2, {{0, 0, 1, -1.0}}, 2},
  };
  for (const auto& c : cases) {
    auto state = MatchingState::initialize(c.n, c.edges);
    ASSERT_TRUE(state) << c.name;
    const AlgorithmExecutionContext context;
    const auto matched = state->solve(c.edges, context);
    ASSERT_TRUE(matched) << c.name << ": " << matched.error().fmt();
    EXPECT_EQ(context.iterations_used(), c.iterations) << c.name;
  }
  // A run that needs more than the limit stops at the limit plus one.
  const std::vector<MatchingEdge> path = {{0, 0, 1, 1.0}, {1, 1, 2, 3.0}, {2, 2, 3, 1.0}};
  auto state = MatchingState::initialize(4, path);
  ASSERT_TRUE(state);
  AlgorithmLimits limits;
  limits.max_iterations = 3;
  const AlgorithmExecutionContext context(limits);
  const auto before = state->vertices().size();
  const auto result = state->solve(path, context);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), AlgorithmError::Kind::kIterationLimitExceeded);
  EXPECT_EQ(result.error().observed(), 4u);
  // The failed run left the state as initialised: every vertex still an outer root.
  ASSERT_EQ(state->vertices().size(), before);
  for (uint64_t v = 0; v < before; ++v) EXPECT_EQ(state->vertices()[v].root, v);
}

// The primal steps refuse what the alternating structure does not allow, in their own words.
TEST(MatchingSearchTest, PrimalStepFailures) {
  // 0–1 matched by the first augmentation; 2 and 3 exposed; 0–2, 1–2 and 2–3 around them.
  const std::vector<MatchingEdge> edges = {
      {0, 0, 1, 5.0}, {1, 0, 2, 1.0}, {2, 1, 2, 1.0}, {3, 2, 3, 1.0}};
  struct Case {
    std::string name;
    bool matched_first;  // augment over edge 0 before the step
    std::optional<MatchingAction> grow_first;
    MatchingAction action;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"grow into a labelled item", false, std::nullopt, {Kind::kGrow, 0, 1, 0},
       "alternating child must be unlabeled"},
      {"shrink across two trees", false, std::nullopt, {Kind::kShrink, 0, 1, 0},
       "blossom endpoints require one shared root"},
      {"augment from a matched vertex", true, std::nullopt, {Kind::kAugment, 0, 2, 1},
       "alternating path endpoint must be outer"},
      {"grow into an exposed item", true, std::nullopt, {Kind::kGrow, 2, 3, 3},
       "alternating child must be unlabeled"},
      {"augment inside one tree", true, MatchingAction{Kind::kGrow, 2, 0, 1},
       {Kind::kAugment, 2, 1, 2}, "augmentation endpoints require distinct roots"},
      {"grow from an inner item", true, MatchingAction{Kind::kGrow, 2, 0, 1},
       {Kind::kGrow, 0, 3, 3}, "alternating parent must be outer"},
  };
  for (const auto& c : cases) {
    auto state = MatchingState::initialize(4, edges);
    ASSERT_TRUE(state) << c.name;
    const AlgorithmExecutionContext context;
    MatchingSearch search(*state, edges, context);
    ASSERT_TRUE(search.prepare()) << c.name;
    if (c.matched_first) {
      ASSERT_TRUE(search.augment({Kind::kAugment, 0, 1, 0})) << c.name;
    }
    if (c.grow_first) {
      ASSERT_TRUE(search.grow(*c.grow_first)) << c.name;
    }
    const AlgoStatus status = c.action.kind == Kind::kGrow     ? search.grow(c.action)
                              : c.action.kind == Kind::kShrink ? search.shrink(c.action)
                                                               : search.augment(c.action);
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().message(), c.message) << c.name;
  }
}

// Growing into a matched pair, then closing the odd cycle: the triangle becomes an outer
// blossom based at the root, and the path to a vertex inside runs along the blossom.
TEST(MatchingSearchTest, GrowShrinkAndTrace) {
  const std::vector<MatchingEdge> edges = {{0, 0, 1, 5.0}, {1, 0, 2, 1.0}, {2, 1, 2, 1.0}};
  auto state = MatchingState::initialize(3, edges);
  ASSERT_TRUE(state);
  const AlgorithmExecutionContext context;
  MatchingSearch search(*state, edges, context);
  ASSERT_TRUE(search.prepare());
  ASSERT_TRUE(search.augment({Kind::kAugment, 0, 1, 0}));
  ASSERT_TRUE(search.grow({Kind::kGrow, 2, 0, 1}));
  EXPECT_EQ(state->vertices()[0].label, VertexLabel::kInner);
  EXPECT_EQ(state->vertices()[1].label, VertexLabel::kOuter);
  EXPECT_EQ(state->vertices()[1].parent, (MatchingLink{0, 0}));
  const auto traced = search.trace_alternating_path(1);
  ASSERT_TRUE(traced);
  EXPECT_EQ(traced->vertices, (std::vector<uint64_t>{2, 0, 1}));
  EXPECT_EQ(traced->edges, (std::vector<uint64_t>{1, 0}));
  ASSERT_TRUE(search.shrink({Kind::kShrink, 1, 2, 2}));
  ASSERT_EQ(state->forest().blossoms().size(), 1u);
  EXPECT_EQ(state->forest().blossoms()[0].base, 2u);
  // Vertex 0 joined as inner; from inside the blossom its way to the root goes around.
  const auto around = search.trace_alternating_path(0);
  ASSERT_TRUE(around) << around.error().fmt();
  EXPECT_EQ(around->vertices, (std::vector<uint64_t>{2, 1, 0}));
  EXPECT_EQ(around->edges, (std::vector<uint64_t>{2, 0}));
}

}  // namespace
}  // namespace kw::algorithms::matching_search_test

namespace kw::algorithms::matching_search_test {
namespace {

// The base moves to another leaf: the children turn so that the one holding it comes first,
// the cycle edges turn with them, and so does the leaf cycle.
TEST(BlossomForestRebaseTest, TurnsChildrenAndLeafCycle) {
  using U = std::vector<uint64_t>;
  const auto vertex = [](uint64_t v) { return ForestNode{ForestNode::Kind::kVertex, v}; };
  const auto blossom = [](uint64_t b) { return ForestNode{ForestNode::Kind::kBlossom, b}; };
  BlossomForest forest(5);
  ASSERT_TRUE(forest.contract(0, U{0, 1, 2}, U{10, 11, 12}));
  ASSERT_TRUE(forest.rebase(0, 1));
  const Blossom& triangle = forest.blossoms()[0];
  EXPECT_EQ(triangle.base, 1u);
  EXPECT_EQ(triangle.children, (std::vector<ForestNode>{vertex(1), vertex(2), vertex(0)}));
  EXPECT_EQ(triangle.cycle_edges, (U{11, 12, 10}));
  ASSERT_TRUE(triangle.leaf_cycle);
  EXPECT_EQ(triangle.leaf_cycle->vertices, (U{1, 2, 0}));
  EXPECT_EQ(triangle.leaf_cycle->edges, (U{11, 12, 10}));
  EXPECT_TRUE(forest.validate());

  // Around the triangle: the new base lies inside the nested child, which comes first.
  ASSERT_TRUE(forest.contract(3, U{3, 4, 1}, U{13, 14, 15}));
  ASSERT_TRUE(forest.rebase(1, 2));
  const Blossom& outer = forest.blossoms()[1];
  EXPECT_EQ(outer.base, 2u);
  EXPECT_EQ(outer.children.front(), blossom(0));
  EXPECT_FALSE(outer.leaf_cycle);  // the stored cycle never passed vertex 2
  EXPECT_TRUE(forest.validate());

  struct Case {
    std::string name;
    uint64_t blossom;
    uint64_t base;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no such blossom", 7, 0, "blossom index is out of bounds"},
      {"no such vertex", 1, 9, "blossom vertex index is out of bounds"},
      {"a leaf of another item", 0, 3, "blossom leaf is absent from its stored hierarchy"},
  };
  for (const auto& c : cases) {
    const auto status = forest.rebase(c.blossom, c.base);
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace kw::algorithms::matching_search_test

namespace kw::algorithms::matching_search_test {
namespace {

TEST(MatchingSearchOperationsTest, ReadsOfRecordsAndCycles) {
  using U = std::vector<uint64_t>;
  const auto dual = [](double w) {
    return MatchingObjective(DyadicNumber::from_f64(w), DyadicNumber(), {});
  };
  std::vector<MatchingVertex> vertices(5);
  const double duals[] = {4.0, 1.0, 3.0, 1.0, 0.5};
  for (size_t v = 0; v < 5; ++v) vertices[v].dual = dual(duals[v]);
  const std::vector<VertexLabel> labels = {VertexLabel::kOuter, VertexLabel::kOuter,
                                           VertexLabel::kInner, VertexLabel::kOuter,
                                           VertexLabel::kUnlabeled};
  for (size_t v = 0; v < 5; ++v) vertices[v].label = labels[v];
  vertices[0].mate = MatchingLink{2, 7};
  vertices[2].mate = MatchingLink{0, 7};
  vertices[1].mate = MatchingLink{4, 8};
  vertices[4].mate = MatchingLink{1, 8};

  // The smallest outer dual: vertex 4 is smaller but not outer; of the equal 1.0s the earlier.
  const auto earlier = dual(2.0);
  EXPECT_EQ(&min_outer_vertex_dual(labels, vertices, 0, 5, earlier), &vertices[1].dual);
  EXPECT_EQ(&min_outer_vertex_dual(labels, vertices, 2, 3, earlier), &earlier);

  EXPECT_EQ(gather_labels(vertices, U{4, 0, 2}),
            (std::vector<VertexLabel>{VertexLabel::kUnlabeled, VertexLabel::kOuter,
                                      VertexLabel::kInner}));
  EXPECT_EQ(gather_at(U{3, 0}, U{10, 11, 12, 13}), (U{13, 10}));

  struct Walk {
    U positions;
    int direction;
    U expected;
  };
  const U cycle_edges = {20, 21, 22, 23, 24};
  const std::vector<Walk> walks = {
      {{2, 3, 4}, 1, {22, 23}}, {{4, 3, 2}, -1, {23, 22}}, {{0}, 1, {}}, {{}, -1, {}}};
  for (const auto& w : walks) {
    EXPECT_EQ(cycle_walk_edges(w.positions, w.direction, cycle_edges), w.expected);
  }

  // Vertex 0's mate lies in the list, vertex 1's outside it, vertex 3 has none.
  const U list = {0, 1, 2, 3};
  const auto outside = external_mates(vertices, list, list);
  ASSERT_EQ(outside.size(), 1u);
  EXPECT_EQ(outside[0].inner, 1u);
  EXPECT_EQ(outside[0].mate, 4u);
  EXPECT_EQ(outside[0].edge, 8u);
}

}  // namespace
}  // namespace kw::algorithms::matching_search_test
