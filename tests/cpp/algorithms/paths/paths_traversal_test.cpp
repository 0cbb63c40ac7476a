/*
 * Runs bfs, dfs and random walks directly on small in-memory projections, then checks how
 * PathsImplementation looks up its endpoints. Bfs has two routes: breadth_first_path_rows fills
 * rows, while breadth_first_paths gives columns when it searches without a target. Both outputs go
 * through build_algorithm_output, and the tests hold the routes to equal batches, equal iteration
 * counts and equal failure texts. Expected paths are written as node positions and turned into
 * UUIDs before comparing. The execution context adds up iterations, so runs whose counts or limits
 * matter each get their own.
 */
#include "algorithms/paths/paths_traversal.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cstring>

#include "algorithms/paths/paths_objects.h"
#include "algorithms/paths/paths_search.h"
#include "paths_test_graph.h"

namespace kw::algorithms::paths_traversal_test {
namespace {

using testing::node_id_uuid;
using testing::paths_graph;
using testing::TestEdge;
using testing::uuids_of;
using testing::wide_node_uuid;

UuidBytes uuid_at(const arrow::FixedSizeBinaryArray& array, int64_t i) {
  UuidBytes u{};
  // GetValue returns a bare pointer into the column, so the column must be at least as wide as a
  // UuidBytes.
  std::memcpy(u.data(), array.GetValue(i), u.size());
  return u;
}

// The bfs output read back through its public batch, whichever form the body gave.
struct BfsTable {
  // The three vectors run in parallel: entry i of each comes from row i of the batch.
  std::vector<UuidBytes> targets;
  std::vector<double> costs;
  std::vector<std::vector<UuidBytes>> paths;
};

BfsTable bfs_table(AlgorithmOutput output) {
  // Index 0 is bfs within the paths family. The output is moved in, so it cannot be used again
  // afterwards.
  const auto batch = build_algorithm_output(AlgorithmFamily::kPaths, 0, std::move(output));
  EXPECT_TRUE(batch) << batch.error().fmt();
  BfsTable out;
  // The failure is already recorded above. An empty table lets the caller's comparison fail
  // without touching a missing batch.
  if (!batch) return out;
  // These casts are unchecked, so columns 1 to 3 must stay target UUID, cost as double and path
  // list, in that order. A changed layout would misread memory rather than fail cleanly.
  const auto& targets = static_cast<const arrow::FixedSizeBinaryArray&>(*(*batch)->column(1));
  const auto& costs = static_cast<const arrow::DoubleArray&>(*(*batch)->column(2));
  const auto& paths = static_cast<const arrow::ListArray&>(*(*batch)->column(3));
  for (int64_t i = 0; i < (*batch)->num_rows(); ++i) {
    out.targets.push_back(uuid_at(targets, i));
    out.costs.push_back(costs.Value(i));
    // value_slice gives only the list of row i, so k counts from 0 within that path.
    const auto items = std::static_pointer_cast<arrow::FixedSizeBinaryArray>(paths.value_slice(i));
    std::vector<UuidBytes> path;
    for (int64_t k = 0; k < items->length(); ++k) path.push_back(uuid_at(*items, k));
    out.paths.push_back(std::move(path));
  }
  return out;
}

TEST(PathsBfsTest, RowsByHopCountThenPosition) {
  struct Case {
    std::string label;
    uint64_t n;
    std::vector<TestEdge> edges;
    bool directed;
    // Without a target, every reached node gets a row. With one, only its row is returned, and an
    // unreachable target gives no rows rather than an error.
    std::optional<uint64_t> target;
    // Expected paths as node positions, in row order. Each starts at node 0, the source of every
    // case.
    std::vector<std::vector<uint64_t>> paths;
  };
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
    const BfsTable table = bfs_table(std::move(*output));
    std::vector<std::vector<UuidBytes>> want;
    for (const auto& p : c.paths) want.push_back(uuids_of(p));
    EXPECT_EQ(table.paths, want) << c.label;
    // A differing number of rows is reported by the check above, which does not stop the test.
    // Bounding by both sizes keeps this loop within the shorter list.
    for (size_t i = 0; i < c.paths.size() && i < table.paths.size(); ++i) {
      // The cost is the hop count, one less than the nodes on the path: 0, 7, 3 costs 2 and the
      // source alone costs 0.
      EXPECT_EQ(table.costs[i], static_cast<double>(c.paths[i].size() - 1));
      EXPECT_EQ(table.targets[i], node_id_uuid(c.paths[i].back()));
    }
  }
}

// Directed or undirected edges drawn from a fixed linear congruential sequence.
std::vector<TestEdge> scattered_edges(uint64_t n, uint64_t m, uint64_t seed) {
  // The same n, m and seed give the same graph on every run. Self-loops and parallel edges can
  // occur. n must not be zero, as each draw is taken modulo n.
  std::vector<TestEdge> edges;
  uint64_t state = seed;
  const auto draw = [&] {
    // Unsigned arithmetic wraps modulo 2^64, which serves as the generator's modulus.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat after short cycles, so the top 31 bits are used. n
    // must therefore stay within 2^31 for every node to be drawn.
    return (state >> 33) % n;
  };
  for (uint64_t k = 0; k < m; ++k) {
    // The start is drawn before the end. Changing that order, the constants or a seed gives other
    // graphs, and the row counts quoted for the largest case below would no longer hold.
    const uint64_t from = draw();
    edges.push_back({from, draw()});
  }
  return edges;
}

TEST(PathsBfsTest, ColumnsGiveTheRowRouteBatch) {
  struct Case {
    std::string label;
    uint64_t n;
    std::vector<TestEdge> edges;
    bool directed;
    uint64_t source;
  };
  // Reachability follows edge direction. In the second case 3 points to 0, but no edge leads from
  // 0 or 1 to 2, 3 or 4, so just two rows remain.
  const std::vector<Case> cases = {
      {"source isolated", 3, {{1, 2}, {2, 1}}, true, 0},
      {"unreachable nodes left out", 5, {{0, 1}, {2, 3}, {3, 0}, {4, 4}}, true, 0},
      {"self-loops", 3, {{0, 0}, {0, 1}, {1, 1}, {1, 2}, {2, 2}}, true, 0},
      {"parallel edges", 3, {{0, 2}, {0, 2}, {0, 1}, {1, 2}, {2, 1}, {0, 1}}, true, 0},
      // Depth 2 lists 3, 4, 5, 6 by position though their predecessors run 2, 1, 2, 1.
      {"ties in position order", 7, {{0, 2}, {0, 1}, {1, 6}, {2, 5}, {1, 4}, {2, 3}}, true, 0},
      {"several depths", 9,
       {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {0, 5}, {5, 6}, {6, 7}, {7, 8}, {2, 7}}, true, 0},
      {"source in the middle", 6, {{3, 0}, {3, 5}, {0, 1}, {5, 2}, {1, 4}}, true, 3},
      {"undirected", 6, {{1, 0}, {2, 1}, {3, 2}, {5, 3}, {4, 0}}, false, 2},
      {"scattered directed", 500, scattered_edges(500, 1500, 1), true, 7},
      {"scattered undirected", 500, scattered_edges(500, 900, 2), false, 0},
      {"scattered sparse", 500, scattered_edges(500, 450, 3), true, 11},
      // Depths 7 and 8 hold 38,068 and 39,704 rows: each is written on several threads, the
      // second from paths the first wrote so.
      {"depths filled on several threads", 100'000, scattered_edges(100'000, 500'000, 4), true, 0},
  };
  const AlgorithmId bfs{AlgorithmFamily::kPaths, 0};
  for (const auto& c : cases) {
    const auto projection =
        paths_graph(c.n, c.edges, c.directed, c.n > 1000 ? wide_node_uuid : node_id_uuid);
    // Iteration counts are compared below, so each route needs a context that has counted nothing
    // else.
    const AlgorithmExecutionContext rows_context;
    const AlgorithmExecutionContext columns_context;
    auto rows = breadth_first_path_rows(projection, c.source, std::nullopt, rows_context);
    auto columns = breadth_first_paths(projection, c.source, std::nullopt, columns_context);
    ASSERT_TRUE(rows && columns) << c.label;
    // Makes sure the two routes really gave different forms. Otherwise the batch comparison would
    // set the row form against itself and prove nothing.
    EXPECT_TRUE(columns->rows.empty() && !columns->columns.empty()) << c.label;
    // Row counts are read here because both outputs are moved away when the batches are built.
    EXPECT_EQ(columns->row_count(), rows->row_count()) << c.label;
    EXPECT_EQ(columns_context.iterations_used(), rows_context.iterations_used()) << c.label;
    const auto want = build_algorithm_output(bfs.family, bfs.index, std::move(*rows));
    const auto got = build_algorithm_output(bfs.family, bfs.index, std::move(*columns));
    ASSERT_TRUE(want && got) << c.label;
    EXPECT_TRUE((*got)->Equals(**want, /*check_metadata=*/true))
        << c.label << "\n" << (*got)->ToString() << "\n" << (*want)->ToString();
  }
}

TEST(PathsBfsTest, FailuresMatchTheRowRoute) {
  std::vector<TestEdge> chain;
  // The bound i + 1 < 9000 gives 8,999 edges, so node 8999 is the last.
  for (uint64_t i = 0; i + 1 < 9000; ++i) chain.push_back({i, i + 1});
  std::vector<TestEdge> star;
  for (uint64_t i = 1; i <= 20'000; ++i) star.push_back({0, i});
  auto short_uuids = paths_graph(3, {{0, 1}, {1, 2}});
  // Removes the UUID of node 2 only, after the projection was built. The search still reaches it
  // through 1 and must fail when it needs the UUID for the row.
  short_uuids.node_uuids.pop_back();
  // The flag is already set before the search begins, so the outcome does not depend on timing.
  const auto cancelled = std::make_shared<std::atomic<bool>>(true);
  struct Case {
    std::string label;
    AlgorithmProjection projection;
    AlgorithmLimits limits;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::string message;
  };
  const std::vector<Case> cases = {
      // A checkpoint every 4096 expanded nodes: the third comes at node 8192.
      {"iteration budget", paths_graph(9000, chain), {.max_iterations = 2}, nullptr,
       "algorithm iteration limit exceeded: observed 3, limit 2"},
      // Depth 1 spans queue entries 1 to 20,000: the checkpoints at 4096 to 16384 fall in it.
      {"iteration budget inside a wide depth", paths_graph(20'001, star, true, wide_node_uuid),
       {.max_iterations = 3},
       nullptr, "algorithm iteration limit exceeded: observed 4, limit 3"},
      {"cancelled", paths_graph(9000, chain), {}, cancelled, "algorithm execution cancelled"},
      {"a reached node without a UUID", std::move(short_uuids), {}, nullptr,
       "C++ algorithm execution failed: bfs target has no UUID identity"},
  };
  for (const auto& c : cases) {
    // Cases without a flag of their own get one that stays false.
    const auto flag = c.cancel ? c.cancel : std::make_shared<std::atomic<bool>>(false);
    // The contexts share limits and flag but count separately, so one route's iterations do not
    // use up the other's budget.
    const AlgorithmExecutionContext rows_context(c.limits, flag);
    const AlgorithmExecutionContext columns_context(c.limits, flag);
    const auto rows = breadth_first_path_rows(c.projection, 0, std::nullopt, rows_context);
    const auto columns = breadth_first_paths(c.projection, 0, std::nullopt, columns_context);
    // Both routes must fail. Success of either one stops the test before its error is read.
    ASSERT_FALSE(rows || columns) << c.label;
    EXPECT_EQ(rows.error().fmt(), c.message) << c.label;
    EXPECT_EQ(columns.error().fmt(), c.message) << c.label;
  }
}

TEST(PathsBfsTest, PathCellBudget) {
  // A chain of n nodes lists n(n + 1) / 2 path cells: 100,005,153 for 14,142, one row past the
  // budget. The columns are refused before anything is written.
  std::vector<TestEdge> chain;
  for (uint64_t i = 0; i + 1 < 14'142; ++i) chain.push_back({i, i + 1});
  const auto projection = paths_graph(14'142, chain);
  const AlgorithmExecutionContext context;
  const auto output = breadth_first_paths(projection, 0, std::nullopt, context);
  ASSERT_FALSE(output);
  // The budget counts the node UUIDs of all paths together, not the rows, of which there are only
  // 14,142 here.
  EXPECT_EQ(output.error().message(), "path rows exceed 100000000 node UUIDs");
  // Below the budget, the longest path holds every node in order.
  const auto half = paths_graph(1'000, std::vector<TestEdge>(chain.begin(), chain.begin() + 999));
  // The first 999 edges join nodes 0 to 999, which makes 1,000 * 1,001 / 2 = 500,500 path cells.
  const auto fits = breadth_first_paths(half, 0, std::nullopt, context);
  ASSERT_TRUE(fits);
  const auto batch = build_algorithm_output(AlgorithmFamily::kPaths, 0, std::move(*fits));
  ASSERT_TRUE(batch);
  const auto& paths = static_cast<const arrow::ListArray&>(*(*batch)->column(3));
  // Rows go by hop count, and on a chain node i lies i hops out, so row 999 is the far end and its
  // path has 1,000 nodes.
  const auto last = std::static_pointer_cast<arrow::FixedSizeBinaryArray>(paths.value_slice(999));
  ASSERT_EQ(last->length(), 1'000);
  for (int64_t i = 0; i < last->length(); ++i) {
    // ASSERT stops at the first wrong node instead of reporting up to 1,000 of them.
    ASSERT_EQ(uuid_at(*last, i), node_id_uuid(static_cast<uint64_t>(i))) << i;
  }
}

TEST(PathsDfsTest, PreorderAndBudget) {
  struct Case {
    std::string label;
    uint64_t n;
    std::vector<TestEdge> edges;
    // A node is recorded once, at its first visit, so parallel edges and self-loops add no
    // records.
    std::vector<DfsRecord> expected;
  };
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
    // A chain makes the depth grow with n, so the passing size also exercises a search 9,999
    // levels deep.
    std::vector<TestEdge> chain;
    for (uint64_t i = 0; i + 1 < n; ++i) chain.push_back({i, i + 1});
    const auto projection = paths_graph(n, chain);
    const AlgorithmExecutionContext context;
    const auto records = depth_first_search(projection, 0, context);
    if (n == 10'000) {
      ASSERT_TRUE(records);
      EXPECT_EQ(records->back().depth, 9'999u);
    } else {
      ASSERT_FALSE(records);
      // The default limit is 10,000. Dfs spends one unit per node, while bfs spends one per 4096
      // expanded nodes, so the same limit stops dfs on far smaller graphs.
      EXPECT_EQ(records.error().fmt(), "algorithm iteration limit exceeded: observed 10001, limit 10000");
    }
  }
}

TEST(PathsRandomWalkTest, DrawsAndLimits) {
  // Node 0 has edges of weight 1, 0 and 2. Nodes 1 and 3 lead back to it, while node 2 has no way
  // out.
  const auto star = paths_graph(4, {{0, 1, 1.0}, {0, 2, 0.0}, {0, 3, 2.0}, {1, 0, 1.0}, {3, 0, 1.0}},
                                /*directed=*/true);
  // The three runs on this context add up to at most 3 * 4 + 5 * 4 + 50 * 2 = 132 steps, far below
  // the default limit.
  const AlgorithmExecutionContext context;
  const auto three = random_walks(star, {node_id_uuid(0)}, 3, 4, 42, false, context);
  const auto five = random_walks(star, {node_id_uuid(0)}, 5, 4, 42, false, context);
  ASSERT_TRUE(three && five);
  ASSERT_EQ(three->size(), 3u);
  // Walk j depends on the seed and j only.
  for (size_t j = 0; j < 3; ++j) EXPECT_EQ((*three)[j], (*five)[j]);
  for (const auto& walk : *five) {
    EXPECT_EQ(walk.front(), node_id_uuid(0));
    // Four steps give at most five nodes. An unweighted walk may be shorter, as it ends on
    // reaching node 2.
    EXPECT_LE(walk.size(), 5u);
  }
  // A weighted walk never takes the zero-weight edge to node 2.
  const auto weighted = random_walks(star, {node_id_uuid(0)}, 50, 2, 7, true, context);
  ASSERT_TRUE(weighted);
  // walk[1] exists in every walk because node 0 has edges of positive weight to follow.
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
  // The budget is charged as k * length up front. 1001 walks of length 10 count as 10,010 even
  // though each would end at node 1 after one step. In the last case 2^40 * 2^30 = 2^70 does not
  // fit in 64 bits, and the product is refused for that. A length of zero still gives k walks,
  // each holding just the source.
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
    // A context per case keeps the steps of one from counting against the next.
    const AlgorithmExecutionContext fresh;
    const auto walks = random_walks(projection, {node_id_uuid(0)}, c.k, c.length, 0, c.weighted, fresh);
    if (!c.message.empty()) {
      ASSERT_FALSE(walks) << c.label;
      // Some errors leave message() empty, and for those the text comes from fmt().
      EXPECT_EQ(walks.error().message().empty() ? walks.error().fmt() : walks.error().message(),
                c.message)
          << c.label;
      continue;
    }
    ASSERT_TRUE(walks) << c.label;
    ASSERT_EQ(walks->size(), c.k) << c.label;
    // Only the first walk is compared, as these small graphs leave it no choice of route.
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
    // Repeats the first draw by hand: the seed is mixed into a start state, advanced once by a
    // constant and mixed again. Changing any of these steps would still give valid walks, but
    // different ones for the same seed.
    uint64_t state = split_mix(seed ^ 0 ^ split_mix(0xD1B54A32D192ED03ULL));
    state += 0x9E3779B97F4A7C15ULL;
    const uint64_t r = split_mix(state);
    // The neighbours are listed as 1, 2, so an even r leads to node 1 and an odd r to node 2.
    EXPECT_EQ((*walks)[0][1], node_id_uuid(1 + r % 2)) << seed;
  }
}

TEST(PathsObjectsTest, EndpointsResolveInTheProjection) {
  // The graph holds only nodes 0 and 1, so the UUIDs of 5 and 9 are unknown to it.
  const auto projection = paths_graph(2, {{0, 1}});
  struct Case {
    PathsAlgorithm algorithm;
    UuidBytes source;
    std::optional<UuidBytes> target;
    std::string message;
  };
  // In the last case the source is valid and the target absent, so execute itself must insist on a
  // target for astar. The option checks are not called in this test.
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
    // The object is given the algorithm and the fields but no projection, so an unknown UUID can
    // come to light only in execute.
    const PathsImplementation object(c.algorithm, fields);
    const AlgorithmExecutionContext context;
    const auto output = object.execute(projection, context);
    ASSERT_FALSE(output) << c.message;
    EXPECT_EQ(output.error().message(), c.message);
  }
}

}  // namespace
}  // namespace kw::algorithms::paths_traversal_test
