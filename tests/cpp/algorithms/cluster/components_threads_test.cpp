// Connected components on several threads: the ids a search in position order gives, and the
// failures and checkpoints of a one-thread pass.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "algorithms/cluster/cluster_family.h"
#include "algorithms/projection/projection_order.h"
#include "cluster_test_graph.h"
#include "contract/algorithm_catalog.h"

namespace kw::algorithms::components_threads_test {
namespace {

using testing::EdgeList;
using testing::communities;
using testing::ends_of;
using testing::make_projection;

// Component ids by a breadth-first search from each unlabelled position in ascending order.
std::vector<int64_t> searched_ids(const AlgorithmProjection& p) {
  const uint64_t n = p.nodes.size();
  std::vector<std::vector<uint64_t>> adjacent(n);
  // Enters each entry in both directions, so a directed edge joins its ends whichever way it
  // points. Undirected edges and loops end up listed more than once, which is harmless because a
  // labelled position is not queued again.
  for (uint64_t a = 0; a < n; ++a) {
    for (const auto& e : p.neighbours_at(a)) {
      adjacent[a].push_back(e.target);
      adjacent[e.target].push_back(a);
    }
  }
  std::vector<int64_t> ids(n, -1);
  int64_t next = 0;
  // Starting from the lowest unlabelled position numbers the components by their smallest member:
  // the one holding position 0 gets id 0.
  for (uint64_t s = 0; s < n; ++s) {
    if (ids[s] >= 0) continue;
    std::vector<uint64_t> queue{s};
    ids[s] = next;
    // The queue grows inside this loop, so it is walked by index; `push_back` may move its
    // storage. Labelling a position when it is pushed, not when it is taken out, keeps it from
    // entering twice.
    for (size_t q = 0; q < queue.size(); ++q) {
      for (const uint64_t t : adjacent[queue[q]]) {
        if (ids[t] < 0) {
          ids[t] = next;
          queue.push_back(t);
        }
      }
    }
    ++next;
  }
  return ids;
}

// Ends are drawn independently, so loops and repeated pairs can occur, and the members have to
// cope with them.
EdgeList random_edges(uint64_t n, uint64_t m, uint64_t seed) {
  std::mt19937_64 rng(seed);
  EdgeList edges;
  for (uint64_t k = 0; k < m; ++k) edges.emplace_back(rng() % n, rng() % n);
  return edges;
}

TEST(ComponentsThreadsTest, IdsMatchASearchInPositionOrderAtEveryThreadCount) {
  struct Case {
    std::string name;
    uint64_t nodes;
    EdgeList edges;
    bool directed;
  };
  EdgeList falling_chain;  // every union joins the far end of a long chain
  // Lists (39999, 39998) first and (1, 0) last, so position 0, whose component must get id 0, is
  // met only by the final edge.
  for (uint64_t i = 40000; i > 1; --i) falling_chain.emplace_back(i - 1, i - 2);
  EdgeList interleaved;  // two components whose positions alternate
  // Links each position to the one two further on, so even and odd positions form the two
  // components and the expected ids run 0, 1, 0, 1.
  for (uint64_t i = 0; i + 2 < 30000; ++i) interleaved.emplace_back(i, i + 2);
  // In the sparse case 30,000 edges over 50,000 nodes leave at least 20,000 components. With no
  // edges, each node's id is its own position.
  const std::vector<Case> cases = {
      {"sparse random directed, many components", 50000, random_edges(50000, 30000, 7), true},
      {"dense random undirected, one giant component", 30000, random_edges(30000, 90000, 8),
       false},
      {"a chain listed from its far end", 40000, falling_chain, true},
      {"two interleaved chains", 30000, interleaved, false},
      {"isolated nodes only", 20000, {}, false},
  };
  for (const auto& c : cases) {
    const auto projection = make_projection(c.nodes, c.edges, c.directed);
    const auto expected = searched_ids(projection);
    for (const size_t threads : {1, 4, 8}) {
      // A new context for each run, so no checkpoints carry over from one thread count to the
      // next.
      AlgorithmExecutionContext context;
      context.set_threads(threads);
      auto output = execute_cluster_member(kClusterComponents, projection, context);
      ASSERT_TRUE(output) << c.name << ": " << output.error().fmt();
      EXPECT_EQ(communities(*output), expected) << c.name << " at " << threads << " threads";
    }
  }
}

TEST(ComponentsThreadsTest, FailuresAndBudgetAsOneThreadMeetsThem) {
  // 100,000 entries: a pass checkpoints before entries 0, 16384, ...; the nodes' pass after.
  auto base = make_projection(50000, random_edges(50000, 100000, 9), true);
  struct Case {
    std::string name;
    std::optional<uint64_t> bad_entry;
    uint64_t max_iterations;
    std::string error;  // empty: succeeds
  };
  // Budget 3 covers the checkpoints before entries 0, 16384 and 32768. Entry 40000 lies in that
  // third block and is reached; 70000 lies behind the checkpoint at 49152, which is refused first.
  // A whole call takes 7 checkpoints for the 100,000 entries and 4 for the 50,000 nodes, so 11
  // suffice and 10 do not.
  const std::vector<Case> cases = {
      {"a bad entry reached within the budget", 40000, 3, "adjacency references an unselected"},
      {"a bad entry past the budget", 70000, 3, "iteration"},
      {"the budget the whole call needs", std::nullopt, 7 + 4, ""},
      {"one checkpoint short", std::nullopt, 7 + 3, "iteration"},
  };
  for (const auto& c : cases) {
    auto projection = base;
    // Valid targets are positions 0 to n - 1, so n is the first one outside.
    if (c.bad_entry) projection.entries[*c.bad_entry].target = projection.nodes.size();
    // Eight threads may look at a late entry early, but the error must be the one a pass in entry
    // order meets first.
    for (const size_t threads : {1, 8}) {
      AlgorithmLimits limits;
      limits.max_iterations = c.max_iterations;
      AlgorithmExecutionContext context(limits);
      context.set_threads(threads);
      auto output = execute_cluster_member(kClusterComponents, projection, context);
      if (c.error.empty()) {
        EXPECT_TRUE(output) << c.name << ": " << output.error().fmt();
      } else {
        ASSERT_FALSE(output) << c.name;
        EXPECT_NE(output.error().fmt().find(c.error), std::string::npos)
            << c.name << ": " << output.error().fmt();
      }
    }
  }
}

TEST(ComponentsThreadsTest, RowEndsGiveTheProjectionsIdsAndCheckpoints) {
  struct Case {
    std::string name;
    uint64_t nodes;
    EdgeList edges;
    bool directed;
    bool noted_both_ends;  // the projection knows every row is listed at both its ends
  };
  EdgeList loops = random_edges(20000, 40000, 11);
  // Adds 2,858 loops, at 0, 7, 14 and so on. An undirected projection lists a loop twice in its
  // node's row, as it lists other edges once at each end.
  for (uint64_t i = 0; i < 20000; i += 7) loops.emplace_back(i, i);
  const std::vector<Case> cases = {
      {"undirected with loops", 20000, loops, false, false},
      {"undirected with loops, both ends noted", 20000, loops, false, true},
      {"directed", 50000, random_edges(50000, 30000, 12), true, false},
  };
  for (const auto& c : cases) {
    const auto projection = make_projection(c.nodes, c.edges, c.directed);
    // Set only for an undirected case, since a directed projection lists an edge under its source
    // alone. The same edges also run without the note, and both must give the same ids.
    if (c.noted_both_ends) note_rows_listed_at_both_ends(projection);
    const auto ends = ends_of(projection, c.edges, c.directed);
    const auto expected = searched_ids(projection);
    for (const size_t threads : {1, 8}) {
      AlgorithmExecutionContext by_projection;
      by_projection.set_threads(threads);
      auto full = execute_cluster_member(kClusterComponents, projection, by_projection);
      ASSERT_TRUE(full) << c.name << ": " << full.error().fmt();
      EXPECT_EQ(communities(*full), expected) << c.name;
      AlgorithmExecutionContext by_ends;
      by_ends.set_threads(threads);
      auto rows = execute_over_ends(kClusterComponents, ends, by_ends);
      ASSERT_TRUE(rows) << c.name << ": " << rows.error().fmt();
      EXPECT_EQ(communities(*rows), expected) << c.name << " at " << threads << " threads";
      // The rows are fewer than the entries they stand for: 42,859 rows, one of them unlisted,
      // against 85,716 entries in the undirected cases. The budget spent must agree all the same.
      EXPECT_EQ(by_ends.iterations_used(), by_projection.iterations_used()) << c.name;
      // Takes one from the count used, which must therefore not be zero; each case here has nodes
      // and edges to spend checkpoints on.
      testing::expect_short_budget_refused_alike(kClusterComponents, projection, ends,
                                                 by_projection.iterations_used(), c.name);
    }
  }
}

}  // namespace
}  // namespace kw::algorithms::components_threads_test
