/*
 * Checks neighbour lists and the core numbers peeled from them on small projections built in
 * memory, with expected values that can be worked out by hand. Each case runs on its own context,
 * because the checkpoint counts are read back from the context the call charged. The last test
 * feeds a projection to the clustering operator, whose communities must equal the core numbers.
 */
#include "algorithms/rank/core_numbers.h"

#include <gtest/gtest.h>

#include "algorithms/rank/rank_k_core.h"
#include "algorithms/projection/selected_neighbours.h"
#include "rank_test_graph.h"

namespace kw::algorithms::core_numbers_test {
namespace {

using testing::Edge;
using testing::rank_projection;

TEST(SelectedNeighboursTest, Lists) {
  struct Case {
    std::string name;
    uint64_t nodes;
    std::vector<Edge> edges;
    bool symmetric;
    NeighborLists lists;
  };
  // The projection is built directed in each case, so any symmetry comes from the builder's own
  // flag. With edges 2->0 and 0->1 the symmetric form gives node 0 both neighbours in ascending
  // order, {1, 2}.
  const std::vector<Case> cases = {
      {"parallel edges give one entry, a loop none", 2, {{0, 1}, {0, 1}, {1, 1}}, false,
       {{1}, {}}},
      {"symmetric lists both ends", 3, {{2, 0}, {0, 1}}, true, {{1, 2}, {0}, {0}}},
      {"as given lists the own end only", 3, {{2, 0}, {0, 1}}, false, {{1}, {}, {0}}},
      {"isolated nodes keep an empty list", 3, {}, true, {{}, {}, {}}},
  };
  for (const auto& c : cases) {
    const AlgorithmExecutionContext context;
    const auto lists =
        build_neighbor_lists(rank_projection(c.nodes, c.edges, true), context, c.symmetric);
    ASSERT_TRUE(lists) << c.name;
    EXPECT_EQ(*lists, c.lists) << c.name;
  }
  auto stray = rank_projection(2, {{0, 1}}, true);
  // Valid positions in a two-node selection are 0 and 1, so target 2 is the first one out of
  // range.
  stray.entries[0].target = 2;
  const AlgorithmExecutionContext context;
  const auto lists = build_neighbor_lists(stray, context, true);
  ASSERT_FALSE(lists);
  EXPECT_EQ(lists.error().message(), "adjacency references an unselected node");
}

// One checkpoint before entry 0, 1024, 2048, ...: 2049 entries take three.
TEST(SelectedNeighboursTest, CheckpointEvery1024Entries) {
  // All the edges are the same pair: the count must follow entries read, not the single neighbour
  // that is kept.
  std::vector<Edge> edges(2049, Edge{0, 1});
  const AlgorithmExecutionContext context;
  ASSERT_TRUE(build_neighbor_lists(rank_projection(2, edges, true), context, false));
  EXPECT_EQ(context.iterations_used(), 3u);
}

TEST(CoreNumbersTest, Cores) {
  struct Case {
    std::string name;
    uint64_t nodes;
    std::vector<Edge> edges;
    std::vector<uint64_t> cores;
  };
  // A node's degree only bounds its core: in the clique case node 0 has four neighbours, yet its
  // core is 3, since the pendant is peeled first.
  const std::vector<Case> cases = {
      {"empty selection", 0, {}, {}},
      {"isolated node and one with only a loop", 2, {{1, 1}}, {0, 0}},
      {"triangle", 3, {{0, 1}, {1, 2}, {2, 0}}, {2, 2, 2}},
      {"path", 3, {{0, 1}, {1, 2}}, {1, 1, 1}},
      {"clique of four and a pendant", 5,
       {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}, {4, 0}}, {3, 3, 3, 3, 1}},
      {"parallel edges do not raise a core", 2, {{0, 1}, {0, 1}, {1, 0}}, {1, 1}},
  };
  for (const auto& c : cases) {
    const AlgorithmExecutionContext context;
    const auto cores = core_numbers(rank_projection(c.nodes, c.edges, true), context);
    ASSERT_TRUE(cores) << c.name;
    EXPECT_EQ(*cores, c.cores) << c.name;
  }
}

// Checkpoints before entries, pops and neighbour visits 0, 1024, 2048, ...: a star of 1025
// leaves lists 1025 entries (2), pops 2050 pairs counting the outdated ones (3) and visits 2050
// neighbours (3).
TEST(CoreNumbersTest, CheckpointCadence) {
  std::vector<Edge> edges;
  // Each of the 1025 edges is visited from both ends, which makes the 2050 neighbour visits.
  for (uint64_t leaf = 1; leaf <= 1025; ++leaf) edges.push_back({0, leaf});
  const AlgorithmExecutionContext context;
  const auto cores = core_numbers(rank_projection(1026, edges, true), context);
  ASSERT_TRUE(cores);
  EXPECT_EQ(context.iterations_used(), 2u + 3u + 3u);
}

TEST(CoreNumbersTest, DecompositionUsesTheCoresAsCommunities) {
  const AlgorithmExecutionContext context;
  const auto projection =
      rank_projection(6, {{0, 1}, {1, 2}, {2, 0}, {0, 3}, {4, 5}, {5, 4}}, false);
  const auto output = KCoreDecompositionCluster().execute(projection, context);
  ASSERT_TRUE(output) << output.error().fmt();
  std::vector<int64_t> communities;
  for (const auto& row : output->rows) communities.push_back(std::get<int64_t>(row[1]));
  EXPECT_EQ(communities, (std::vector<int64_t>{2, 2, 2, 1, 1, 1}));
  const auto id = KCoreDecompositionCluster().capability().id;
  EXPECT_EQ(id.family, AlgorithmFamily::kCluster);
  EXPECT_EQ(id.index, 17);
  EXPECT_EQ(build_algorithm_output(id.family, id.index, *output).has_value(), true);
}

}  // namespace
}  // namespace kw::algorithms::core_numbers_test
