// The community, component and block members on small graphs whose answers are known.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "algorithms/cluster/cluster_family.h"
#include "algorithms/cluster/cluster_test_graph.h"
#include "algorithms/cluster/gain_selection.h"
#include "algorithms/cluster/leiden_community.h"

namespace kw::algorithms::cluster_members_test {
namespace {

using testing::EdgeList;
using testing::make_projection;
using testing::run_member;

// One graph and the id expected for each node, in node order. Ids are compared exactly, so a
// correct grouping with other numbers fails.
struct Case {
  std::string name;
  uint64_t n;
  EdgeList edges;
  bool directed;
  std::vector<int64_t> expected;
};

// Split at the bridge 2-3, each triangle has 3 of the 7 edges and half of the degree total, so the
// modularity is 2 * (3/7 - 1/4), about 0.357, against 0 for a single community.
const EdgeList kTwoTriangles = {{0, 1}, {1, 2}, {0, 2}, {2, 3}, {3, 4}, {4, 5}, {3, 5}};
const EdgeList kPath4 = {{0, 1}, {1, 2}, {2, 3}};
const EdgeList kStar = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}};

void expect_cases(uint8_t index, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const auto [ids, error] = run_member(index, make_projection(c.n, c.edges, c.directed));
    // A member that reports an error fails the case even if its ids match. EXPECT lets the rest of
    // the table run.
    EXPECT_EQ(error, "") << c.name;
    EXPECT_EQ(ids, c.expected) << c.name;
  }
}

// The modularity members share their answers on the graphs where one level suffices.
std::vector<Case> modularity_cases() {
  // Ids follow first appearance: in "second triangle first" node 0 belongs with 4 and 5, so that
  // group is 0 although 1, 2 and 3 have lower numbers than its other nodes. The path splits in the
  // middle for a modularity of 2 * (1/3 - 1/4) = 1/6. The star stays whole at 0, since taking one
  // leaf out would give -0.02.
  return {
      {"no nodes", 0, {}, false, {}},
      {"nodes without edges", 3, {}, false, {0, 1, 2}},
      {"two joined triangles", 6, kTwoTriangles, false, {0, 0, 0, 1, 1, 1}},
      {"second triangle first", 6, {{0, 4}, {4, 5}, {0, 5}, {5, 1}, {1, 2}, {2, 3}, {1, 3}},
       false, {0, 1, 1, 1, 0, 0}},
      {"path of four", 4, kPath4, false, {0, 0, 1, 1}},
      {"star", 6, kStar, false, {0, 0, 0, 0, 0, 0}},
      {"parallel, reverse edges and loops change nothing", 4,
       {{0, 1}, {1, 0}, {0, 1}, {1, 2}, {2, 3}, {3, 3}}, true, {0, 0, 1, 1}},
  };
}

TEST(ClusterLouvainTest, KnownPartitions) {
  expect_cases(kClusterLouvain, modularity_cases());
  expect_cases(kClusterModularityOptimization, modularity_cases());
}

TEST(ClusterLouvainTest, RepeatedRunsAgree) {
  const auto p = make_projection(34, testing::karate_club());
  // run_member returns the ids together with the error text, so the comparison below covers both.
  const auto first = run_member(kClusterLouvain, p);
  EXPECT_EQ(first, run_member(kClusterLouvain, p));
  // Numbered by first appearance: node 0 opens community 0 and each new id is one more than the
  // largest before it.
  int64_t next = 0;
  for (const int64_t id : first.first) {
    // next is the lowest id not yet used. The ids 0, 0, 1 pass, while 0, 2 fails because 2 is
    // above 1.
    EXPECT_LE(id, next);
    if (id == next) ++next;
  }
}

