// The rank members on the small graphs whose scores can be worked out by hand, their failures
// and the limits of their iteration budget.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "algorithms/rank/rank_celf.h"
#include "algorithms/rank/rank_family.h"
#include "algorithms/rank/rank_scores.h"
#include "contract/algorithm_catalog.h"
#include "rank_test_graph.h"

namespace kw::algorithms::rank_members_test {
namespace {

using testing::Edge;
using testing::rank_projection;

// This is 1.0 - 0.85 as a double, which differs from the literal 0.15 in its last bits. Cases with
// tolerance 0 compare against it exactly, so 0.15 would fail them.
constexpr double kTeleport = 0.15000000000000002;

// Errors are returned rather than asserted, so that the failure tests can examine them. The caller
// supplies the context, because it sets the budget and is read afterwards for the checkpoints
// used.
AlgoResult<AlgorithmOutput> run_rank(const std::string& by, const AlgorithmProjection& projection,
                                     const AlgorithmExecutionContext& context) {
  const auto id = parse_algorithm(AlgorithmFamily::kRank, by);
  if (!id) return std::unexpected(AlgorithmError::capability_unavailable(by));
  AlgorithmRegistry registry;
  for (auto& implementation : rank_implementations()) {
    if (auto st = registry.register_implementation(std::move(implementation)); !st) {
      return std::unexpected(st.error());
    }
  }
  return registry.execute(*id, projection, context);
}

std::vector<double> scores_of(const AlgorithmOutput& output) {
  return testing::output_scores(output);
}

struct Case {
  std::string name;
  std::string by;
  uint64_t nodes;
  std::vector<Edge> edges;
  bool directed;
  std::vector<double> scores;
  double tolerance = 0.0;  // 0: exact
};

// Each case gets a new context, so no case spends another's budget. A failed run or a wrong number
// of scores leaves the helper, and the cases after it are not run; a wrong score is only recorded.
void check_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const AlgorithmExecutionContext context;
    const auto output = run_rank(c.by, rank_projection(c.nodes, c.edges, c.directed), context);
    ASSERT_TRUE(output) << c.name << ": " << output.error().fmt();
    const auto scores = scores_of(*output);
    ASSERT_EQ(scores.size(), c.scores.size()) << c.name;
    for (size_t i = 0; i < scores.size(); ++i) {
      if (c.tolerance == 0.0) {
        EXPECT_EQ(scores[i], c.scores[i]) << c.name << " node " << i;
      } else {
        EXPECT_NEAR(scores[i], c.scores[i], c.tolerance) << c.name << " node " << i;
      }
    }
  }
}

// The roots are the entries of unit vectors with equal components: three of 1/sqrt(3), or two of
// 1/sqrt(2), have length 1. The logarithm is what one shared neighbour of degree 2 adds to an
// Adamic-Adar score.
const double kThird = 1.0 / 3.0;
const double kInvSqrt3 = 1.0 / std::sqrt(3.0);
const double kInvSqrt2 = 1.0 / std::sqrt(2.0);
const double kInvLog2 = 1.0 / std::log(2.0);

