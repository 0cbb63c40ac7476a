// Girvan-Newman, fastgreedy, Infomap, spinglass, leading eigenvector and Walktrap on graphs
// whose answers are known.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "algorithms/cluster/cluster_family.h"
#include "algorithms/cluster/cluster_members.h"
#include "algorithms/cluster/cluster_test_graph.h"
#include "algorithms/cluster/leading_eigenvector_communities.h"

namespace kw::algorithms::cluster_search_test {
namespace {

using testing::EdgeList;
using testing::make_projection;
using testing::run_member;

struct Case {
  std::string name;
  uint64_t n;
  EdgeList edges;
  bool directed;
  std::vector<int64_t> expected;
};

const EdgeList kTwoTriangles = {{0, 1}, {1, 2}, {0, 2}, {2, 3}, {3, 4}, {4, 5}, {3, 5}};

// Cases every graph-searching member answers alike.
std::vector<Case> shared_cases() {
  return {
      {"no nodes", 0, {}, false, {}},
      {"no edges", 3, {}, false, {0, 1, 2}},
      {"one edge and an isolated node", 3, {{0, 1}}, false, {0, 0, 1}},
      {"one edge stored backwards", 2, {{1, 0}}, false, {0, 0}},
      {"isolated node first", 3, {{1, 2}, {2, 1}, {1, 1}}, false, {0, 1, 1}},
      {"two joined triangles", 6, kTwoTriangles, false, {0, 0, 0, 1, 1, 1}},
  };
}

void expect_cases(uint8_t index, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const auto [ids, error] = run_member(index, make_projection(c.n, c.edges, c.directed));
    EXPECT_EQ(error, "") << int(index) << " " << c.name;
    EXPECT_EQ(ids, c.expected) << int(index) << " " << c.name;
  }
}

TEST(ClusterSearchTest, SharedCases) {
  for (const uint8_t index : {kClusterGirvanNewman, kClusterFastgreedy, kClusterInfomap,
                              kClusterSpinglass, kClusterLeadingEigenvector, kClusterWalktrap}) {
    expect_cases(index, shared_cases());
  }
}

TEST(ClusterSearchTest, FastgreedyBreaksEqualGainsByPairOrder) {
  // On a ring every first merge has the same gain, so the answer rests wholly on the order in
  // which equal and near-equal gains are taken.
  EdgeList ring;
  for (uint64_t i = 0; i < 29; ++i) ring.emplace_back(i, (i + 1) % 29);
  const std::vector<int64_t> expected = {0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4,
                                         4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 0, 0, 0};
  const auto [ids, error] = run_member(kClusterFastgreedy, make_projection(29, ring));
  EXPECT_EQ(error, "");
  EXPECT_EQ(ids, expected);
}

TEST(ClusterSearchTest, FastgreedyWeighsNearTiesInPairOrder) {
  // Gains equal in exact arithmetic but a rounding apart: the pass in pair order keeps the
  // earlier pair unless a later one beats it by more than the tolerance, and that choice
  // decides nodes 7 and 10. Taking the largest gain alone puts them in another community.
  const EdgeList edges = {{0, 1}, {0, 2},  {2, 3},  {3, 4},  {2, 5},  {1, 6},  {6, 7},  {4, 8},
                          {2, 9}, {2, 10}, {2, 11}, {4, 12}, {6, 1},  {12, 9}, {10, 7}, {11, 6},
                          {9, 3}, {4, 7},  {11, 0}, {3, 3},  {0, 4},  {7, 11}, {5, 12}};
  const std::vector<int64_t> expected = {0, 0, 1, 1, 2, 1, 0, 0, 2, 1, 0, 0, 1};
  const auto [ids, error] = run_member(kClusterFastgreedy, make_projection(13, edges));
  EXPECT_EQ(error, "");
  EXPECT_EQ(ids, expected);
}

TEST(ClusterSearchTest, MembersOverRowEndsAnswerAsOverTheProjection) {
  // The stored rows' ends stand for a projection of both directions: fastgreedy and Louvain
  // give the same communities, ids and checkpoints, and the same refusal one checkpoint short.
  std::mt19937_64 random(5);
  const auto random_edges = [&](uint64_t n, uint64_t m) {
    EdgeList edges;
    for (uint64_t i = 0; i < m; ++i) edges.emplace_back(random() % n, random() % n);
    return edges;
  };
  EdgeList planted;
  for (uint64_t i = 0; i < 1200; ++i) {
    const uint64_t a = random() % 300;
    planted.emplace_back(a, random() % 10 == 0 ? random() % 300 : (random() % 30) * 10 + a % 10);
  }
  EdgeList ring;
  for (uint64_t i = 0; i < 29; ++i) ring.emplace_back(i, (i + 1) % 29);
  EdgeList repeats = {{0, 1}, {1, 0}, {0, 1}, {2, 2}, {2, 3}, {3, 3}, {3, 2}, {4, 5}};
  EdgeList star;
  for (uint64_t i = 1; i < 40; ++i) star.emplace_back(0, i);
  struct Graph {
    std::string name;
    uint64_t n;
    EdgeList edges;
  };
  const std::vector<Graph> graphs = {
      {"no edges", 4, {}},
      {"only self-loops", 3, {{0, 0}, {2, 2}}},
      {"repeats and self-loops", 7, repeats},
      {"ring of ties", 29, ring},
      {"star", 40, star},
      {"planted groups", 300, planted},
      {"sparse random with isolated nodes", 500, random_edges(400, 300)},
      {"dense random", 60, random_edges(60, 1500)},
  };
  for (const uint8_t member : {kClusterFastgreedy, kClusterLouvain}) {
    for (const auto& graph : graphs) {
      const std::string name = graph.name + (member == kClusterLouvain ? " (louvain)" : "");
      const auto projection = make_projection(graph.n, graph.edges);
      const auto ends = testing::ends_of(projection, graph.edges, false);
      AlgorithmExecutionContext by_projection;
      auto expected = execute_cluster_member(member, projection, by_projection);
      ASSERT_TRUE(expected) << name << ": " << expected.error().fmt();
      AlgorithmExecutionContext by_ends;
      auto got = execute_over_ends(member, ends, by_ends);
      ASSERT_TRUE(got) << name << ": " << got.error().fmt();
      EXPECT_EQ(testing::communities(*got), testing::communities(*expected)) << name;
      EXPECT_TRUE(got->columns[0]->Equals(*expected->columns[0])) << name;
      EXPECT_EQ(by_ends.iterations_used(), by_projection.iterations_used()) << name;
      testing::expect_short_budget_refused_alike(member, projection, ends,
                                                 by_projection.iterations_used(), name);
    }
  }
}

TEST(ClusterSearchTest, ComponentsStayApart) {
  // Two separate four-cliques and a separate edge: no member joins separate parts.
  EdgeList edges;
  for (uint64_t b : {0u, 4u}) {
    for (uint64_t i = 0; i < 4; ++i) {
      for (uint64_t j = i + 1; j < 4; ++j) edges.emplace_back(b + i, b + j);
    }
  }
  edges.emplace_back(8, 9);
  const std::vector<int64_t> expected = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2};
  for (const uint8_t index : {kClusterGirvanNewman, kClusterFastgreedy, kClusterInfomap,
                              kClusterSpinglass, kClusterLeadingEigenvector, kClusterWalktrap}) {
    const auto [ids, error] = run_member(index, make_projection(10, edges));
    EXPECT_EQ(error, "") << int(index);
    EXPECT_EQ(ids, expected) << int(index);
  }
}