TEST(ClusterLouvainTest, LaterLevelsMergeFirstLevelCommunities) {
  // A ring of eight four-cliques joined by single edges: local moving stops at the cliques,
  // the second level pairs them.
  EdgeList edges;
  // The ring has to be long for pairing to pay. Each clique brings 7 edges, and merging two
  // neighbours raises modularity only when the graph has more than 98 edges, that is more than 14
  // cliques. With 16 the score goes from about 0.795 for single cliques to 0.804 for pairs; a
  // shorter ring could leave Louvain nothing to merge.
  const uint64_t cliques = 16;
  for (uint64_t c = 0; c < cliques; ++c) {
    const uint64_t b = 4 * c;
    for (uint64_t i = 0; i < 4; ++i) {
      for (uint64_t j = i + 1; j < 4; ++j) edges.emplace_back(b + i, b + j);
    }
    // Joins the last node of a clique to the first of the next. The modulo closes the ring: for
    // the last clique b is 60, and node 63 is linked to 64 % 64 = 0.
    edges.emplace_back(b + 3, (b + 4) % (4 * cliques));
  }
  const auto p = make_projection(4 * cliques, edges);
  const auto first_level = run_member(kClusterModularityOptimization, p).first;
  const auto louvain = run_member(kClusterLouvain, p).first;
  const auto count = [](const std::vector<int64_t>& ids) {
    // Ids run from 0 without gaps, so the largest plus one is the count. The list must not be
    // empty, as max_element would then return its end.
    return *std::max_element(ids.begin(), ids.end()) + 1;
  };
  EXPECT_EQ(count(first_level), static_cast<int64_t>(cliques));
  EXPECT_LT(count(louvain), count(first_level));
  EXPECT_GE(testing::modularity(p.nodes.size(), edges, louvain),
            testing::modularity(p.nodes.size(), edges, first_level));
}

TEST(ClusterComponentsTest, KnownComponents) {
  // Direction is ignored here: a to b and c to b make one component although neither a nor c can
  // reach the other.
  const std::vector<Case> cases = {
      {"no nodes", 0, {}, false, {}},
      {"d to b", 4, {{3, 1}}, true, {0, 1, 2, 1}},
      {"isolated nodes", 3, {}, false, {0, 1, 2}},
      {"loops and parallels", 3, {{0, 0}, {1, 2}, {2, 1}, {1, 2}}, true, {0, 1, 1}},
      {"a to b and c to b", 3, {{0, 1}, {2, 1}}, true, {0, 0, 0}},
      {"two chains", 6, {{5, 4}, {1, 3}, {3, 0}, {2, 4}}, false, {0, 0, 1, 0, 1, 1}},
  };
  expect_cases(kClusterComponents, cases);
}

TEST(ClusterComponentsTest, StronglyConnected) {
  // The two paths pin the numbering. A depth-first search completes the last node of a chain
  // first, so ids handed out on completion would differ between the path and its reverse; both
  // must read 0, 1, 2.
  const std::vector<Case> cases = {
      {"no nodes", 0, {}, true, {}},
      {"a<->b then c", 3, {{0, 1}, {1, 0}, {1, 2}}, true, {0, 0, 1}},
      {"a<->b then c, undirected", 3, {{0, 1}, {1, 0}, {1, 2}}, false, {0, 0, 0}},
      {"directed path numbered by node order", 3, {{0, 1}, {1, 2}}, true, {0, 1, 2}},
      {"reverse path", 3, {{2, 1}, {1, 0}}, true, {0, 1, 2}},
      {"cycle", 4, {{0, 1}, {1, 2}, {2, 3}, {3, 0}}, true, {0, 0, 0, 0}},
      {"loops, repeats and an isolated node", 4, {{0, 0}, {0, 1}, {0, 1}, {1, 0}}, true,
       {0, 0, 1, 2}},
      {"two cycles joined one way", 6, {{0, 5}, {5, 0}, {5, 1}, {1, 2}, {2, 4}, {4, 1}, {3, 3}},
       true, {0, 1, 1, 2, 1, 0}},
  };
  expect_cases(kClusterStronglyConnected, cases);
}

TEST(ClusterComponentsTest, LongChainsDoNotUseTheCallStack) {
  const uint64_t n = 200000;
  EdgeList edges;
  for (uint64_t i = 0; i + 1 < n; ++i) edges.emplace_back(i, i + 1);
  // Closes the chain into one cycle, so all nodes share component 0. A recursive search would go
  // 200,000 calls deep before returning, enough to exhaust a usual stack.
  edges.emplace_back(n - 1, 0);
  const auto [ids, error] = run_member(kClusterStronglyConnected, make_projection(n, edges, true));
  ASSERT_EQ(error, "");
  EXPECT_EQ(ids, std::vector<int64_t>(n, 0));
}

TEST(ClusterLeidenTest, KnownPartitions) {
  auto cases = modularity_cases();
  cases.push_back({"one edge and an isolated node", 3, {{0, 1}}, false, {0, 0, 1}});
  expect_cases(kClusterLeiden, cases);
}

