/*
 * Checks the partition helpers that the clustering algorithms share: building a simple community
 * graph from a projection, moving vertices between communities, renumbering labels, condensing
 * communities into vertices, and emitting result rows. Small hand-worked graphs pin exact maps,
 * labels and error texts. Larger seeded graphs use the ordered-map functions as the reference:
 * their result is flattened with community_csr and the flat, threaded builders must equal it at
 * several thread counts. Those comparisons cover the checkpoint count in the execution context as
 * well as the arrays.
 */
#include "algorithms/cluster/cluster_partition.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "algorithms/cluster/cluster_test_graph.h"

namespace kw::algorithms::cluster_partition_test {
namespace {

using testing::make_projection;

TEST(ClusterPartitionTest, CommunityGraphCollapsesLoopsAndParallels) {
  // Three parallel edges both ways and a self-loop: one pair of weight 1, no self entry.
  const auto p = make_projection(2, {{0, 1}, {0, 1}, {1, 0}, {1, 1}}, true);
  const AlgorithmExecutionContext context;
  const auto graph = build_community_graph(p, context);
  // The ASSERT form leaves the test here on failure, because the lines below dereference the
  // result and that is only valid when it holds a value.
  ASSERT_TRUE(graph);
  ASSERT_EQ(graph->vertex_count(), 2u);
  EXPECT_EQ(graph->adjacency[0], (std::map<uint64_t, double>{{1, 1.0}}));
  EXPECT_EQ(graph->adjacency[1], (std::map<uint64_t, double>{{0, 1.0}}));
  EXPECT_EQ(graph->members, (std::vector<std::vector<uint64_t>>{{0}, {1}}));
}

TEST(ClusterPartitionTest, UnselectedNeighbourIsRefused) {
  auto p = make_projection(2, {{0, 1}});
  // Two nodes give positions 0 and 1, so 7 names no selected node. The builder has to report this
  // as an error rather than use the target as a row index.
  p.entries[0].target = 7;
  const AlgorithmExecutionContext context;
  const auto graph = build_community_graph(p, context);
  ASSERT_FALSE(graph);
  EXPECT_EQ(graph.error().fmt(),
            "C++ algorithm execution failed: adjacency references an unselected node");
}

TEST(ClusterPartitionTest, LocalMoving) {
  struct Case {
    std::string name;
    uint64_t n;
    testing::EdgeList edges;
    std::vector<uint64_t> expected;
  };
  // Expected labels are numbered by first appearance, so an isolated vertex 0 takes label 0 and
  // the triangle after it takes 1. For the path, splitting into pairs gives modularity 2/3 - 2 *
  // (3/6)^2 = 1/6, against 0 for one community of all four.
  const std::vector<Case> cases = {
      {"empty", 0, {}, {}},
      {"no edges keeps the identity", 3, {}, {0, 1, 2}},
      {"triangle and an isolated vertex", 4, {{1, 2}, {2, 3}, {1, 3}}, {0, 1, 1, 1}},
      {"two triangles joined", 6, {{0, 1}, {1, 2}, {0, 2}, {2, 3}, {3, 4}, {4, 5}, {3, 5}},
       {0, 0, 0, 1, 1, 1}},
      {"path of four", 4, {{0, 1}, {1, 2}, {2, 3}}, {0, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    const AlgorithmExecutionContext context;
    const auto graph = build_community_graph(make_projection(c.n, c.edges), context);
    ASSERT_TRUE(graph) << c.name;
    const auto labels = run_local_moving(graph->adjacency, std::nullopt, "Louvain", context);
    ASSERT_TRUE(labels) << c.name;
    EXPECT_EQ(*labels, c.expected) << c.name;
  }
}

TEST(ClusterPartitionTest, LocalMovingRefusesBadStartPartitions) {
  const CommunityAdjacency adjacency(2);
  const AlgorithmExecutionContext context;
  // The first start has one label for two vertices; the second has the right length, but its label
  // 2 is not below the vertex count of 2. Both must give the same refusal.
  for (const auto& start : {std::vector<uint64_t>{0}, std::vector<uint64_t>{0, 2}}) {
    const auto labels = run_local_moving(adjacency, start, "Leiden", context);
    ASSERT_FALSE(labels);
    EXPECT_EQ(labels.error().message(), "invalid internal community partition");
  }
}

TEST(ClusterPartitionTest, NonFiniteWeightsNameTheCaller) {
  CommunityAdjacency adjacency(2);
  // One infinite cell in one direction is enough to make the total weight infinite. The refusal
  // carries the name passed by the caller.
  adjacency[0][1] = std::numeric_limits<double>::infinity();
  adjacency[1][0] = 1.0;
  const AlgorithmExecutionContext context;
  const auto labels = run_local_moving(adjacency, std::nullopt, "Modularity optimization", context);
  ASSERT_FALSE(labels);
  EXPECT_EQ(labels.error().message(), "Modularity optimization total edge weight is not finite");
  // Partition {0, 0} puts both vertices in one community, so the infinite weight lands in the
  // single condensed cell. This function takes no caller name, and its message says Louvain
  // whoever calls it.
  const auto condensed = condense_community_graph(adjacency, {{0}, {1}}, {0, 0}, 1, context);
  ASSERT_FALSE(condensed);
  EXPECT_EQ(condensed.error().message(), "Louvain condensed edge weight is not finite");
}

TEST(ClusterPartitionTest, RenumberAndCondense) {
  const AlgorithmExecutionContext context;
  std::vector<uint64_t> labels = {7, 3, 7, 9, 3};
  // Renumbering works in place and numbers labels by first appearance, not by size: 7 becomes 0, 3
  // becomes 1 and 9 becomes 2.
  ASSERT_TRUE(renumber_communities(labels, context));
  EXPECT_EQ(labels, (std::vector<uint64_t>{0, 1, 0, 2, 1}));
  // Labels that are positions and labels that are not number alike.
  const std::vector<std::pair<std::vector<uint64_t>, std::vector<uint64_t>>> cases = {
      {{4, 1, 4, 0, 1}, {0, 1, 0, 2, 1}},
      {{0, 1, 2}, {0, 1, 2}},
      {{2, 2, 2}, {0, 0, 0}},
      {{1, 5, 1}, {0, 1, 0}},
      {{}, {}},
  };
  for (const auto& [given, expected] : cases) {
    std::vector<uint64_t> renumbered = given;
    ASSERT_TRUE(renumber_communities(renumbered, context));
    EXPECT_EQ(renumbered, expected);
  }

  const auto graph = build_community_graph(make_projection(3, {{0, 1}, {1, 2}}), context);
  ASSERT_TRUE(graph);
  const auto condensed =
      condense_community_graph(graph->adjacency, graph->members, {0, 0, 1}, 2, context);
  ASSERT_TRUE(condensed);
  // Edge 0-1 lies inside community 0 and is stored in both vertices' rows, so it adds 1.0 twice to
  // the self entry. The row then sums to 3, the degrees 1 + 2 of its members; edge 1-2 leaves 1.0
  // in each direction.
  EXPECT_EQ(condensed->adjacency[0], (std::map<uint64_t, double>{{0, 2.0}, {1, 1.0}}));
  EXPECT_EQ(condensed->adjacency[1], (std::map<uint64_t, double>{{0, 1.0}}));
  EXPECT_EQ(condensed->members, (std::vector<std::vector<uint64_t>>{{0, 1}, {2}}));
}

TEST(ClusterPartitionTest, CondensedRowsAreTheOrderedMapsAtAnyThreadCount) {
  // Fractional weights, so a cell summed in another order shows; one community holding most of
  // the entries and many small ones, so the threads' ranges split the communities unevenly.
  constexpr uint64_t n = 4000;
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> draw(0.1, 1.1);
  CommunityAdjacency adjacency(n);
  for (uint64_t a = 0; a < n; ++a) {
    if (a % 9 == 0) adjacency[a][a] = draw(random);
    for (int k = 0; k < 20; ++k) {
      const uint64_t b = random() % n;
      // A self draw would add its weight twice to one diagonal cell, so it is skipped and the
      // diagonal holds only the single draw made above.
      if (b == a) continue;
      const double w = draw(random);
      adjacency[a][b] += w;
      adjacency[b][a] += w;
    }
  }
  constexpr uint64_t communities = 301;
  std::vector<uint64_t> partition(n);
  std::vector<std::vector<uint64_t>> members(n);
  for (uint64_t v = 0; v < n; ++v) {
    // The first 1500 vertices form community 0. Since 7919 and 300 share no factor, each run of
    // 300 later vertices meets every label from 1 to 300 once (1500 gives 1, 1501 gives 120), so
    // no community is empty and the small ones hold eight or nine vertices.
    partition[v] = v < 1500 ? 0 : 1 + (v * 7919) % (communities - 1);
    members[v] = {v};
  }
  const AlgorithmExecutionContext reference_context;
  const auto reference = condense_community_graph(adjacency, members, partition, communities,
                                                  reference_context);
  ASSERT_TRUE(reference);
  const CommunityCsr expected = community_csr(reference->adjacency);
  for (const size_t threads : {1, 2, 7}) {
    AlgorithmExecutionContext context;
    context.set_threads(threads);
    const auto condensed =
        condense_community_csr(community_csr(adjacency), partition, communities, context);
    ASSERT_TRUE(condensed) << threads;
    EXPECT_EQ(condensed->offsets, expected.offsets) << threads;
    EXPECT_EQ(condensed->targets, expected.targets) << threads;
    // Exact equality of doubles, with no tolerance: a cell's terms must be added in the reference
    // order however the work is split.
    EXPECT_EQ(condensed->weights, expected.weights) << threads;
    EXPECT_EQ(context.iterations_used(), reference_context.iterations_used()) << threads;
  }
}

TEST(ClusterPartitionTest, FlatRowsAreTheOrderedSimpleGraphAtAnyThreadCount) {
  // Skewed ends with repeats both ways, self-loops and rows the projection leaves out, enough of
  // them that the threads split the rows into several parts and a hub's row spans a part's
  // boundary; and a graph with no edges at all.
  struct Case {
    std::string name;
    uint64_t n;
    uint64_t edges;
  };
  const std::vector<Case> cases = {
      {"skewed with repeats and loops", 6000, 150000},
      {"no edges", 40, 0},
  };
  for (const auto& c : cases) {
    std::mt19937_64 random(29);
    testing::EdgeList edges;
    for (uint64_t e = 0; e < c.edges; ++e) {
      // A product of two draws: low positions are met far more often.
      const uint64_t a = (random() % c.n) * (random() % c.n) / c.n;
      const uint64_t b = e % 97 == 0 ? a : random() % c.n;
      // Alternating the direction puts the often-drawn low positions among both the sources and
      // the targets.
      edges.emplace_back(e % 2 ? a : b, e % 2 ? b : a);
    }
    const auto projection = make_projection(c.n, edges, true);
    const ListedEdgeEnds ends = testing::ends_of(projection, edges, true);
    const AlgorithmExecutionContext reference_context;
    const auto reference = build_community_graph(projection, reference_context);
    ASSERT_TRUE(reference) << c.name;
    const CommunityCsr expected = community_csr(reference->adjacency);
    for (const size_t threads : {1, 2, 5, 7}) {
      // Each build has its own context, so its checkpoint count can be compared with the reference
      // alone.
      AlgorithmExecutionContext from_projection;
      AlgorithmExecutionContext from_ends;
      from_projection.set_threads(threads);
      from_ends.set_threads(threads);
      const auto built = build_community_csr(projection, from_projection);
      const auto built_ends = build_community_csr(ends, from_ends);
      ASSERT_TRUE(built) << c.name << " on " << threads;
      ASSERT_TRUE(built_ends) << c.name << " on " << threads;
      for (const CommunityCsr* graph : {&*built, &*built_ends}) {
        EXPECT_EQ(graph->offsets, expected.offsets) << c.name << " on " << threads;
        EXPECT_EQ(graph->targets, expected.targets) << c.name << " on " << threads;
        EXPECT_EQ(graph->weights, expected.weights) << c.name << " on " << threads;
      }
      EXPECT_EQ(from_projection.iterations_used(), reference_context.iterations_used())
          << c.name << " on " << threads;
      EXPECT_EQ(from_ends.iterations_used(), reference_context.iterations_used())
          << c.name << " on " << threads;
    }
  }
}

TEST(ClusterPartitionTest, EmittedRows) {
  const auto p = make_projection(2, {});
  const AlgorithmExecutionContext context;
  // 2^63 is one more than the largest Int64 value, so the label cannot be emitted as a result.
  const auto too_large = emit_community_rows(p, {0, uint64_t{1} << 63}, 0, context);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "community count exceeds Int64 result range");
  const auto noise = emit_vector_community_rows(p, {-1, 0}, kClusterHdbscan, context);
  ASSERT_TRUE(noise);
  // The label -1 passes through unchanged, without being renumbered or refused.
  EXPECT_EQ(testing::communities(*noise), (std::vector<int64_t>{-1, 0}));
  EXPECT_EQ(std::get<UuidBytes>(noise->rows[1][0]), p.node_uuids[1]);
  const auto index = to_infomap_index(uint64_t{1} << 32, "module count");
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().message(), "Infomap module count exceeds supported numeric range");
  EXPECT_EQ(*to_infomap_index(7, "node count"), 7.0);
}

}  // namespace
}  // namespace kw::algorithms::cluster_partition_test