TEST(ClusterSearchTest, DenseMembersRefuseLargeSelections) {
  const auto p4097 = make_projection(4097, {});
  for (const uint8_t index :
       {kClusterSpinglass, kClusterLeadingEigenvector, kClusterWalktrap}) {
    EXPECT_EQ(run_member(index, p4097).second,
              "algorithm node limit exceeded: observed 4097, limit 4096")
        << int(index);
  }
  // The cap itself passes: 4,096 isolated nodes need no matrix work.
  const auto [ids, error] = run_member(kClusterLeadingEigenvector, make_projection(4096, {}));
  EXPECT_EQ(error, "");
  EXPECT_EQ(ids.size(), 4096u);
  EXPECT_EQ(ids.back(), 4095);
}

TEST(ClusterSearchTest, InfomapFollowsTheFlowDirection) {
  // Two directed four-cycles joined one way: the flow circulates inside each cycle.
  const EdgeList edges = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6}, {6, 7}, {7, 4}, {3, 4}};
  for (const bool directed : {false, true}) {
    const auto [ids, error] = run_member(kClusterInfomap, make_projection(8, edges, directed));
    EXPECT_EQ(error, "");
    EXPECT_EQ(ids, (std::vector<int64_t>{0, 0, 0, 0, 1, 1, 1, 1})) << directed;
  }
}