TEST(ClusterLeidenTest, RepeatedRunsAgree) {
  for (const auto& edges : {testing::karate_club(), kTwoTriangles}) {
    // kTwoTriangles has edges on six nodes only, so in that run the other 28 are isolated.
    const auto p = make_projection(34, edges);
    const auto first = run_member(kClusterLeiden, p);
    EXPECT_EQ(first.second, "");
    EXPECT_EQ(first, run_member(kClusterLeiden, p));
  }
}

TEST(ClusterLeidenTest, RefinementDraw) {
  // Far apart gains: the largest wins on every draw; close gains share the draws.
  SplitMix64 generator(1);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(*sample_refinement_community({{3, 0.5}, {5, 2.0}, {9, 0.1}}, generator), 5u);
  }
  std::map<uint64_t, int> chosen;
  for (int i = 0; i < 400; ++i) {
    // The gains differ by 1e-9, so each community should get about 200 of the 400 draws; the bound
    // of 100 leaves wide room for chance.
    ++chosen[*sample_refinement_community({{3, 1.0}, {5, 1.0 + 1e-9}}, generator)];
  }
  EXPECT_GT(chosen[3], 100);
  EXPECT_GT(chosen[5], 100);
  const auto broken = sample_refinement_community({{1, std::nan("")}}, generator);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "Leiden refinement probability is not finite");
}

TEST(ClusterLeidenTest, GeneratorFollowsPublishedSplitMix64) {
  // First outputs of the published generator from state 0 and the bounded draw's rejection.
  SplitMix64 generator(0);
  EXPECT_EQ(generator.next(), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(generator.next(), 0x6E789E6AA1B965F4ULL);
  // Even a draw with a single possible answer takes a step: the state moves from 0 by one
  // increment. Skipping that step would shift every later draw.
  SplitMix64 one(0);
  EXPECT_EQ(one.below(1), 0u);
  EXPECT_EQ(one.state(), 0x9E3779B97F4A7C15ULL);
}

TEST(ClusterLabelPropagationTest, KnownPartitions) {
  const std::vector<Case> cases = {
      {"no nodes", 0, {}, false, {}},
      {"nodes without edges", 3, {}, false, {0, 1, 2}},
      {"one edge and an isolated node", 3, {{0, 1}}, false, {0, 0, 1}},
      {"two separate triangles", 6, {{0, 1}, {1, 2}, {0, 2}, {3, 4}, {4, 5}, {3, 5}}, false,
       {0, 0, 0, 1, 1, 1}},
      {"star", 6, kStar, false, {0, 0, 0, 0, 0, 0}},
  };
  expect_cases(kClusterLabelPropagation, cases);
  // Speaker-listener agrees on the graphs with one obvious answer.
  expect_cases(kClusterSpeakerListener, cases);
}

TEST(ClusterLabelPropagationTest, DirectionLoopsAndRepeatsChangeNothing) {
  const EdgeList plain = testing::karate_club();
  // Each edge is stored both ways and node 4 gets a loop, then the result is read as a directed
  // projection. The ids must equal those of the plain undirected graph.
  EdgeList noisy = plain;
  for (const auto& [a, b] : plain) noisy.emplace_back(b, a);
  noisy.emplace_back(4, 4);
  for (const uint8_t index : {kClusterLabelPropagation, kClusterSpeakerListener}) {
    const auto expected = run_member(index, make_projection(34, plain));
    EXPECT_EQ(expected.second, "");
    EXPECT_EQ(expected, run_member(index, make_projection(34, noisy, true))) << int(index);
    // The same input a second time, which checks that a run repeats itself.
    EXPECT_EQ(expected, run_member(index, make_projection(34, plain))) << int(index);
  }
}

TEST(ClusterLabelPropagationTest, EmptySpeakerListenerStillTakesItsIterations) {
  const AlgorithmExecutionContext context;
  // Called directly because the test needs the context afterwards to read the iterations used.
  const auto out = execute_cluster_member(kClusterSpeakerListener, make_projection(0, {}), context);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->rows.empty());
  EXPECT_GE(context.iterations_used(), 100u);
}