TEST(RankMembersTest, IterativeScores) {
  // PageRank on 0 -> 1 spreads the rank of node 1, which has no way out, over both nodes. Both
  // then get the same base y and node 1 another 0.85y, so 2.85y = 1 gives 0.350877 and 0.649123.
  // ArticleRank divides by out-degree plus mean out-degree: on the same edge 1 + 0.5 = 1.5, and on
  // the 3-cycle 1 + 1 = 2, where the sum is 0.15 / (1 - 0.425) = 0.260870. In the HITS fork the
  // two nonzero scores stand in the golden ratio, 0.850651 / 0.525731.
  check_cases({
      {"pagerank single node", "pagerank", 1, {}, true, {1.0}},
      {"pagerank one edge", "pagerank", 2, {{0, 1}}, true, {0.350877, 0.649123}, 1e-6},
      {"pagerank 3-cycle", "pagerank", 3, {{0, 1}, {1, 2}, {2, 0}}, true,
       {kThird, kThird, kThird}, 1e-15},
      {"pagerank one edge both ways", "pagerank", 2, {{0, 1}}, false, {0.5, 0.5}, 1e-15},
      {"article_rank single node", "article_rank", 1, {}, true, {kTeleport}},
      {"article_rank one edge", "article_rank", 2, {{0, 1}}, true,
       {kTeleport, kTeleport + 0.85 * kTeleport / 1.5}, 1e-15},
      {"article_rank 3-cycle", "article_rank", 3, {{0, 1}, {1, 2}, {2, 0}}, true,
       {0.260870, 0.260870, 0.260870}, 1e-6},
      {"eigenvector single node", "eigenvector", 1, {}, true, {1.0}},
      {"eigenvector 3-cycle", "eigenvector", 3, {{0, 1}, {1, 2}, {2, 0}}, true,
       {kInvSqrt3, kInvSqrt3, kInvSqrt3}, 1e-15},
      {"eigenvector one edge both ways", "eigenvector", 2, {{0, 1}}, false,
       {kInvSqrt2, kInvSqrt2}, 1e-15},
      {"hits_hub single node", "hits_hub", 1, {}, true, {0.0}},
      {"hits_authority single node", "hits_authority", 1, {}, true, {0.0}},
      {"hits_authority one edge", "hits_authority", 2, {{0, 1}}, true, {0.0, 1.0}},
      {"hits_hub one edge", "hits_hub", 2, {{0, 1}}, true, {1.0, 0.0}},
      {"hits_authority fork", "hits_authority", 3, {{0, 1}, {0, 2}, {1, 2}}, true,
       {0.0, 0.525731, 0.850651}, 1e-6},
      {"hits_hub fork", "hits_hub", 3, {{0, 1}, {0, 2}, {1, 2}}, true,
       {0.850651, 0.525731, 0.0}, 1e-6},
  });
}

TEST(RankMembersTest, PageRankPassesOneSharePerParallelEdge) {
  const AlgorithmExecutionContext context;
  const auto output =
      run_rank("pagerank", rank_projection(3, {{0, 1}, {0, 1}, {0, 2}}, true), context);
  ASSERT_TRUE(output);
  const auto s = scores_of(*output);
  // Nothing points at node 0, so its score is the base that all three nodes receive. Taking it off
  // leaves what came over the edges: two of node 0's three shares for node 1 and one for node 2.
  EXPECT_NEAR(s[1] - s[0], 2 * (s[2] - s[0]), 1e-15);
  EXPECT_NEAR(s[0] + s[1] + s[2], 1.0, 1e-15);
}

TEST(RankMembersTest, IterationCounts) {
  struct Count {
    std::string name;
    std::string by;
    uint64_t nodes;
    std::vector<Edge> edges;
    uint64_t checkpoints;
  };
  // On the 3-cycle each node hands on all its rank and receives as much, so 1/3 each is already a
  // fixed point and one round is enough. ArticleRank on one edge has nothing left to pass on once
  // node 1 has received its part. With so few entries a round costs one checkpoint, or two for
  // HITS with its two passes, so the counts also pin the number of rounds.
  const std::vector<Count> cases = {
      {"pagerank single node settles in one round", "pagerank", 1, {}, 1},
      {"pagerank 3-cycle settles in one round", "pagerank", 3, {{0, 1}, {1, 2}, {2, 0}}, 1},
      {"pagerank one edge", "pagerank", 2, {{0, 1}}, 27},
      {"article_rank one edge", "article_rank", 2, {{0, 1}}, 2},
      {"article_rank 3-cycle", "article_rank", 3, {{0, 1}, {1, 2}, {2, 0}}, 18},
      {"eigenvector never stops after its first round", "eigenvector", 1, {}, 2},
      {"eigenvector 3-cycle", "eigenvector", 3, {{0, 1}, {1, 2}, {2, 0}}, 2},
      {"hits one edge settles in two rounds of two passes", "hits_hub", 2, {{0, 1}}, 4},
      {"hits without edges settles in two rounds", "hits_authority", 3, {}, 4},
  };
  for (const auto& c : cases) {
    const AlgorithmExecutionContext context;
    ASSERT_TRUE(run_rank(c.by, rank_projection(c.nodes, c.edges, true), context)) << c.name;
    EXPECT_EQ(context.iterations_used(), c.checkpoints) << c.name;
  }
}

