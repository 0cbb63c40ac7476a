/*
 * Runs the path algorithms through their common entry point on a four-node graph stored on disk,
 * and pins the result columns, the error texts and codes, and the fingerprint of what a run reads.
 * The first three tests write the graph into a temporary directory, open an adjacency source on
 * it, bundle the two as PathsSources and then vary the options and selectors. The last test needs
 * no files: it feeds hand-built projections to the hashing step and compares one digest with bytes
 * laid out by hand.
 */
#include "algorithms/paths/paths_family.h"

#include <gtest/gtest.h>

#include <arrow/api.h>

#include "exec/adjacency/adjacency_construction.h"
#include "exec/graph_fixture.h"

namespace kw::algorithms::paths_family_test {
namespace {

using exec::testing::EdgeSpec;
using exec::testing::node_uuid;
using exec::testing::NodeSpec;
using exec::testing::TempDir;
using exec::testing::write_graph;
using storage::PropertyValue;
using A = PathsAlgorithm;

storage::PropertyMap weight(double w) { return {{"w", PropertyValue::floating(w)}}; }

// 1 -> 2 -> 4 (cost 2 by w) and 1 -> 3 -> 4 (cost 5); node property h.
void write_diamond(const std::filesystem::path& root, double last_weight = 1.0) {
  std::vector<NodeSpec> specs(4);
  // Estimates for the astar case, which searches for node 4. They stay at or below the real
  // remaining cost, by hops and by w alike: node 1 has 1.0 against a true 2.
  const double h[] = {1.0, 1.0, 1.0, 0.0};
  for (size_t i = 0; i < 4; ++i) specs[i].properties.emplace("h", PropertyValue::floating(h[i]));
  // The S edge is the sole one of its type and starts at node 3, so a search limited to S cannot
  // leave node 1. last_weight touches only 2 -> 4; with 1.5 the route through 2 costs 2.5, still
  // below 5, so the data changes but the best path does not.
  write_graph(root, 4,
              {{"R", 1, 2, weight(1.0)}, {"R", 2, 4, weight(last_weight)}, {"R", 1, 3, weight(2.0)},
               {"S", 3, 4, weight(3.0)}},
              false, specs);
}

PathsOptions options_for(A a) {
  PathsOptions o;
  o.algorithm = a;
  return o;
}

TEST(PathsFamilyTest, RunsEndToEnd) {
  // Declared before the adjacency source so that it is destroyed after it.
  TempDir dir;
  write_diamond(dir.path());
  const exec::TopologyAdjacencySource adjacency(dir.path(), false);
  const PathsSources sources{adjacency, dir.path(), false};
  struct Case {
    std::string label;
    PathsOptions options;
    // A node number that the loop turns into a UUID; nullopt runs without a target selector.
    std::optional<uint8_t> target;
    std::vector<std::string> columns;
    int64_t rows;
  };
  auto weighted = options_for(A::kDijkstra);
  weighted.weight = "w";
  auto via = options_for(A::kBfs);
  // The one expected row is the source itself, which bfs also reports in the unrestricted case (4
  // rows for 4 nodes).
  via.via = "S";
  auto astar = options_for(A::kAstar);
  astar.heuristic = "h";
  auto walk = options_for(A::kRandomWalk);
  // Three walks, hence three rows in the table below.
  walk.k = 3;
  const std::vector<Case> cases = {
      {"bfs", options_for(A::kBfs), std::nullopt, {"source_uuid", "target_uuid", "cost", "path"}, 4},
      {"bfs via S from 1 reaches nothing", via, std::nullopt, {"source_uuid", "target_uuid", "cost", "path"}, 1},
      {"dijkstra", weighted, 4, {"source_uuid", "target_uuid", "cost", "path"}, 1},
      {"astar", astar, 4, {"source_uuid", "target_uuid", "cost", "path"}, 1},
      {"dfs", options_for(A::kDfs), std::nullopt, {"node_uuid", "depth", "order"}, 4},
      {"random_walk", walk, std::nullopt, {"start_uuid", "walk"}, 3},
  };
  for (const auto& c : cases) {
    std::optional<UuidBytes> target;
    if (c.target) target = node_uuid(*c.target);
    const auto batch = run_paths_family(sources, node_uuid(1), target, c.options);
    ASSERT_TRUE(batch) << c.label << ": " << batch.error().to_string();
    // Compares names in sequence, so reordering the columns fails as well as renaming them.
    EXPECT_EQ((*batch)->schema()->field_names(), c.columns) << c.label;
    EXPECT_EQ((*batch)->num_rows(), c.rows) << c.label;
  }
  // The table checks only shape, so one value is pinned here: 1 -> 2 -> 4 costs 1 + 1 = 2 by w,
  // while the route through 3 costs 2 + 3 = 5.
  const auto batch = run_paths_family(sources, node_uuid(1), node_uuid(4), weighted);
  ASSERT_TRUE(batch);
  const auto cost = std::static_pointer_cast<arrow::DoubleArray>((*batch)->GetColumnByName("cost"));
  EXPECT_EQ(cost->Value(0), 2.0);
}

TEST(PathsFamilyTest, FailuresByStage) {
  TempDir dir;
  write_diamond(dir.path());
  const exec::TopologyAdjacencySource adjacency(dir.path(), false);
  const PathsSources sources{adjacency, dir.path(), false};
  struct Case {
    std::string label;
    PathsOptions options;
    // Whether node 1 is passed as source. The target is node 4 in each case, which is exactly what
    // floyd_warshall refuses.
    bool source;
    std::string message;
    std::string code;
  };
  auto missing_heuristic = options_for(A::kAstar);
  missing_heuristic.heuristic = "absent";
  auto missing_weight = options_for(A::kDijkstra);
  missing_weight.weight = "nope";
  // directed keeps its default here and is refused; the next options clear it so that the run gets
  // as far as counting terminals, where one is too few.
  auto steiner = options_for(A::kMinSteinerTree);
  auto steiner_few = options_for(A::kMinSteinerTree);
  steiner_few.directed = false;
  steiner_few.terminal_uuids = {node_uuid(1)};
  auto unsafe_via = options_for(A::kBfs);
  unsafe_via.via = "../R";
  const std::vector<Case> cases = {
      {"option check first", options_for(A::kFloydWarshall), true,
       "floyd_warshall does not accept a target selector", "KW_VALIDATION"},
      {"heuristic property missing", missing_heuristic, true,
       "node 10000000-0000-0000-0000-000000000001 is missing property absent", "KW_VALIDATION"},
      {"steiner directed", steiner, false,
       "min_steiner_tree invalid option directed: must be false", "KW_EXECUTION"},
      {"steiner too few", steiner_few, false,
       "min_steiner_tree requires at least 2 distinct terminals; observed 1", "KW_EXECUTION"},
  };
  for (const auto& c : cases) {
    std::optional<UuidBytes> source;
    if (c.source) source = node_uuid(1);
    const auto batch = run_paths_family(sources, source, node_uuid(4), c.options);
    ASSERT_FALSE(batch) << c.label;
    EXPECT_EQ(batch.error().message(), c.message) << c.label;
    EXPECT_EQ(batch.error().code(), c.code) << c.label;
  }
  // A selector that would name a file outside the workspace is refused before any read.
  const auto refused = run_paths_family(sources, node_uuid(1), std::nullopt, unsafe_via);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid paths relationship selector \"../R\"");
}

TEST(PathsFamilyTest, FingerprintFollowsWhatTheRunReads) {
  TempDir first;
  TempDir heavier;
  write_diamond(first.path());
  // Same nodes and edges as the first graph; only the weight of 2 -> 4 differs.
  write_diamond(heavier.path(), 1.5);
  const exec::TopologyAdjacencySource a(first.path(), false);
  const exec::TopologyAdjacencySource b(heavier.path(), false);
  const PathsSources sa{a, first.path(), false};
  const PathsSources sb{b, heavier.path(), false};
  auto dijkstra = options_for(A::kDijkstra);
  dijkstra.weight = "w";
  auto yens = options_for(A::kYens);
  yens.weight = "w";
  yens.k = 3;
  auto walk = options_for(A::kRandomWalk);
  walk.seed = 1;
  auto other_walk = walk;
  other_walk.seed = 2;
  // Takes just the presence of a target, not which node it is. EXPECT is used because ASSERT
  // cannot appear in a lambda that returns a value.
  const auto fp = [](const PathsSources& s, const PathsOptions& o, bool target) {
    auto d = paths_projection_fingerprint(s, true, target, o);
    EXPECT_TRUE(d) << d.error().to_string();
    return *d;
  };
  EXPECT_EQ(fp(sa, dijkstra, true), fp(sa, dijkstra, true));
  // The algorithm and k differ but both read the same edges and the same weight, so the
  // fingerprint must match. The two seeds below are left out for the same reason.
  EXPECT_EQ(fp(sa, dijkstra, true), fp(sa, yens, true));
  EXPECT_NE(fp(sa, dijkstra, true), fp(sb, dijkstra, true));
  EXPECT_EQ(fp(sa, walk, false), fp(sa, other_walk, false));
  auto astar = options_for(A::kAstar);
  astar.heuristic = "h";
  // With a heuristic named, the run also reads node values, so the fingerprint has to change.
  EXPECT_NE(fp(sa, astar, true), fp(sa, options_for(A::kAstar), true));
  // Selector rules apply to the fingerprint too, not only to a run.
  const auto refused = paths_projection_fingerprint(sa, true, false, options_for(A::kAstar));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "astar requires a target selector");
}

TEST(PathsFamilyTest, NumericBlockOfAnEmptySelection) {
  AlgorithmProjection empty;
  Sha256Hasher hasher;
  ASSERT_TRUE(hash_numeric_node_values(hasher, "heuristic", "h", empty, {}));
  // be64(9) "heuristic" be64(1) "h" be64(0).
  std::string expected;
  // Appends eight bytes, most significant first: 9 becomes seven zero bytes and then 0x09. The
  // calls below must keep their order, since each one extends the same string.
  const auto be64 = [&](uint64_t v) {
    for (int i = 7; i >= 0; --i) expected.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  be64(9);
  expected += "heuristic";
  be64(1);
  expected += "h";
  be64(0);
  EXPECT_EQ(hasher.finish(), sha256(expected));
  AlgorithmProjection one;
  // One node with an empty value map: the missing value must be an error, not be hashed as a
  // default.
  one.nodes = {1};
  one.node_uuids = {node_uuid(1)};
  Sha256Hasher h2;
  const auto missing = hash_numeric_node_values(h2, "prize", "p", one, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "numeric projection node has no property value");
}

}  // namespace
}  // namespace kw::algorithms::paths_family_test