TEST(ClusterBiconnectedTest, KnownBlocks) {
  // A node that lies in several blocks gets the lowest block id, not the block with the fewest
  // nodes. In the last case the blocks are {0, 3}, {1, 3, 4} and {2, 4}, numbered 0, 1 and 2 by
  // their lowest node. Node 3 takes 0, and node 4 takes 1 although {2, 4} is smaller.
  const std::vector<Case> cases = {
      {"no nodes", 0, {}, false, {}},
      {"path", 3, {{0, 1}, {1, 2}}, false, {0, 0, 1}},
      {"triangle with a pendant", 4, {{0, 1}, {1, 2}, {0, 2}, {0, 3}}, false, {0, 0, 0, 1}},
      {"two triangles sharing a node", 5, {{0, 1}, {1, 2}, {0, 2}, {2, 3}, {3, 4}, {2, 4}}, false,
       {0, 0, 0, 1, 1}},
      {"isolated and looped nodes first", 4, {{0, 0}, {2, 3}}, true, {0, 1, 2, 2}},
      {"direction and duplicates", 3, {{1, 0}, {0, 1}, {1, 0}, {2, 1}}, true, {0, 0, 1}},
      {"cut node in its smallest block", 5, {{0, 3}, {3, 1}, {1, 4}, {4, 3}, {2, 4}}, false,
       {0, 1, 2, 0, 1}},
  };
  expect_cases(kClusterBiconnected, cases);
}

TEST(ClusterMaxCutTest, KnownSides) {
  // The ids are sides of the cut, so linked nodes should differ. A triangle can have only two of
  // its three edges cut, which 0, 1, 1 does. Node 0 is on side 0 in every case that has nodes, and
  // isolated nodes stay there too.
  const std::vector<Case> cases = {
      {"no nodes", 0, {}, false, {}},
      {"one edge", 2, {{0, 1}}, false, {0, 1}},
      {"path", 3, {{0, 1}, {1, 2}}, false, {0, 1, 0}},
      {"triangle", 3, {{0, 1}, {1, 2}, {0, 2}}, false, {0, 1, 1}},
      {"isolated nodes", 3, {}, false, {0, 0, 0}},
      {"stored both ways", 3, {{0, 1}, {1, 2}}, true, {0, 1, 0}},
      {"isolated first", 3, {{1, 2}, {1, 1}}, true, {0, 1, 0}},
  };
  expect_cases(kClusterApproximateMaxKCut, cases);
}

TEST(ClusterMaxCutTest, LimitsAndWeights) {
  // One node above the limit and no edges, so the node count alone causes the refusal.
  const auto big = run_member(kClusterApproximateMaxKCut, make_projection(4097, {}));
  EXPECT_EQ(big.second, "algorithm node limit exceeded: observed 4097, limit 4096");
  auto p = make_projection(2, {{0, 1}});
  p.entries[0].weight = -1.0;
  EXPECT_EQ(run_member(kClusterApproximateMaxKCut, p).second,
            "C++ algorithm execution failed: maximum-cut relationship weight must be finite and "
            "non-negative");
}

TEST(ClusterMaxCutTest, GainSelection) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  struct GainCase {
    std::vector<double> gains;
    std::optional<uint64_t> position;
  };
  // Only gains above zero count, however small: 1e-300 is taken, while zero, negative zero and NaN
  // are passed over, and nothing is returned if no gain is left. Of equal gains the first wins, so
  // 1, 2, 2 gives position 1.
  const std::vector<GainCase> cases = {
      {{}, std::nullopt},
      {{0.0, -0.0, -1.0, nan}, std::nullopt},
      {{1.0, 2.0, 2.0}, 1},
      {{nan, 0.5, inf, 3.0}, 2},
      {{-0.0, 1e-300}, 1},
  };
  for (const auto& c : cases) {
    const auto best = select_best_positive_gain(c.gains);
    EXPECT_EQ(best ? std::optional(best->first) : std::nullopt, c.position);
  }
}

TEST(ClusterMembersTest, BudgetEndsLongRuns) {
  // Every iterating member charges the shared budget and fails whole when it runs out.
  const auto p = make_projection(34, testing::karate_club());
  for (const uint8_t index :
       {kClusterLouvain, kClusterLeiden, kClusterLabelPropagation, kClusterSpeakerListener,
        kClusterGirvanNewman, kClusterModularityOptimization, kClusterFastgreedy, kClusterInfomap,
        kClusterLeadingEigenvector, kClusterWalktrap, kClusterSpinglass}) {
    // A context per member, because the count builds up in it: with a shared one, the members
    // after the first would fail on iterations they had not used.
    const AlgorithmExecutionContext context(AlgorithmLimits{.max_iterations = 3});
    const auto out = execute_cluster_member(index, p, context);
    ASSERT_FALSE(out) << int(index);
    EXPECT_EQ(out.error().kind(), AlgorithmError::Kind::kIterationLimitExceeded) << int(index);
  }
}

}  // namespace
}  // namespace kw::algorithms::cluster_members_test