// Iterations whose rounds creep towards their limit instead of closing on it geometrically are
// refused at the round cap rather than answered with a vector that may be far from the limit.
// With one edge a -> b the eigenvector rounds are (1, t + 1) normalised: after 20 rounds a still
// scores about 0.048 against a limit of 0. An acyclic chain long enough to spend the work budget
// before the round cap is refused in the same words, after the rounds it ran; the text says what
// a directed projection can try.
TEST(RankMembersTest, UnsettledIterationsAreRefused) {
  struct Refusal {
    std::string name;
    std::string by;
    uint64_t nodes;
    std::vector<Edge> edges;
    bool directed;
    std::string text;
    uint64_t checkpoints;
  };
  const std::vector<Edge> chain = {{0, 1}, {1, 2}, {2, 3}, {1, 3}};
  std::vector<Edge> long_chain;
  // The 2999 edges cost a round one checkpoint, plus one at entry 1024 and one at 2048. After 3333
  // rounds 9999 are used; round 3334 takes the 10,000th and is refused at the next, which is why
  // the text names 3333 iterations and the count is 10,001.
  for (uint64_t i = 0; i + 1 < 3000; ++i) long_chain.push_back({i, i + 1});
  const std::string hint = "; try directed=False, which reads the graph undirected";
  const std::vector<Refusal> cases = {
      {"eigenvector one edge", "eigenvector", 2, {{0, 1}}, true,
       "eigenvector did not converge after 10000 iterations" + hint, 10'000},
      {"eigenvector acyclic chain", "eigenvector", 4, chain, true,
       "eigenvector did not converge after 10000 iterations" + hint, 10'000},
      // Three checkpoints a round: the budget of 10,000 is spent in round 3,334.
      {"eigenvector long acyclic chain", "eigenvector", 3000, long_chain, true,
       "eigenvector did not converge after 3333 iterations" + hint, 10'001},
  };
  for (const auto& c : cases) {
    const AlgorithmExecutionContext context;
    const auto out = run_rank(c.by, rank_projection(c.nodes, c.edges, c.directed), context);
    ASSERT_FALSE(out) << c.name;
    // Reaching the round cap and running out of budget give the same kind of error. Only the count
    // tells them apart: 10,000 is still within the budget, 10,001 is past it.
    EXPECT_EQ(out.error().kind(), AlgorithmError::Kind::kNotConverged) << c.name;
    EXPECT_EQ(out.error().fmt(), c.text) << c.name;
    EXPECT_EQ(context.iterations_used(), c.checkpoints) << c.name;
  }
}

// A 2-cycle among many isolated nodes keeps ArticleRank's increments large for about a hundred
// rounds; the sums are run until they are within the tolerance of the series' limit
// 0.15 / (1 - ratio).
TEST(RankMembersTest, ArticleRankRunsUntilItsSumsSettle) {
  const uint64_t n = 1000;
  const AlgorithmExecutionContext context;
  const auto output = run_rank("article_rank", rank_projection(n, {{0, 1}, {1, 0}}, true), context);
  ASSERT_TRUE(output) << output.error().fmt();
  // The increments shrink by a factor of about 0.848 a round, and 0.848 to the 20th is still near
  // 0.04, so stopping at 20 rounds would leave the sums far outside the tolerance.
  EXPECT_GT(context.iterations_used(), 20u);
  // Two edges over 1000 nodes make a mean out-degree of 0.002, so each node of the cycle passes on
  // 0.85 / 1.002 of its increment. The limit comes to about 0.989.
  const double ratio = 0.85 / (1.0 + 2.0 / static_cast<double>(n));
  const double limit = kTeleport / (1.0 - ratio);
  EXPECT_NEAR(scores_of(*output)[0], limit, 1e-7);
  EXPECT_NEAR(scores_of(*output)[1], limit, 1e-7);
  // An isolated node receives only the base amount, so its score must equal it exactly, with no
  // rounding from later rounds.
  EXPECT_EQ(scores_of(*output)[2], kTeleport);
}

TEST(RankMembersTest, PathScores) {
  // Three shortest paths lead from node 0 to node 2: two through node 1, over its parallel edges,
  // and one through node 3. The nodes carry 2/3 and 1/3 of that pair, divided by the (4 - 1) * (4
  // - 2) = 6 ordered pairs of other nodes.
  const double b2 = (2.0 / 3.0) / 6.0;
  const double d2 = (1.0 / 3.0) / 6.0;
  // Closeness follows outgoing edges and is r * r / (sum of distances * (n - 1)) for r nodes
  // reached. On the directed path node 0 reaches two nodes at distances 1 and 2, giving 4 / (3 *
  // 2); node 1 reaches one, giving 1 / (1 * 2); node 2 reaches none and scores 0. The harmonic
  // form averages inverse distances over n - 1, so node 0 gets (1 + 1/2) / 2 = 0.75. Betweenness
  // on the undirected path counts the pair (0, 2) in both orders, hence 1.0 instead of 0.5.
  check_cases({
      {"betweenness directed path", "betweenness", 3, {{0, 1}, {1, 2}}, true, {0, 0.5, 0}},
      {"betweenness undirected path", "betweenness", 3, {{0, 1}, {1, 2}}, false, {0, 1.0, 0}},
      {"betweenness two nodes", "betweenness", 2, {{0, 1}, {1, 0}}, true, {0, 0}},
      {"betweenness one node", "betweenness", 1, {}, true, {0}},
      {"betweenness counts parallel paths", "betweenness", 4,
       {{0, 1}, {0, 1}, {0, 3}, {1, 2}, {3, 2}}, true, {0, b2, 0, d2}, 1e-15},
      {"betweenness ignores a self-loop", "betweenness", 3, {{0, 1}, {1, 1}, {1, 2}}, true,
       {0, 0.5, 0}},
      {"betweenness without edges", "betweenness", 4, {}, true, {0, 0, 0, 0}},
      {"closeness directed path", "closeness", 3, {{0, 1}, {1, 2}}, true,
       {4.0 / 6.0, 0.5, 0.0}},
      {"closeness undirected path", "closeness", 3, {{0, 1}, {1, 2}}, false,
       {4.0 / 6.0, 1.0, 4.0 / 6.0}},
      {"closeness one node", "closeness", 1, {}, true, {0.0}},
      {"closeness ignores loops and parallels", "closeness", 3,
       {{0, 0}, {0, 1}, {0, 1}, {1, 2}, {1, 2}}, true, {4.0 / 6.0, 0.5, 0.0}},
      {"harmonic directed path", "harmonic_closeness", 3, {{0, 1}, {1, 2}}, true,
       {0.75, 0.5, 0.0}},
      {"harmonic one node", "harmonic_closeness", 1, {}, true, {0.0}},
      {"harmonic ignores loops and parallels", "harmonic_closeness", 3,
       {{0, 1}, {0, 1}, {1, 1}, {1, 2}}, true, {0.75, 0.5, 0.0}},
  });
}

TEST(RankMembersTest, NeighbourhoodScores) {
  const std::vector<Edge> triangle = {{0, 1}, {1, 2}, {2, 0}};
  const std::vector<Edge> pendant = {{0, 1}, {1, 2}, {2, 0}, {0, 3}};
  // This is the pendant graph with its edges reversed, one of them doubled and a loop added.
  // Members that ignore direction, parallels and loops must score it like the plain one.
  const std::vector<Edge> noisy_pendant = {{1, 0}, {1, 0}, {2, 1}, {0, 2}, {3, 0}, {3, 3}};
  const std::vector<Edge> k4 = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  const std::vector<Edge> path = {{0, 1}, {1, 2}};
  // Link scores are summed over the nodes a node has no edge to. On the undirected path 0 and 2
  // are such a pair sharing node 1, while node 1 is linked to both and gets 0; in a complete graph
  // no pair is left. Directed, only outgoing edges count: node 2 has none, so it is paired with 0
  // and 1 and its total is 1 + 1 = 2. Undirected clustering is linked pairs over neighbour pairs,
  // 1 of 3 for the pendant's node 0. For the reciprocated pair the directed formula has a
  // denominator of 0, and the score must be 0.
  check_cases({
      {"clustering undirected triangle", "clustering_coefficient", 3, triangle, false,
       {1, 1, 1}},
      {"clustering pendant", "clustering_coefficient", 4, pendant, false,
       {kThird, 1, 1, 0}, 1e-15},
      {"clustering directed 3-cycle (Fagiolo)", "clustering_coefficient", 3, triangle, true,
       {0.5, 0.5, 0.5}},
      {"clustering reciprocated pair", "clustering_coefficient", 2, {{0, 1}, {1, 0}}, true,
       {0, 0}},
      {"clustering isolated and single neighbour", "clustering_coefficient", 3, {{0, 1}},
       false, {0, 0, 0}},
      {"clustering ignores loops and parallels", "clustering_coefficient", 4,
       {{0, 1}, {0, 1}, {1, 2}, {2, 0}, {0, 3}, {2, 2}}, false, {kThird, 1, 1, 0}, 1e-15},
      {"triangles undirected", "triangles", 4, pendant, false, {1, 1, 1, 0}},
      {"triangles directed 3-cycle", "triangles", 3, triangle, true, {1, 1, 1}},
      {"triangles ignore loops and parallels", "triangles", 4, noisy_pendant, true,
       {1, 1, 1, 0}},
      {"k_core pendant", "k_core", 4, pendant, false, {2, 2, 2, 1}},
      {"k_core any direction, loops and parallels", "k_core", 4, noisy_pendant, true,
       {2, 2, 2, 1}},
      {"k_core two triangles", "k_core", 6, {{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 5}, {5, 3}},
       true, {2, 2, 2, 2, 2, 2}},
      {"k_core complete graph", "k_core", 4, k4, true, {3, 3, 3, 3}},
      {"k_core star", "k_core", 4, {{0, 1}, {0, 2}, {0, 3}}, true, {1, 1, 1, 1}},
      {"k_core isolated", "k_core", 2, {{1, 1}}, true, {0, 0}},
      {"common_neighbors undirected path", "common_neighbors", 3, path, false, {1, 0, 1}},
      {"total_neighbors undirected path", "total_neighbors", 3, path, false, {1, 0, 1}},
      {"preferential_attachment undirected path", "preferential_attachment", 3, path, false,
       {1, 0, 1}},
      {"adamic_adar undirected path", "adamic_adar", 3, path, false, {kInvLog2, 0, kInvLog2}},
      {"resource_allocation undirected path", "resource_allocation", 3, path, false,
       {0.5, 0, 0.5}},
      {"common_neighbors directed path", "common_neighbors", 3, path, true, {0, 0, 0}},
      {"total_neighbors directed path", "total_neighbors", 3, path, true, {1, 2, 2}},
      {"total_neighbors isolated node", "total_neighbors", 4, path, false, {2, 2, 2, 4}},
      {"common_neighbors complete", "common_neighbors", 4, k4, false, {0, 0, 0, 0}},
      {"total_neighbors complete", "total_neighbors", 4, k4, false, {0, 0, 0, 0}},
      {"preferential_attachment complete", "preferential_attachment", 4, k4, false,
       {0, 0, 0, 0}},
      {"link scores ignore loops and parallels", "total_neighbors", 4,
       {{0, 1}, {0, 1}, {1, 2}, {1, 1}}, false, {2, 2, 2, 4}},
      {"single node", "adamic_adar", 1, {}, true, {0}},
  });
}

// The coins of the first node over its edge activate in 10 of 100 simulations, those of the
// second node over the same edge in 12 (values worked out independently of this code).
TEST(RankMembersTest, CelfScores) {
  // A score is the gain in mean spread at the moment a node is picked. On one directed edge node 0
  // goes first with 1 + 10/100 = 1.1 and node 1 adds the remaining 2 - 1.1 = 0.9. With the edge
  // both ways node 1 spreads further, 1 + 12/100 = 1.12, so it is picked first and node 0 adds
  // 0.88.
  check_cases({
      {"celf single node", "celf", 1, {}, true, {1.0}},
      {"celf two isolated nodes", "celf", 2, {}, true, {1.0, 1.0}},
      {"celf one edge", "celf", 2, {{0, 1}}, true, {1.1, 0.9}, 1e-12},
      {"celf one edge both ways", "celf", 2, {{0, 1}}, false, {0.88, 1.12}, 1e-12},
  });
  // The coins are pinned as whole 64-bit values, because another value could change which
  // simulations activate an edge and so shift the scores above.
  UuidBytes from{};
  from[15] = 1;
  UuidBytes edge{};
  edge[0] = 0xEE;
  edge[15] = 1;
  EXPECT_EQ(celf_edge_coin(0, from, edge), 0x81c2e13e8492fd49ull);
  from[15] = 2;
  EXPECT_EQ(celf_edge_coin(7, from, edge), 0x23fd7bff160d9964ull);
}

TEST(RankMembersTest, FailuresOfEveryMember) {
  // An entry naming position 5 of a two-node selection.
  auto stray = rank_projection(2, {{0, 1}}, true);
  stray.entries[0].target = 5;
  // A 2-cycle, on which every iterative member settles and reaches its rows.
  auto nameless = rank_projection(2, {{0, 1}, {1, 0}}, true);
  // Two nodes now share a list of one UUID, so position 1 has no identity. The scores can still be
  // computed; the failure belongs to the step that makes rows.
  nameless.node_uuids.resize(1);
  // The bound is the number of rank members in the catalog. A member added there is not covered
  // until this loop and the one in the next test are extended.
  for (uint8_t index = 0; index < 18; ++index) {
    const std::string by(algorithm_name(AlgorithmId{AlgorithmFamily::kRank, index}));
    // Degree is left out of the stray target check: counting a node's entries does not need their
    // targets.
    if (by != "degree") {
      const AlgorithmExecutionContext context;
      const auto out = run_rank(by, stray, context);
      ASSERT_FALSE(out) << by;
      EXPECT_EQ(out.error().message(), "adjacency references an unselected node") << by;
    }
    const AlgorithmExecutionContext context;
    const auto out = run_rank(by, nameless, context);
    ASSERT_FALSE(out) << by;
    EXPECT_EQ(out.error().message(), "selected node has no UUID identity") << by;
  }
}

TEST(RankMembersTest, EmptySelectionGivesNoRows) {
  // No nodes is a valid input: each member must succeed with an empty result and not trip over a
  // division by the node count or a maximum of nothing.
  const auto empty = rank_projection(0, {}, true);
  for (uint8_t index = 0; index < 18; ++index) {
    const AlgorithmId id{AlgorithmFamily::kRank, index};
    const AlgorithmExecutionContext context;
    const auto out = run_rank(std::string(algorithm_name(id)), empty, context);
    ASSERT_TRUE(out) << algorithm_name(id);
    EXPECT_TRUE(out->rows.empty());
  }
}

TEST(RankMembersTest, ScoreRangeTexts) {
  struct Range {
    uint64_t count;
    bool fits;
  };
  // A double holds each integer up to 2^53 exactly. 2^53 + 1 has no double of its own and would be
  // rounded to a neighbour, so it is the first count refused.
  for (const auto& c : std::vector<Range>{{0, true},
                                          {(uint64_t{1} << 53) - 1, true},
                                          {uint64_t{1} << 53, true},
                                          {(uint64_t{1} << 53) + 1, false},
                                          {UINT64_MAX, false}}) {
    const auto score = count_to_score(c.count, "triangle count");
    ASSERT_EQ(score.has_value(), c.fits) << c.count;
    if (c.fits) {
      EXPECT_EQ(*score, static_cast<double>(c.count));
    } else {
      EXPECT_EQ(score.error().fmt(),
                "C++ algorithm execution failed: triangle count exceeds supported score range");
    }
  }
  EXPECT_EQ(score_range_failure("node degree").message(),
            "node degree exceeds supported score range");
  EXPECT_EQ(kNarrowScoreCount, uint64_t{1} << 32);
}

// The observed value includes the checkpoint that crossed the limit, so a budget of 10,000 reports
// 10,001.
std::string iteration_text(uint64_t observed, uint64_t limit = 10'000) {
  return "algorithm iteration limit exceeded: observed " + std::to_string(observed) +
         ", limit " + std::to_string(limit);
}

// A spent budget leads with the member and the graph it met, then the budget's own text.
std::string spent_budget_text(std::string_view by, uint64_t nodes, uint64_t entries) {
  return std::string(by) + " spent its whole budget of 10000 iteration units on a graph of " +
         std::to_string(nodes) + " nodes and " + std::to_string(entries) +
         " adjacency entries (the README's Limits give the graph sizes each algorithm reaches): " +
         iteration_text(10'001);
}

// Every node takes a checkpoint in these members, so 10,000 nodes fit and 10,001 do not.
TEST(RankMembersTest, NodeBudgetOfTheSearchMembers) {
  // Without edges the cost comes from the nodes alone, so these two sizes lie exactly on either
  // side of the budget.
  const auto fits = rank_projection(10'000, {}, true);
  const auto over = rank_projection(10'001, {}, true);
  for (const std::string by : {"betweenness", "closeness", "harmonic_closeness",
                               "clustering_coefficient", "triangles", "celf"}) {
    const AlgorithmExecutionContext over_context;
    const auto failed = run_rank(by, over, over_context);
    ASSERT_FALSE(failed) << by;
    EXPECT_EQ(failed.error().fmt(), spent_budget_text(by, 10'001, 0)) << by;
    if (by == "celf") continue;  // its re-evaluations take more
    const AlgorithmExecutionContext context;
    EXPECT_TRUE(run_rank(by, fits, context)) << by;
  }
}

// The pairwise members take a checkpoint every 1024 candidate steps: 3,200² steps fit.
TEST(RankMembersTest, NodeBudgetOfThePairwiseLinkScores) {
  // 3,200² is 10,240,000 steps, exactly 10,000 blocks of 1024, so the budget is used to the last
  // unit. One node more gives 10,246,401 steps, which need 10,007 checkpoints.
  const auto fits = rank_projection(3'200, {}, true);
  const auto over = rank_projection(3'201, {}, true);
  for (const std::string by :
       {"common_neighbors", "total_neighbors", "adamic_adar", "resource_allocation"}) {
    const AlgorithmExecutionContext context;
    EXPECT_TRUE(run_rank(by, fits, context)) << by;
    EXPECT_EQ(context.iterations_used(), 10'000u) << by;
    const AlgorithmExecutionContext over_context;
    const auto failed = run_rank(by, over, over_context);
    ASSERT_FALSE(failed) << by;
    // Only the start and end of the text are compared; the graph sizes in the middle are covered
    // by the search members' test.
    EXPECT_TRUE(failed.error().fmt().starts_with(by + " spent its whole budget of 10000"))
        << failed.error().fmt();
    EXPECT_TRUE(failed.error().fmt().ends_with(iteration_text(10'001))) << by;
  }
  // Preferential attachment is not bound by the number of pairs: it must get through the size that
  // the other four refuse.
  const AlgorithmExecutionContext context;
  EXPECT_TRUE(run_rank("preferential_attachment", over, context));
}

// Each round of ArticleRank and of the eigenvector iteration is charged one checkpoint and one
// more per 1024 entries after the first: over the 2,070 entries of a complete graph of 46 nodes
// (among isolated ones) three a round, and a budget one short of what a run used fails on its
// last checkpoint, as the non-convergence of the round before.
TEST(RankMembersTest, RoundsAreChargedPerEntry) {
  std::vector<Edge> edges;
  // Each ordered pair of distinct nodes gives 46 * 45 = 2,070 entries, just past 2048, so a round
  // takes checkpoints at 0, 1024 and 2048. With 45 nodes there would be 1,980 entries and only
  // two.
  for (uint64_t a = 0; a < 46; ++a) {
    for (uint64_t b = 0; b < 46; ++b) {
      if (a != b) edges.emplace_back(a, b);
    }
  }
  const auto projection = rank_projection(3'000, edges, true);
  for (const std::string by : {"article_rank", "eigenvector"}) {
    const AlgorithmExecutionContext context;
    ASSERT_TRUE(run_rank(by, projection, context)) << by;
    const uint64_t used = context.iterations_used();
    EXPECT_EQ(used % 3, 0u) << by;
    AlgorithmLimits limits;
    // If a run used 30 units, that is ten rounds of three. A limit of 29 lets nine rounds finish
    // and fails on the last checkpoint of the tenth, so the text must say 30 / 3 - 1 = 9
    // iterations. The check that the use divides by 3 has to hold for this sum to be right.
    limits.max_iterations = used - 1;
    const AlgorithmExecutionContext short_context(limits);
    const auto out = run_rank(by, projection, short_context);
    ASSERT_FALSE(out) << by;
    EXPECT_EQ(out.error().kind(), AlgorithmError::Kind::kNotConverged) << by;
    EXPECT_EQ(out.error().fmt(), by + " did not converge after " + std::to_string(used / 3 - 1) +
                                     " iterations; try directed=False, which reads the graph "
                                     "undirected")
        << by;
  }
}

}  // namespace
}  // namespace kw::algorithms::rank_members_test