TEST(ClusterSearchTest, InfomapCodelength) {
  // Two nodes: singletons cost 3 bits, one module 1 bit.
  const std::vector<std::set<uint64_t>> out = {{1}, {0}};
  const InfomapGraphView view{&out, false};
  const std::vector<double> flow = {0.5, 0.5};
  EXPECT_DOUBLE_EQ(*infomap_codelength({0, 1}, view, flow, {0, 1}), 3.0);
  EXPECT_DOUBLE_EQ(*infomap_codelength({0, 1}, view, flow, {1, 1}), 1.0);
}

TEST(ClusterSearchTest, SpinglassNumbersComponentsInTurn) {
  // Isolated 0, pair {1, 3}, isolated 2, triangle {4, 5, 6}.
  const auto [ids, error] =
      run_member(kClusterSpinglass, make_projection(7, {{1, 3}, {4, 5}, {5, 6}, {4, 6}}));
  EXPECT_EQ(error, "");
  EXPECT_EQ(ids, (std::vector<int64_t>{0, 1, 2, 1, 3, 3, 3}));
}

TEST(ClusterSearchTest, SpinglassBudgetAllowsAboutTwentyComponents) {
  // Every component of two or more nodes costs at least 460 checkpoints of 10,000.
  EdgeList edges;
  for (uint64_t i = 0; i < 22; ++i) edges.emplace_back(2 * i, 2 * i + 1);
  const auto [ids, error] = run_member(kClusterSpinglass, make_projection(44, edges));
  EXPECT_EQ(error, "spinglass spent its whole budget of 10000 iteration units on a graph of 44 "
                   "nodes and 44 adjacency entries (the README's Limits give the graph sizes "
                   "each algorithm reaches): algorithm iteration limit exceeded: observed 10001, "
                   "limit 10000");
}

TEST(ClusterSearchTest, WalktrapHelpers) {
  const std::vector<std::set<uint64_t>> neighbours = {{1}, {0}, {}};
  const std::vector<double> degrees = {1, 1, 0};
  const AlgorithmExecutionContext context;
  std::vector<std::vector<uint32_t>> supports;
  const auto rows = walktrap_transition_rows(neighbours, degrees, context, &supports);
  ASSERT_TRUE(rows);
  // Four steps back and forth end where they started; the isolated node stays put.
  EXPECT_EQ((*rows)[0], (std::vector<double>{1, 0, 0}));
  EXPECT_EQ((*rows)[2], (std::vector<double>{0, 0, 1}));
  EXPECT_EQ(supports, (std::vector<std::vector<uint32_t>>{{0}, {1}, {2}}));
  const WalktrapCommunityView a{&(*rows)[0], 1};
  const WalktrapCommunityView b{&(*rows)[1], 1};
  // r^2 = 1 + 1, times 1/2, over n = 3.
  EXPECT_DOUBLE_EQ(*walktrap_merge_cost(a, b, degrees, 3), 1.0 / 3.0);
}

