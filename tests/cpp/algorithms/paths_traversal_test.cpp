/*
 * Checks breadth-first paths, depth-first search, random walks and the endpoint checks of
 * PathsImplementation on small graphs built by paths_graph. Expected results are written as node
 * numbers and turned into UUIDs with node_id_uuid or uuids_of where the output carries UUIDs.
 * Breadth-first and depth-first cases pin visiting order, and the random-walk cases pin seeding,
 * weights and early ends. Budget cases rely on the default limits of a context, which allow 10,000
 * iterations.
 */
#include "algorithms/paths_traversal.h"

#include <gtest/gtest.h>

#include "algorithms/paths_objects.h"
#include "paths_test_graph.h"

namespace kw::algorithms {
namespace {

using testing::node_id_uuid;
using testing::paths_graph;
using testing::TestEdge;
using testing::uuids_of;

// Pulls one column out of the output rows, in row order. std::get throws if the column holds
// another type, which fails the test.
std::vector<std::vector<UuidBytes>> column_paths(const AlgorithmOutput& output, size_t column) {
  std::vector<std::vector<UuidBytes>> out;
  for (const auto& row : output.rows) out.push_back(std::get<std::vector<UuidBytes>>(row[column]));
  return out;
}

TEST(PathsBfsTest, RowsByHopCountThenPosition) {
  struct Case {
    std::string label;
    uint64_t n;
    std::vector<TestEdge> edges;
    bool directed;
    std::optional<uint64_t> target;
    std::vector<std::vector<uint64_t>> paths;
  };
  // Row order and discovery order are separate rules. In "discovery order below the first hop" the
  // queue holds 4 before 3, but the hop 2 rows list 3 before 4. In "branches interleave by
  // position" the hop 2 rows end in 1 and 5 and the hop 3 rows in 3 and 4, though each pair comes
  // from different branches.
  const std::vector<Case> cases = {
      // Reaches 7 and 5 at hop 1 and 3 at hop 2: listed 5, 7, 3 after the source.
      {"hop order", 8, {{0, 7}, {7, 3}, {0, 5}}, true, std::nullopt, {{0}, {0, 5}, {0, 7}, {0, 7, 3}}},
      // 3 is discovered first through 1, the smaller node expanded first.
      {"first discoverer", 4, {{0, 2}, {0, 1}, {2, 3}, {1, 3}}, true, 3, {{0, 1, 3}}},
      {"parallel edges once", 2, {{0, 1}, {0, 1}}, true, std::nullopt, {{0}, {0, 1}}},
      {"undirected back", 2, {{1, 0}}, false, 1, {{0, 1}}},
      {"directed no way back", 2, {{1, 0}}, true, 1, {}},
      {"source is target", 2, {{0, 1}}, true, 0, {{0}}},
      // Rows list 2 before 6 at every depth, but each path follows its own branch down.
      {"branches interleave by position", 7, {{0, 6}, {0, 2}, {6, 1}, {2, 5}, {1, 3}, {5, 4}},
       true, std::nullopt, {{0}, {0, 2}, {0, 6}, {0, 6, 1}, {0, 2, 5}, {0, 6, 1, 3}, {0, 2, 5, 4}}},
      // 4 is queued before 3 (its parent 1 was), so 5 is discovered through 4, not through the
      // smaller 3.
      {"discovery order below the first hop", 6, {{0, 1}, {0, 2}, {1, 4}, {2, 3}, {4, 5}, {3, 5}},
       true, std::nullopt, {{0}, {0, 1}, {0, 2}, {0, 2, 3}, {0, 1, 4}, {0, 1, 4, 5}}},
      {"deep target", 6, {{0, 1}, {0, 2}, {1, 4}, {2, 3}, {4, 5}, {3, 5}}, true, 5,
       {{0, 1, 4, 5}}},
  };
  for (const auto& c : cases) {
    const auto projection = paths_graph(c.n, c.edges, c.directed);
    const AlgorithmExecutionContext context;
    const auto output = breadth_first_paths(projection, 0, c.target, context);
    ASSERT_TRUE(output) << c.label;
    std::vector<std::vector<UuidBytes>> want;
    for (const auto& p : c.paths) want.push_back(uuids_of(p));
    EXPECT_EQ(column_paths(*output, 3), want) << c.label;
    for (size_t i = 0; i < c.paths.size(); ++i) {
      // The cost column counts hops as a double, one less than the nodes on the path: {0, 6, 1, 3}
      // gives 3.0.
      EXPECT_EQ(std::get<double>(output->rows[i][2]), static_cast<double>(c.paths[i].size() - 1));
      EXPECT_EQ(std::get<UuidBytes>(output->rows[i][1]), node_id_uuid(c.paths[i].back()));
    }
  }
}

TEST(PathsDfsTest, PreorderAndBudget) {
  struct Case {
    std::string label;
    uint64_t n;
    std::vector<TestEdge> edges;
    std::vector<DfsRecord> expected;
  };
  // In "deeper first visit" node 2 is a neighbour of 0, but node 1 is taken first and leads to it,
  // so its record says depth 2. A node is recorded once, whichever edges lead to it again.
  const std::vector<Case> cases = {
      // s->a, s->b, a->b: b is reached through a.
      {"through the smaller", 3, {{0, 1}, {0, 2}, {1, 2}}, {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}},
      {"no edges", 2, {}, {{0, 0, 0}}},
      {"self-loop and parallel", 2, {{0, 0}, {0, 1}, {0, 1}}, {{0, 0, 0}, {1, 1, 1}}},
      // Pushed from 0 at depth 1, recorded from 1 at depth 2 first.
      {"deeper first visit", 3, {{0, 2}, {0, 1}, {1, 2}}, {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}},
  };
  for (const auto& c : cases) {
    const auto projection = paths_graph(c.n, c.edges);
    const AlgorithmExecutionContext context;
    const auto records = depth_first_search(projection, 0, context);
    ASSERT_TRUE(records) << c.label;
    EXPECT_EQ(*records, c.expected) << c.label;
  }
  // One unit per visited node: 10,000 nodes pass, 10,001 fail.
  for (const uint64_t n : {10'000u, 10'001u}) {
    std::vector<TestEdge> chain;
    // Links n nodes with n - 1 edges in a single line, so the search has to go as deep as the
    // graph has nodes.
    for (uint64_t i = 0; i + 1 < n; ++i) chain.push_back({i, i + 1});
    const auto projection = paths_graph(n, chain);
    const AlgorithmExecutionContext context;
    const auto records = depth_first_search(projection, 0, context);
    if (n == 10'000) {
      ASSERT_TRUE(records);
      // In a chain the last node visited is also the deepest, n - 1 edges from the source.
      EXPECT_EQ(records->back().depth, 9'999u);
    } else {
      ASSERT_FALSE(records);
      EXPECT_EQ(records.error().fmt(), "algorithm iteration limit exceeded: observed 10001, limit 10000");
    }
  }
}

TEST(PathsRandomWalkTest, DrawsAndLimits) {
  const auto star = paths_graph(4, {{0, 1, 1.0}, {0, 2, 0.0}, {0, 3, 2.0}, {1, 0, 1.0}, {3, 0, 1.0}},
                                /*directed=*/true);
  const AlgorithmExecutionContext context;
  // The same seed with 3 and with 5 walks: asking for more walks must append to the list without
  // changing the earlier ones.
  const auto three = random_walks(star, {node_id_uuid(0)}, 3, 4, 42, false, context);
  const auto five = random_walks(star, {node_id_uuid(0)}, 5, 4, 42, false, context);
  ASSERT_TRUE(three && five);
  ASSERT_EQ(three->size(), 3u);
  // Walk j depends on the seed and j only.
  for (size_t j = 0; j < 3; ++j) EXPECT_EQ((*three)[j], (*five)[j]);
  for (const auto& walk : *five) {
    EXPECT_EQ(walk.front(), node_id_uuid(0));
    // Four steps give at most five nodes. A walk may be shorter: unweighted it can step to node 2,
    // which has no outgoing edge, and end there.
    EXPECT_LE(walk.size(), 5u);
  }
  // A weighted walk never takes the zero-weight edge to node 2.
  const auto weighted = random_walks(star, {node_id_uuid(0)}, 50, 2, 7, true, context);
  ASSERT_TRUE(weighted);
  // walk[1] exists because the weights out of node 0 sum to 3.0, so a first step can be drawn in
  // each walk.
  for (const auto& walk : *weighted) EXPECT_NE(walk[1], node_id_uuid(2));

  struct Case {
    std::string label;
    std::vector<TestEdge> edges;
    uint64_t k;
    uint64_t length;
    bool weighted;
    std::string message;
    std::vector<UuidBytes> first_walk;
  };
  // "steps over budget" reports the whole product 1001 * 10 = 10010; counting step by step would
  // have stopped at 10001. In the overflow case 2^40 * 2^30 = 2^70 would wrap to 0 in 64 bits and
  // slip under the limit, so it needs an error of its own. When the weights out of a node are all
  // zero, a weighted walk ends there without an error, while an unweighted one ignores them.
  const std::vector<Case> cases = {
      {"length zero", {{0, 1}}, 3, 0, false, "", {node_id_uuid(0)}},
      {"zero weights end the walk", {{0, 1, 0.0}}, 1, 5, true, "", {node_id_uuid(0)}},
      {"zero weights unweighted", {{0, 1, 0.0}}, 1, 1, false, "", {node_id_uuid(0), node_id_uuid(1)}},
      {"negative weight never chosen still fails", {{0, 1, 1.0}, {0, 2, -1.0}}, 1, 1, true,
       "random-walk weights must be finite and nonnegative", {}},
      {"steps over budget", {{0, 1}}, 1001, 10, false,
       "algorithm iteration limit exceeded: observed 10010, limit 10000", {}},
      {"no edges", {}, 1, 10, false, "", {node_id_uuid(0)}},
      {"transition product overflows", {{0, 1}}, uint64_t{1} << 40, uint64_t{1} << 30, false,
       "random-walk transition product exceeds usize", {}},
  };
  for (const auto& c : cases) {
    const auto projection = paths_graph(3, c.edges);
    const AlgorithmExecutionContext fresh;
    const auto walks = random_walks(projection, {node_id_uuid(0)}, c.k, c.length, 0, c.weighted, fresh);
    if (!c.message.empty()) {
      ASSERT_FALSE(walks) << c.label;
      // Limit errors leave message() empty and have their text in fmt(), so the comparison falls
      // back to it.
      EXPECT_EQ(walks.error().message().empty() ? walks.error().fmt() : walks.error().message(),
                c.message)
          << c.label;
      continue;
    }
    ASSERT_TRUE(walks) << c.label;
    ASSERT_EQ(walks->size(), c.k) << c.label;
    EXPECT_EQ(walks->front(), c.first_walk) << c.label;
  }
}

TEST(PathsRandomWalkTest, FirstStateFollowsTheSeedMix) {
  // Two neighbours: the first walk's single step is r mod 2 of the first draw.
  const auto projection = paths_graph(3, {{0, 1}, {0, 2}});
  const AlgorithmExecutionContext context;
  for (const uint64_t seed : {0u, 1u, 99u}) {
    const auto walks = random_walks(projection, {node_id_uuid(0)}, 1, 1, seed, false, context);
    ASSERT_TRUE(walks);
    // Repeats the seeding by hand, so a change to the mixing fails here even if the walks stay
    // repeatable. The state is advanced before it is mixed into the first draw; mixing the initial
    // state would give another r.
    uint64_t state = split_mix(seed ^ 0 ^ split_mix(0xD1B54A32D192ED03ULL));
    state += 0x9E3779B97F4A7C15ULL;
    const uint64_t r = split_mix(state);
    // Remainder 0 picks the first neighbour, node 1, and remainder 1 the second, node 2.
    EXPECT_EQ((*walks)[0][1], node_id_uuid(1 + r % 2)) << seed;
  }
}

TEST(PathsObjectsTest, EndpointsResolveInTheProjection) {
  const auto projection = paths_graph(2, {{0, 1}});
  struct Case {
    PathsAlgorithm algorithm;
    UuidBytes source;
    std::optional<UuidBytes> target;
    std::string message;
  };
  // The projection holds nodes 0 and 1, so 5 and 9 resolve to nothing. The Dijkstra and A* cases
  // use a valid source, so that the error comes from the target.
  const std::vector<Case> cases = {
      {PathsAlgorithm::kBfs, node_id_uuid(5), std::nullopt,
       "bfs source UUID is not in the selected graph"},
      {PathsAlgorithm::kDijkstra, node_id_uuid(0), node_id_uuid(5),
       "dijkstra target UUID is not in the selected graph"},
      {PathsAlgorithm::kDfs, node_id_uuid(9), std::nullopt,
       "dfs source UUID is not in the selected graph"},
      {PathsAlgorithm::kRandomWalk, node_id_uuid(9), std::nullopt,
       "random_walk source UUID is not in the selected graph"},
      {PathsAlgorithm::kAstar, node_id_uuid(0), std::nullopt, "astar requires a target selector"},
  };
  for (const auto& c : cases) {
    auto fields = std::make_shared<PathsObjectFields>();
    fields->source = c.source;
    fields->target = c.target;
    const PathsImplementation object(c.algorithm, fields);
    const AlgorithmExecutionContext context;
    const auto output = object.execute(projection, context);
    ASSERT_FALSE(output) << c.message;
    EXPECT_EQ(output.error().message(), c.message);
  }
}

}  // namespace
}  // namespace kw::algorithms
