// PageRank on several threads gives the bits of a one-thread push over the outgoing rows.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>

#include "algorithms/rank/rank_family.h"
#include "algorithms/rank/rank_pagerank.h"
#include "algorithms/rank/rank_scores.h"
#include "contract/algorithm_catalog.h"
#include "rank_test_graph.h"

namespace kw::algorithms::rank_threads_test {
namespace {

using testing::Edge;
using testing::rank_projection;

// Each call registers the whole rank family in a registry of its own, so runs have no registry
// state in common. A failed name lookup, registration or run comes back as the error, and the
// tests assert on it.
AlgoResult<AlgorithmOutput> run_pagerank(const AlgorithmProjection& projection,
                                         const AlgorithmExecutionContext& context) {
  const auto id = parse_algorithm(AlgorithmFamily::kRank, "pagerank");
  if (!id) return std::unexpected(AlgorithmError::capability_unavailable("pagerank"));
  AlgorithmRegistry registry;
  for (auto& implementation : rank_implementations()) {
    if (auto st = registry.register_implementation(std::move(implementation)); !st) {
      return std::unexpected(st.error());
    }
  }
  return registry.execute(*id, projection, context);
}

// The scores as one thread pushes each node's share along its rows in position order.
std::vector<double> pushed_pagerank(const AlgorithmProjection& p) {
  // Plain power iteration: x holds the current scores and y the next ones. The tests compare with
  // the result exactly, so the order of operations is part of the expected value; regrouping a sum
  // or product can change the last bits.
  const uint64_t n = p.nodes.size();
  const double nd = static_cast<double>(n);
  std::vector<double> x(n, 1.0 / nd);
  while (true) {
    // Nodes with an empty row have no target to push to. Their score is gathered here and spread
    // evenly below; without this the total would shrink at each step.
    double dangling = 0.0;
    for (uint64_t i = 0; i < n; ++i) {
      if (p.offsets[i + 1] == p.offsets[i]) dangling += x[i];
    }
    // Every node starts from the same base. With two nodes and one edge 0 -> 1, x = {0.5, 0.5}
    // gives dangling 0.5 and a base of 0.2125 + 0.075 = 0.2875; node 0 then pushes 0.425, so y =
    // {0.2875, 0.7125}, which still sums to 1. The long literal is the double that 1.0 - 0.85
    // yields; 0.15 is a different double.
    std::vector<double> y(n, (dangling * 0.85) / nd + 0.15000000000000002 / nd);
    for (uint64_t j = 0; j < n; ++j) {
      const uint64_t z = p.offsets[j + 1] - p.offsets[j];
      if (z == 0) continue;
      const double share = (x[j] * 0.85) / static_cast<double>(z);
      // Repeated edges each add a share, so a target listed twice in a row of four receives half
      // of what that row pushes.
      for (const auto& e : p.neighbours_at(j)) y[e.target] += share;
    }
    double diff = 0.0;
    for (uint64_t i = 0; i < n; ++i) diff += std::abs(x[i] - y[i]);
    x = std::move(y);
    // The bound on the summed change grows with the graph: 20000 nodes stop at 2e-6. x already
    // holds the newer scores here, and convergence is the only way out of the loop.
    if (1e-10 * nd >= diff) return x;
  }
}

// Endpoints drawn with skewed weights, so a few rows are long; self-loops and repeats included.
std::vector<Edge> skewed_edges(uint64_t n, uint64_t m, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<double> weights(n);
  // The weight falls as a power of the position: position 0 weighs 1 and position 31 weighs
  // 32^-0.8 = 0.0625, so low positions get the long rows.
  for (uint64_t i = 0; i < n; ++i) weights[i] = 1.0 / std::pow(static_cast<double>(i + 1), 0.8);
  std::discrete_distribution<uint64_t> pick(weights.begin(), weights.end());
  std::vector<Edge> edges;
  // Multiplying by 7919 modulo n moves the popular targets away from the popular sources. With n =
  // 20000 a pick of 3 becomes 23757 % 20000 = 3757, while 0 stays 0.
  for (uint64_t k = 0; k < m; ++k) edges.emplace_back(pick(rng), (pick(rng) * 7919) % n);
  return edges;
}

TEST(RankThreadsTest, PageRankIsTheOneThreadPushAtEveryThreadCount) {
  struct Case {
    std::string name;
    uint64_t nodes;
    std::vector<Edge> edges;
    bool directed;
  };
  std::vector<Edge> chain;
  // The last edge is 19999 -> 19998, and position 0 alone has an empty row.
  for (uint64_t i = 0; i + 1 < 20000; ++i) chain.emplace_back(i + 1, i);
  const std::vector<Case> cases = {
      {"skewed directed, many ranges", 30000, skewed_edges(30000, 150000, 3), true},
      {"skewed undirected", 20000, skewed_edges(20000, 60000, 4), false},
      {"a chain whose every score flows to one dangling end", 20000, chain, true},
      {"no edges", 9000, {}, true},
      {"one node with a self-loop", 1, {{0, 0}}, true},
  };
  for (const auto& c : cases) {
    const auto projection = rank_projection(c.nodes, c.edges, c.directed);
    const auto expected = pushed_pagerank(projection);
    // One thread is compared with the reference too, and the one-node case asks for more threads
    // than there are nodes.
    for (const size_t threads : {1, 3, 8}) {
      AlgorithmExecutionContext context;
      context.set_threads(threads);
      auto output = run_pagerank(projection, context);
      ASSERT_TRUE(output) << c.name << ": " << output.error().fmt();
      const auto scores = testing::output_scores(*output);
      ASSERT_EQ(scores.size(), expected.size()) << c.name;
      for (size_t i = 0; i < expected.size(); ++i) {
        // Exact equality is intended: a tolerance would hide a sum whose grouping depends on the
        // thread count.
        ASSERT_EQ(scores[i], expected[i])
            << c.name << " at " << threads << " threads, node " << i;
      }
    }
  }
}

TEST(RankThreadsTest, PageRankFailsOnTheFirstBadRowAtEveryThreadCount) {
  // Entries outside the selection in two ranges far apart.
  auto projection = rank_projection(20000, skewed_edges(20000, 40000, 5), true);
  const uint64_t n = projection.nodes.size();
  // Valid targets are 0 to n - 1. The targets are changed after the projection is built, because
  // rank_projection uses the endpoints to index its rows. The second one, n, is the smallest value
  // out of range.
  projection.entries[projection.offsets[12000]].target = n + 5;
  projection.entries.back().target = n;
  for (const size_t threads : {1, 8}) {
    AlgorithmExecutionContext context;
    context.set_threads(threads);
    auto output = run_pagerank(projection, context);
    ASSERT_FALSE(output);
    EXPECT_NE(output.error().fmt().find("adjacency references an unselected node"),
              std::string::npos)
        << output.error().fmt();
  }
}

// PageRank over the stored rows' ends gives the bits, checkpoints and refusals of PageRank over
// the projection of the same rows: directed, and undirected with each row (a self-loop too)
// listed at both its ends; a row the projection leaves out lists nothing.
TEST(RankThreadsTest, PageRankOverRowEndsIsPageRankOverTheProjection) {
  struct Case {
    std::string name;
    uint64_t nodes;
    std::vector<Edge> edges;
    bool directed;
  };
  std::vector<Edge> loops = skewed_edges(20000, 60000, 6);
  // Adds 4000 self-loops to those the random draw may hold, since a self-loop is where listing a
  // row at both ends is easiest to get wrong.
  for (uint64_t i = 0; i < 20000; i += 5) loops.emplace_back(i, i);
  const std::vector<Case> cases = {
      {"skewed directed", 30000, skewed_edges(30000, 150000, 3), true},
      {"skewed undirected with self-loops", 20000, loops, false},
      {"no edges", 9000, {}, true},
      {"one node with a self-loop, undirected", 1, {{0, 0}}, false},
  };
  for (const auto& c : cases) {
    std::vector<Edge> listed;
    for (const auto& [a, b] : c.edges) {
      listed.emplace_back(a, b);
      // A self-loop is listed twice as well: the single edge {0, 0} read undirected gives two
      // entries in row 0.
      if (!c.directed) listed.emplace_back(b, a);
    }
    // The directed flag stays true because both directions are already in the list. Passing false
    // would mirror each entry again, and rank_projection's own mirroring lists a self-loop only
    // once.
    const auto projection = rank_projection(c.nodes, listed, true);
    auto stored = std::make_shared<StoredNodes>();
    stored->nodes = projection.nodes;
    stored->node_uuids = projection.node_uuids;
    ListedEdgeEnds ends;
    ends.stored = stored;
    for (size_t k = 0; k < c.edges.size(); ++k) {
      ends.from.push_back(static_cast<uint32_t>(c.edges[k].first));
      ends.to.push_back(static_cast<uint32_t>(c.edges[k].second));
      // One unlisted row goes in right after the first edge, so the rows that follow sit one place
      // later than their edges. It must add neither score nor degree.
      if (k == 0) {
        ends.from.push_back(ListedEdgeEnds::kUnlisted);
        ends.to.push_back(ListedEdgeEnds::kUnlisted);
      }
    }
    // Counts adjacency entries, not stored rows. The undirected case has 64000 edges, so 64001
    // rows here but 128000 entries; the max_edges check below relies on this count.
    ends.entries = listed.size();
    for (const size_t threads : {1, 3, 8}) {
      AlgorithmExecutionContext by_projection;
      by_projection.set_threads(threads);
      auto expected = run_pagerank(projection, by_projection);
      ASSERT_TRUE(expected) << c.name << ": " << expected.error().fmt();
      AlgorithmExecutionContext by_ends;
      by_ends.set_threads(threads);
      auto output = run_pagerank_over_ends(ends, !c.directed, by_ends);
      ASSERT_TRUE(output) << c.name << ": " << output.error().fmt();
      const auto got = testing::scored_nodes(*output);
      const auto want = testing::scored_nodes(*expected);
      ASSERT_EQ(got.size(), want.size()) << c.name;
      ASSERT_EQ(got.size(), c.nodes) << c.name;
      for (size_t i = 0; i < want.size(); ++i) {
        // Each element is a (UUID, score) pair, so the row order has to agree as well as the bits
        // of the score.
        ASSERT_EQ(got[i], want[i])
            << c.name << " at " << threads << " threads, node " << i;
      }
      EXPECT_EQ(by_ends.iterations_used(), by_projection.iterations_used()) << c.name;
      // A run that used no iterations has no smaller cap to try, and subtracting one from zero
      // would not give one.
      if (by_projection.iterations_used() == 0) continue;
      AlgorithmLimits limits;
      // One iteration fewer than the successful run needed, so both forms must refuse rather than
      // return unconverged scores. These contexts keep their default thread count.
      limits.max_iterations = by_projection.iterations_used() - 1;
      AlgorithmExecutionContext short_projection(limits);
      AlgorithmExecutionContext short_ends(limits);
      auto refused = run_pagerank(projection, short_projection);
      auto refused_ends = run_pagerank_over_ends(ends, !c.directed, short_ends);
      ASSERT_FALSE(refused) << c.name;
      ASSERT_FALSE(refused_ends) << c.name;
      // The projection here lists both ends by hand under a directed flag; the row ends read
      // undirected, so their text leaves out the hint to read the graph undirected.
      std::string expected_text = refused.error().fmt();
      if (!c.directed) {
        // When the hint is absent, find returns npos and substr keeps the whole text.
        expected_text = expected_text.substr(0, expected_text.find("; try directed=False"));
      }
      EXPECT_EQ(refused_ends.error().fmt(), expected_text) << c.name;
    }
    // The limits every run is held to bound the run over the ends too: one node or one entry
    // fewer than the rows hold.
    AlgorithmLimits few_nodes;
    few_nodes.max_nodes = c.nodes - 1;
    AlgorithmLimits few_entries;
    few_entries.max_edges = listed.empty() ? 0 : listed.size() - 1;
    for (const AlgorithmLimits& limits : {few_nodes, few_entries}) {
      // With no entries there is no limit one below the count, so only the node limit is tried for
      // that case.
      if (limits.max_edges == 0 && listed.empty()) continue;
      const AlgorithmExecutionContext by_projection(limits);
      const AlgorithmExecutionContext by_ends(limits);
      auto refused = run_pagerank(projection, by_projection);
      auto refused_ends = run_pagerank_over_ends(ends, !c.directed, by_ends);
      ASSERT_FALSE(refused) << c.name;
      ASSERT_FALSE(refused_ends) << c.name;
      EXPECT_EQ(refused_ends.error().fmt(), refused.error().fmt()) << c.name;
    }
  }
}

}  // namespace
}  // namespace kw::algorithms::rank_threads_test