// The rows and the first distance sums keep the bits of the plain forms: every step walks from
// every position in ascending order, every sum runs over every position in order. Merge choices
// within the tolerance hang on those bits.
TEST(ClusterSearchTest, WalktrapSumsKeepThePlainOrder) {
  struct Graph {
    std::string name;
    uint64_t n;
    EdgeList edges;
  };
  EdgeList ring;
  for (uint64_t c = 0; c < 60; ++c) {
    for (uint64_t a = 0; a < 4; ++a) {
      for (uint64_t b = a + 1; b < 4; ++b) ring.emplace_back(4 * c + a, 4 * c + b);
    }
    ring.emplace_back(4 * c + 3, (4 * c + 4) % 240);
  }
  // Ten groups of fifteen, most edges inside, and one isolated node: the mass spreads over
  // most positions within the walk, and the rows are not a whole number of blocks long.
  EdgeList planted;
  uint64_t state = 12345;
  const auto next = [&state](uint64_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % bound;
  };
  for (int e = 0; e < 600; ++e) {
    const uint64_t a = next(150);
    planted.emplace_back(a, next(10) < 9 ? (a % 10 + 10 * next(15)) : next(150));
  }
  for (const auto& g : std::vector<Graph>{{"ring of cliques", 240, ring},
                                          {"planted groups", 151, planted},
                                          {"karate club", 34, testing::karate_club()}}) {
    std::vector<std::set<uint64_t>> neighbours(g.n);
    for (const auto& [a, b] : g.edges) {
      if (a == b) continue;
      neighbours[a].insert(b);
      neighbours[b].insert(a);
    }
    std::vector<double> degrees;
    for (const auto& set : neighbours) degrees.push_back(static_cast<double>(set.size()));
    const AlgorithmExecutionContext context;
    std::vector<std::vector<uint32_t>> supports;
    const auto rows = walktrap_transition_rows(neighbours, degrees, context, &supports);
    ASSERT_TRUE(rows) << g.name;
    for (uint64_t j = 0; j < g.n; ++j) {
      std::vector<double> r(g.n, 0.0);
      r[j] = 1.0;
      for (int step = 0; step < 4; ++step) {
        std::vector<double> s(g.n, 0.0);
        for (uint64_t l = 0; l < g.n; ++l) {
          if (neighbours[l].empty()) {
            s[l] += r[l];
            continue;
          }
          const double share = r[l] / degrees[l];
          for (const uint64_t q : neighbours[l]) s[q] += share;
        }
        r = s;
      }
      ASSERT_EQ((*rows)[j], r) << g.name << " row " << j;
      std::vector<uint32_t> nonzero;
      for (uint64_t k = 0; k < g.n; ++k) {
        if (r[k] != 0.0) nonzero.push_back(static_cast<uint32_t>(k));
      }
      EXPECT_TRUE(std::ranges::includes(supports[j], nonzero)) << g.name << " row " << j;
      EXPECT_TRUE(std::ranges::is_sorted(supports[j])) << g.name << " row " << j;
    }
    std::vector<double> plain;
    for (uint64_t i = 0; i < g.n; ++i) {
      for (auto it = neighbours[i].upper_bound(i); it != neighbours[i].end(); ++it) {
        double r2 = 0.0;
        for (uint64_t k = 0; k < g.n; ++k) {
          const double delta = (*rows)[i][k] - (*rows)[*it][k];
          r2 += delta * delta / std::max(degrees[k], 1.0);
        }
        plain.push_back(r2);
        const auto cost = walktrap_merge_cost({&(*rows)[i], 1}, {&(*rows)[*it], 1}, degrees, g.n);
        ASSERT_TRUE(cost) << g.name;
        EXPECT_EQ(*cost, r2 * (1.0 * 1.0 / (1.0 + 1.0)) / static_cast<double>(g.n))
            << g.name << " " << i << " " << *it;
      }
    }
    EXPECT_EQ(walktrap_neighbour_distances(neighbours, degrees, *rows, supports), plain)
        << g.name;
  }
}

// Sixty cliques of four in a ring with a few chords: a walk of four steps reaches a few dozen
// of the 240 nodes, so the early merges weigh only the rows' nonzero entries. The partition and
// the checkpoints are those of the sum over every entry.
TEST(ClusterSearchTest, WalktrapOnSparseRowsKeepsTheDenseAnswer) {
  constexpr uint64_t kCliques = 60;
  EdgeList edges;
  for (uint64_t c = 0; c < kCliques; ++c) {
    for (uint64_t a = 0; a < 4; ++a) {
      for (uint64_t b = a + 1; b < 4; ++b) edges.emplace_back(4 * c + a, 4 * c + b);
    }
    edges.emplace_back(4 * c + 3, (4 * c + 4) % (4 * kCliques));
  }
  for (const auto& [a, b] : EdgeList{{1, 81}, {9, 150}, {22, 201}, {57, 238}, {166, 13}}) {
    edges.emplace_back(a, b);
  }
  const AlgorithmExecutionContext context;
  const auto out = execute_cluster_member(kClusterWalktrap, make_projection(240, edges), context);
  ASSERT_TRUE(out) << out.error().fmt();
  // Community of each clique, taken from the sum over every entry.
  const std::vector<int64_t> by_clique = {
      0,  1,  1,  1,  2,  2,  3,  3,  4,  4,  5,  5,  5,  0,  0,  6,  6,  7,  7,  7,
      7,  8,  8,  9,  9,  10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 14, 15, 15, 16, 16,
      16, 16, 17, 17, 18, 18, 19, 19, 20, 20, 2,  21, 21, 22, 22, 23, 23, 24, 24, 0};
  std::vector<int64_t> expected;
  for (const int64_t id : by_clique) expected.insert(expected.end(), 4, id);
  EXPECT_EQ(testing::communities(*out), expected);
  EXPECT_EQ(context.iterations_used(), 1502u);
}

