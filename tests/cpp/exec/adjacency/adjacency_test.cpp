/*
 * Checks that adjacency lists, pairs of edge id and neighbour, come out the same however they are
 * obtained: read from the edge tables, loaded from a built index, or served by a state that caches
 * them. The tests write a graph into a temporary directory, ask a source or state for a map or for
 * compressed rows, and compare one node's list with pairs worked out by hand or by a plain walk of
 * the rows. Order and repeated pairs count in these comparisons. Caching is checked by comparing
 * pointers while the earlier result is still held, so a new object cannot take over its address.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "exec/adjacency/adjacency_construction.h"
#include "exec/adjacency/adjacency_csr.h"
#include "exec/adjacency/adjacency_state.h"
#include "exec/graph_fixture.h"
#include "storage/adjacency/adjacency_build.h"
#include "storage/catalog/keyed_reads.h"
#include "storage/adjacency/adjacency_delta.h"
#include "storage/topology/generation_counters.h"

namespace kw::exec::adjacency_test {
namespace {

using testing::EdgeSpec;
using testing::TempDir;
using testing::write_graph;

// A node without an entry gives an empty list, so a test can expect {} without telling a missing
// node from one that has no matching edge. The list is a copy, which lets callers sort it without
// touching the map.
AdjacencyList list_of(const AdjacencyMap& map, uint64_t node) {
  const auto it = map.find(node);
  return it == map.end() ? AdjacencyList{} : it->second;
}

// 1 -KNOWS-> 2, 1 -LIKES-> 3, 2 -KNOWS-> 2 (self-loop), 3 -KNOWS-> 1, 1 -KNOWS-> 2 (parallel).
const std::vector<EdgeSpec> kGraph = {
    {"KNOWS", 1, 2}, {"LIKES", 1, 3}, {"KNOWS", 2, 2}, {"KNOWS", 3, 1}, {"KNOWS", 1, 2}};

TEST(AdjacencyConstructionTest, TopologyBuildFollowsDirectionTypeAndRowOrder) {
  for (const bool typed : {false, true}) {
    TempDir dir;
    write_graph(dir.path(), 3, kGraph, typed);
    const TopologyAdjacencySource source(dir.path(), typed);
    // The neighbour in `expected` is the edge's other end as seen from `node`: the destination for
    // kDirOut, the source for kDirIn, and whichever applies for kDirBoth.
    struct Case {
      std::string rel;
      uint8_t direction;
      uint64_t node;
      AdjacencyList expected;
    };
    // Edge ids count the rows of kGraph from 1, so KNOWS out of node 1 gives {1, 2} and {5, 2},
    // edge 2 being a LIKES. In both directions node 2 has edges 1 and 5 coming from node 1 and its
    // self-loop 3 twice, once for each end. "NONE" matches no edge and must give an empty list,
    // not an error.
    const std::vector<Case> cases = {
        {"KNOWS", kDirOut, 1, {{1, 2}, {5, 2}}},
        {"KNOWS", kDirIn, 2, {{1, 1}, {3, 2}, {5, 1}}},
        {"KNOWS", kDirBoth, 2, {{1, 1}, {3, 2}, {3, 2}, {5, 1}}},
        {"KNOWS", kDirOut, 3, {{4, 1}}},
        {"LIKES", kDirOut, 1, {{2, 3}}},
        {"*", kDirOut, 1, {{1, 2}, {2, 3}, {5, 2}}},
        {"NONE", kDirOut, 1, {}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.rel + " dir " + std::to_string(c.direction) + " typed " +
                   std::to_string(typed));
      auto map = source.adjacency_for(c.rel, c.direction);
      ASSERT_TRUE(map.has_value()) << map.error().to_string();
      auto got = list_of(**map, c.node);
      if (typed && c.rel == "*") {
        // Every type's table is read in turn, so only the set of pairs is fixed.
        std::sort(got.begin(), got.end());
      }
      EXPECT_EQ(got, c.expected);
    }
    // The reads above leave the source's status unchanged: it still reports building for a type
    // and direction that it has just served.
    EXPECT_EQ(source.cache_status("KNOWS", kDirOut), kCacheBuilding);
  }
}

// Enough listings for the rows to be counted and placed in ranges of node ids on the thread
// pool: every node's list is still the one a single walk of the rows in file order gives, for
// each direction, a type filter, both layouts, self-loops and parallel edges.
TEST(AdjacencyConstructionTest, LargeTopologyListsFollowOneWalkOfTheRows) {
  // 150000 edges over 200 nodes give about 750 outgoing edges per node, so self-loops and parallel
  // edges turn up without being planted.
  constexpr uint32_t kNodes = 200;
  constexpr uint32_t kEdges = 150000;
  // Byte 0 holds the kind, 1 for nodes and 2 for edges, so node 7 and edge 7 get different UUIDs.
  // Bytes 12 to 15 hold n, lowest byte first: edge 300 stores 44, 1, 0, 0.
  const auto uuid_of = [](uint8_t kind, uint32_t n) {
    storage::EntityUuid u{};
    u[0] = kind;
    for (int i = 0; i < 4; ++i) u[12 + i] = static_cast<uint8_t>(n >> (8 * i));
    return u;
  };
  struct Row {
    std::string rel;
    uint64_t edge;
    uint64_t src;
    uint64_t dst;
  };
  std::vector<Row> rows;
  uint32_t state = 5;
  // The fixed seed and wrapping unsigned arithmetic give the same rows on each run. The low 8 bits
  // are shifted away before the remainder is taken, because the low bits of a generator of this
  // kind repeat after very few steps.
  const auto next = [&](uint32_t bound) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % bound;
  };
  for (uint32_t k = 1; k <= kEdges; ++k) {
    // Braced initialisers are evaluated left to right, so the draws come in a fixed order: type,
    // source, destination. As arguments of an ordinary function call they would have no such
    // order, and the graph could differ between compilers.
    rows.push_back({next(3) == 0 ? "S" : "R", k, 1 + next(kNodes), 1 + next(kNodes)});
  }
  for (const bool typed : {false, true}) {
    TempDir dir;
    auto builder = storage::TopologyBuilder::open(dir.path(), typed, 1700000000000000);
    ASSERT_TRUE(builder.has_value()) << builder.error().to_string();
    // The expected lists are indexed by n but compared by node id, so nodes go in from 1 upwards,
    // before the edges, for node n to have id n. The edges rely on the same rule, with k as their
    // id.
    for (uint32_t n = 1; n <= kNodes; ++n) builder->add_topology_node_with_types(uuid_of(1, n), {});
    for (const auto& row : rows) {
      ASSERT_TRUE(builder->add_topology_edge(uuid_of(2, static_cast<uint32_t>(row.edge)), row.rel,
                                             uuid_of(1, static_cast<uint32_t>(row.src)),
                                             uuid_of(1, static_cast<uint32_t>(row.dst))));
    }
    ASSERT_TRUE(storage::flush_topology_builder(*builder).has_value());
    // The typed layout keeps one file per type, read in name order.
    std::vector<Row> file_order = rows;
    if (typed) {
      // The sort must be stable so that edges of one type keep their order. For "*" a node's list
      // then has its R edges first and its S edges after them, even where an S edge has the lower
      // id.
      std::ranges::stable_sort(file_order, {}, &Row::rel);
    }
    const TopologyAdjacencySource source(dir.path(), typed);
    for (const std::string rel : {"*", "R"}) {
      for (const uint8_t direction : {kDirOut, kDirIn, kDirBoth}) {
        SCOPED_TRACE(rel + " " + std::string(direction_arrow(direction)) + " typed " +
                     std::to_string(typed));
        // One slot more than there are nodes lets the node id serve as the index. Slot 0 stays
        // empty, and the loop below checks that node 0 has an empty list.
        std::vector<AdjacencyList> expected(kNodes + 1);
        for (const auto& row : file_order) {
          if (rel != "*" && row.rel != rel) continue;
          if (direction != kDirIn) expected[row.src].emplace_back(row.edge, row.dst);
          // With kDirBoth this line and the one before it both run, so a self-loop adds the same
          // pair twice, side by side, as the outgoing and then the incoming copy.
          if (direction != kDirOut) expected[row.dst].emplace_back(row.edge, row.src);
        }
        const auto lists = open_adjacency(source, rel, direction);
        ASSERT_TRUE(lists.has_value()) << lists.error().to_string();
        ASSERT_NE(lists->csr(), nullptr);
        for (uint64_t node = 0; node <= kNodes; ++node) {
          const auto row = lists->list_of(node);
          ASSERT_EQ(AdjacencyList(row.begin(), row.end()), expected[node]) << "node " << node;
        }
      }
    }
  }
}

// Columns read one by one give the batches of one read of them all: names in the order asked,
// every type's file in turn, and the same failure for a column the rows lack.
TEST(AdjacencyConstructionTest, ColumnsReadApartEqualOneRead) {
  struct Case {
    bool typed;
    std::string rel;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {false, "KNOWS", {"edge_id", "src_id", "dst_id"}},
      {false, "KNOWS", {"dst_id", "edge_uuid", "edge_id", "rel_type_name"}},
      {true, "*", {"edge_id", "rel_type_name", "edge_uuid"}},
      {true, "LIKES", {"src_id", "dst_id"}},
      {false, "KNOWS", {"edge_id", "no_such_column"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_graph(dir.path(), 3, kGraph, c.typed);
    SCOPED_TRACE(c.rel + " typed " + std::to_string(c.typed) + " " + c.names.back());
    const auto apart = read_edge_columns_apart(dir.path(), c.rel, c.typed, c.names);
    const auto together = storage::read_edge_columns(dir.path(), c.rel, c.typed, c.names);
    ASSERT_EQ(apart.has_value(), together.has_value());
    // When both reads fail there are no batches to compare, so the messages are compared and the
    // case ends before either result is dereferenced.
    if (!together) {
      EXPECT_EQ(apart.error().to_string(), together.error().to_string());
      continue;
    }
    ASSERT_EQ(apart->size(), together->size());
    // Batches are paired by position, so a reader that visits the type files in another order
    // fails here even if its rows are the same in total.
    for (size_t b = 0; b < together->size(); ++b) {
      const auto& got = *(*apart)[b];
      const auto& want = *(*together)[b];
      ASSERT_EQ(got.num_columns(), want.num_columns());
      EXPECT_EQ(got.num_rows(), want.num_rows());
      for (int k = 0; k < want.num_columns(); ++k) {
        EXPECT_EQ(got.schema()->field(k)->name(), want.schema()->field(k)->name());
        EXPECT_TRUE(got.column(k)->Equals(*want.column(k))) << want.schema()->field(k)->name();
      }
    }
  }
}

TEST(AdjacencyConstructionTest, MalformedEdgeTableIsRefused) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "topology" / "edges");
  // Only three id columns: column 3 does not exist.
  auto schema = arrow::schema({arrow::field("edge_id", arrow::uint64())});
  write_graph(dir.path(), 2, {{"R", 1, 2}});
  const auto file = dir.path() / "topology" / "edges" / "_exploratory.parquet";
  // The edge table gives way to a copy of the node table: a readable file whose columns are not
  // those of an edge table, so the refusal cannot come from a missing file. The old file has to go
  // first, as copy_file without options fails when the target exists.
  std::filesystem::remove(file);
  std::filesystem::copy_file(dir.path() / "topology" / "nodes.parquet", file);
  const TopologyAdjacencySource source(dir.path(), false);
  const auto map = source.adjacency_for("R", kDirOut);
  ASSERT_FALSE(map.has_value());
  EXPECT_EQ(map.error().kind(), KwError::Kind::kExecution);
}

TEST(AdjacencyConstructionTest, IndexLoadMergesBothDirectionsByEdgeId) {
  TempDir dir;
  write_graph(dir.path(), 3, kGraph);
  auto entries = storage::build_adjacency_index(dir.path(), 1);
  ASSERT_TRUE(entries.has_value()) << entries.error().to_string();
  auto both = load_adjacency_from_index(dir.path(), "KNOWS", kDirBoth, *entries, {});
  ASSERT_TRUE(both.has_value()) << both.error().to_string();
  // Node 2: in 1, self-loop 3 (out copy first), in 5.
  EXPECT_EQ(list_of(**both, 2), (AdjacencyList{{1, 1}, {3, 2}, {3, 2}, {5, 1}}));
  // For node 1, edges 1 and 5 go out and edge 4 comes in from node 3. The merge places 4 between
  // them by edge id instead of appending one direction to the other. Edge 2 is a LIKES and stays
  // out.
  EXPECT_EQ(list_of(**both, 1), (AdjacencyList{{1, 2}, {4, 3}, {5, 2}}));
  // "_all" asks the index for the edges of every type together, so the LIKES edge 2 now stands
  // between the two KNOWS edges.
  auto all = load_adjacency_from_index(dir.path(), "_all", kDirOut, *entries, {});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(list_of(**all, 1), (AdjacencyList{{1, 2}, {2, 3}, {5, 2}}));
}

TEST(AdjacencyConstructionTest, TornIndexIsDetectedOnlyWhenDeltasApply) {
  TempDir dir;
  write_graph(dir.path(), 3, kGraph);
  auto entries = storage::build_adjacency_index(dir.path(), 1);
  ASSERT_TRUE(entries.has_value());
  // Raising each count by one makes the entries disagree with the index files just written, which
  // is how a read that mixes two versions of them would look.
  for (auto& e : *entries) e.edge_count += 1;
  const std::vector<storage::AdjacencyDelta> deltas = {{99, {}}};
  const auto torn = load_adjacency_from_index(dir.path(), "KNOWS", kDirOut, *entries, deltas);
  ASSERT_FALSE(torn.has_value());
  EXPECT_EQ(torn.error().message(),
      "adjacency base CSR disagrees with manifest counts (torn read)");
  // The same altered entries load without an error when no delta is passed; a single delta, even
  // an empty one, is enough to bring in the comparison of counts.
  EXPECT_TRUE(load_adjacency_from_index(dir.path(), "KNOWS", kDirOut, *entries, {}).has_value());
}

TEST(AdjacencyStateTest, WithoutIndexBuildsFromTopologyAndCaches) {
  TempDir dir;
  write_graph(dir.path(), 3, kGraph);
  AdjacencyState state(dir.path(), false);
  EXPECT_EQ(state.cache_status("KNOWS", kDirOut), kCacheBuilding);
  auto first = state.adjacency_for("*", kDirOut);
  ASSERT_TRUE(first.has_value());
  // "*" and "_all" name the same lists, so the second request must return the very map cached by
  // the first, not an equal one.
  auto shared = state.adjacency_for("_all", kDirOut);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(first->get(), shared->get());
  state.invalidate();
  auto rebuilt = state.adjacency_for("*", kDirOut);
  ASSERT_TRUE(rebuilt.has_value());
  // `first` still holds the old map, so a different address proves a rebuild. The contents must be
  // equal because the files did not change.
  EXPECT_NE(first->get(), rebuilt->get());
  EXPECT_EQ(**first, **rebuilt);
}

TEST(AdjacencyStateTest, FreshIndexServesCoveredTypesAndBuildsTheRest) {
  TempDir dir;
  write_graph(dir.path(), 3, kGraph);
  ASSERT_TRUE(storage::build_adjacency_index(dir.path(), 1).has_value());
  AdjacencyState state(dir.path(), false);
  // Asked before anything is loaded, so the hit comes from the index on disk and not from an
  // earlier read by this state.
  EXPECT_EQ(state.cache_status("KNOWS", kDirBoth), kCacheHit);
  EXPECT_EQ(state.cache_status("NOPE", kDirOut), kCacheMiss);
  auto knows = state.adjacency_for("KNOWS", kDirOut);
  ASSERT_TRUE(knows.has_value());
  EXPECT_EQ(list_of(**knows, 1), (AdjacencyList{{1, 2}, {5, 2}}));
  EXPECT_EQ(knows->get(), state.adjacency_for("KNOWS", kDirOut)->get());
  // Not in the index: built every time, never cached.
  auto nope = state.adjacency_for("NOPE", kDirOut);
  ASSERT_TRUE(nope.has_value());
  EXPECT_NE(nope->get(), state.adjacency_for("NOPE", kDirOut)->get());
}

TEST(AdjacencyStateTest, StaleIndexWithoutDeltasIsRebuilt) {
  TempDir dir;
  write_graph(dir.path(), 3, kGraph);
  ASSERT_TRUE(storage::build_adjacency_index(dir.path(), 1).has_value());
  // A later generation with no delta chain from the indexed one.
  testing::append_edges(dir.path(), {{"KNOWS", 1, 3}});
  storage::prune_deltas(dir.path(), 1000);
  // Read after the append, this is the generation that the rebuilt manifest has to carry further
  // down.
  const auto generation = *storage::read_topology_generation(dir.path());
  AdjacencyState state(dir.path(), false);
  EXPECT_EQ(state.cache_status("KNOWS", kDirOut), kCacheMiss);
  // This read has a lasting effect: it returns the appended edge 6 and also renews the index on
  // disk, which is why the manifest then shows the current generation and the status turns from
  // miss to hit.
  auto knows = state.adjacency_for("KNOWS", kDirOut);
  ASSERT_TRUE(knows.has_value()) << knows.error().to_string();
  EXPECT_EQ(list_of(**knows, 1), (AdjacencyList{{1, 2}, {5, 2}, {6, 3}}));
  auto manifest = storage::read_adjacency_manifest(dir.path());
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->front().topology_generation, generation);
  EXPECT_EQ(state.cache_status("KNOWS", kDirOut), kCacheHit);
}

TEST(AdjacencyStateTest, RefreshDropsStateOfAnOlderGeneration) {
  TempDir dir;
  write_graph(dir.path(), 3, kGraph);
  AdjacencyState state(dir.path(), false);
  ASSERT_TRUE(storage::build_adjacency_index(dir.path(), 1).has_value());
  auto before = state.adjacency_for("KNOWS", kDirOut);
  ASSERT_TRUE(before.has_value());
  // Nothing was written since the map was loaded, so this refresh must keep it, as the equal
  // pointers show. The second refresh, after the append, has to drop it, or edge 6 would be absent
  // from node 2's list.
  state.refresh_if_stale();
  EXPECT_EQ(before->get(), state.adjacency_for("KNOWS", kDirOut)->get());
  testing::append_edges(dir.path(), {{"KNOWS", 2, 3}});
  state.refresh_if_stale();
  auto after = state.adjacency_for("KNOWS", kDirOut);
  ASSERT_TRUE(after.has_value()) << after.error().to_string();
  EXPECT_EQ(list_of(**after, 2), (AdjacencyList{{3, 2}, {6, 3}}));
}


// The compressed rows the operators read list what the maps list, for every way the adjacency
// is read: built from the edge tables, loaded from the index, and with deltas laid over it.
TEST(AdjacencyCsrTest, RowsListWhatTheMapsList) {
  enum class Setup { kTopology, kTypedTopology, kNoIndex, kIndex, kIndexWithDeltas };
  struct Case {
    std::string name;
    Setup setup;
  };
  const std::vector<Case> cases = {
      {"topology", Setup::kTopology},       {"typed topology", Setup::kTypedTopology},
      {"no index", Setup::kNoIndex},        {"index", Setup::kIndex},
      {"index and deltas", Setup::kIndexWithDeltas},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const bool typed = c.setup == Setup::kTypedTopology;
    write_graph(dir.path(), 3, kGraph, typed);
    if (c.setup == Setup::kIndex || c.setup == Setup::kIndexWithDeltas) {
      ASSERT_TRUE(storage::build_adjacency_index(dir.path(), 1).has_value());
    }
    if (c.setup == Setup::kIndexWithDeltas) {
      // kGraph has five edges, so these get ids 6 and 7. They are written after the index is
      // built, so its files do not hold them and the state has to add them from the deltas.
      testing::append_edges(dir.path(), {{"KNOWS", 3, 3}, {"LIKES", 2, 1}});
    }
    std::shared_ptr<const AdjacencyProvider> provider;
    if (c.setup == Setup::kTopology || c.setup == Setup::kTypedTopology) {
      provider = std::make_shared<TopologyAdjacencySource>(dir.path(), typed);
    } else {
      provider = std::make_shared<AdjacencyState>(dir.path(), false);
    }
    for (const std::string rel : {"KNOWS", "LIKES", "*", "NONE"}) {
      for (const uint8_t direction : {kDirOut, kDirIn, kDirBoth}) {
        SCOPED_TRACE(rel + " " + std::string(direction_arrow(direction)));
        const auto map = provider->adjacency_for(rel, direction);
        ASSERT_TRUE(map.has_value()) << map.error().to_string();
        const auto lists = open_adjacency(*provider, rel, direction);
        ASSERT_TRUE(lists.has_value()) << lists.error().to_string();
        ASSERT_NE(lists->csr(), nullptr);
        // The graph has nodes 1 to 3. Ids 0, 4 and 5 test both sides of that range, where the rows
        // must be empty just as the map has no entry.
        for (uint64_t node = 0; node <= 5; ++node) {
          const auto row = lists->list_of(node);
          auto got = AdjacencyList(row.begin(), row.end());
          auto expected = list_of(**map, node);
          if (typed && rel == "*") {
            std::sort(got.begin(), got.end());
            std::sort(expected.begin(), expected.end());
          }
          EXPECT_EQ(got, expected) << "node " << node;
        }
      }
    }
  }
}

TEST(AdjacencyCsrTest, StateKeepsRowsUntilTheFilesChange) {
  TempDir dir;
  write_graph(dir.path(), 3, kGraph);
  ASSERT_TRUE(storage::build_adjacency_index(dir.path(), 1).has_value());
  AdjacencyState state(dir.path(), false);
  const auto first = state.csr_for("KNOWS", kDirOut);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(first->get(), state.csr_for("KNOWS", kDirOut)->get());
  // The KNOWS edges are 1 to 2, 2 to 2, 3 to 1 and 1 to 2 again. The second sets the self-loop
  // flag, and the destinations span 1 to 2; node 3 is just a source here, so it does not raise the
  // upper bound until the append below adds 2 to 3.
  EXPECT_TRUE((*first)->self_loops);
  EXPECT_EQ((*first)->least_neighbour, 1u);
  EXPECT_EQ((*first)->greatest_neighbour, 2u);
  testing::append_edges(dir.path(), {{"KNOWS", 2, 3}});
  state.refresh_if_stale();
  const auto after = state.csr_for("KNOWS", kDirOut);
  ASSERT_TRUE(after.has_value()) << after.error().to_string();
  EXPECT_NE(first->get(), after->get());
  const auto row = (*after)->list_of(2);
  EXPECT_EQ(AdjacencyList(row.begin(), row.end()), (AdjacencyList{{3, 2}, {6, 3}}));
  EXPECT_EQ((*after)->greatest_neighbour, 3u);
  // Invalidation drops the rows although the files are unchanged since the last read, unlike a
  // refresh.
  state.invalidate();
  EXPECT_NE(after->get(), state.csr_for("KNOWS", kDirOut)->get());
}

}  // namespace
}  // namespace kw::exec::adjacency_test