// A dense core beside a chain of triangles: the core's rows reach most positions and the
// chain's only a few, so merges meet a row of every position with one of a few, in either
// order of ids, and two rows of a few whose mean reaches many. The partition and the
// checkpoints are those of rows holding every position.
TEST(ClusterSearchTest, WalktrapOnMixedRowsKeepsTheDenseAnswer) {
  struct Graph {
    std::string name;
    uint64_t core_first;  // the core's ids; the chain takes the others
    EdgeList bridges;
    // Every community is a run of ids; its length.
    std::vector<size_t> runs;
    uint64_t checkpoints;
  };
  constexpr uint64_t kNodes = 63;
  constexpr uint64_t kCore = 24;
  const auto edges_of = [&](const Graph& g) {
    EdgeList edges = g.bridges;
    uint64_t state = 99;
    const auto next = [&state] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return state >> 33;
    };
    for (uint64_t a = 0; a < kCore; ++a) {
      for (uint64_t b = a + 1; b < kCore; ++b) {
        if (next() % 2 == 0) edges.emplace_back(g.core_first + a, g.core_first + b);
      }
    }
    const uint64_t chain_first = g.core_first == 0 ? kCore : 0;
    for (uint64_t t = 0; t < (kNodes - kCore) / 3; ++t) {
      const uint64_t x = chain_first + 3 * t;
      edges.insert(edges.end(), {{x, x + 1}, {x + 1, x + 2}, {x, x + 2}});
      if (t > 0) edges.emplace_back(x - 1, x);
    }
    return edges;
  };
  for (const auto& g : std::vector<Graph>{
           {"core first", 0, {{3, 24}, {7, 40}, {11, 62}}, {24, 6, 12, 12, 9}, 240},
           {"core last", 39, {{0, 40}, {20, 45}, {38, 60}}, {9, 12, 6, 12, 24}, 240},
       }) {
    const AlgorithmExecutionContext context;
    const auto out =
        execute_cluster_member(kClusterWalktrap, make_projection(kNodes, edges_of(g)), context);
    ASSERT_TRUE(out) << g.name << ": " << out.error().fmt();
    std::vector<int64_t> expected;
    for (size_t r = 0; r < g.runs.size(); ++r) {
      expected.insert(expected.end(), g.runs[r], static_cast<int64_t>(r));
    }
    EXPECT_EQ(testing::communities(*out), expected) << g.name;
    EXPECT_EQ(context.iterations_used(), g.checkpoints) << g.name;
  }
}

TEST(ClusterSearchTest, GainsAndOrders) {
  // Fastgreedy's gain of joining two ends of the only edge: 2/2 - 2/4.
  EXPECT_DOUBLE_EQ(*fastgreedy_merge_gain(1.0, 1.0, 1.0, 2.0), 0.5);
  EXPECT_FALSE(fastgreedy_merge_gain(1.0, 1.0, 1.0, 0.0));
  EXPECT_EQ(spectral_count_to_f64(uint64_t{1} << 32).error().message(),
            "spectral graph count exceeds numeric range");
}

TEST(ClusterSearchTest, RepeatedRunsAgreeOnKarate) {
  const auto p = make_projection(34, testing::karate_club());
  for (const uint8_t index : {kClusterGirvanNewman, kClusterFastgreedy, kClusterInfomap,
                              kClusterSpinglass, kClusterLeadingEigenvector, kClusterWalktrap}) {
    const auto first = run_member(index, p);
    EXPECT_EQ(first.second, "") << int(index);
    EXPECT_EQ(first, run_member(index, p)) << int(index);
  }
}

}  // namespace
}  // namespace kw::algorithms::cluster_search_test
