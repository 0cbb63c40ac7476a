#include "algorithms/projection/projection_order.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "algorithms/analyze/analyze_uuid_graph.h"
#include "algorithms/analyze/analyze_test_graph.h"

namespace kw::algorithms::projection_order_test {
namespace {

using testing::key_uuid;
using testing::make_projection;

std::string describe(const AlgoResult<std::vector<IndexedEdge>>& edges) {
  if (!edges) return edges.error().fmt();
  std::string out;
  for (const auto& e : edges.value()) {
    out += std::to_string(e.edge[15]) + ":" + std::to_string(e.source) + "-" +
           std::to_string(e.target) + "/" + std::to_string(e.weight) + " ";
  }
  return out;
}

// The member's index and edges read through the kept ranks, and the same read through the
// collected UUID lists; with the steps each charged.
struct Indexed {
  std::string text;
  uint64_t steps = 0;
};

Indexed index_through(const AlgorithmProjection& projection, bool undirected, bool ranks) {
  const AlgorithmExecutionContext context{AlgorithmLimits{}};
  UuidGraph collected;
  UuidGraphSource source;
  if (ranks) {
    auto taken = uuid_graph_source(projection, context, "member", collected);
    if (!taken) return {taken.error().fmt(), 0};
    source = *taken;
  } else {
    auto graph = collect_uuid_graph(projection, context, "member");
    if (!graph) return {graph.error().fmt(), 0};
    collected = std::move(*graph);
    source = UuidGraphSource::of_lists(collected.nodes, collected.edges);
  }
  SteppedCheckpoint steps(context, kStride4096);
  auto index = build_uuid_index(source, "member", steps);
  if (!index) return {index.error().fmt(), steps.count()};
  const auto edges = index_source_edges(source, *index, undirected, "member", steps);
  return {describe(edges), steps.count()};
}

TEST(ProjectionOrderTest, RanksFollowUuidOrder) {
  // Keys 0..4 listed at shuffled positions; the ranks put them back in key order.
  const std::vector<uint32_t> positions = {3, 0, 4, 1, 2};
  const auto projection = make_projection(5, {{0, 1}, {1, 2}, {2, 0}, {3, 4}}, false, positions);
  const auto order = projection_order(projection);
  for (uint32_t key = 0; key < 5; ++key) {
    EXPECT_EQ(order->by_rank[key], positions[key]);
    EXPECT_EQ(order->node_rank[positions[key]], key);
  }
  EXPECT_FALSE(order->first_repeated_rank);
  EXPECT_EQ(order->edge_ranks, 4u);
  for (size_t i = 0; i < projection.entries.size(); ++i) {
    EXPECT_EQ(order->edge_rank[i], projection.entries[i].edge_uuid[15]) << i;
  }
}

TEST(ProjectionOrderTest, NodeRanksAloneMatchTheFullOrderAndAreKept) {
  const std::vector<uint32_t> positions = {3, 0, 4, 1, 2};
  // Node ranks taken alone first, then the full order; and the full order first.
  for (const bool alone_first : {true, false}) {
    SCOPED_TRACE(alone_first);
    auto projection = make_projection(5, {{0, 1}, {1, 2}, {2, 0}, {3, 4}}, false, positions);
    const auto first = alone_first ? node_uuid_order(projection) : projection_order(projection);
    const auto alone = node_uuid_order(projection);
    EXPECT_EQ(alone.get(), first.get());
    const auto full = projection_order(projection);
    EXPECT_EQ(alone->node_rank, full->node_rank);
    EXPECT_EQ(alone->by_rank, full->by_rank);
    // A projection whose nodes changed gets ranks of its own.
    projection.nodes.push_back(projection.nodes.back() + 1);
    projection.node_uuids.push_back(projection.node_uuids.front());
    const auto grown = node_uuid_order(projection);
    EXPECT_EQ(grown->node_rank.size(), 6u);
    EXPECT_TRUE(grown->first_repeated_rank);
  }
}

TEST(ProjectionOrderTest, FirstRepeatedRankIsTheSmallestOverAllRanges) {
  // Enough nodes for the ranks to be written in several ranges: a repeat at the first rank of
  // a later range, one inside it, and two repeats of which the later range's comes second.
  constexpr uint32_t kNodes = 150000;
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> copies;  // (key copied, key overwritten)
    std::optional<uint64_t> first_repeat;
  };
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt},
      {"at a range start", {{65535, 65536}}, 65536},
      {"inside a later range", {{140000, 140001}}, 140001},
      {"two, the earlier first", {{100, 101}, {131071, 131072}}, 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Nodes alone: the node ranks read nothing else.
    AlgorithmProjection projection;
    projection.directed = true;
    for (uint32_t k = 0; k < kNodes; ++k) {
      projection.nodes.push_back(k);
      projection.node_uuids.push_back(key_uuid(k));
    }
    for (const auto& [from, to] : c.copies) projection.node_uuids[to] = key_uuid(from);
    const auto order = node_uuid_order(projection);
    EXPECT_EQ(order->first_repeated_rank, c.first_repeat);
    for (uint32_t p = 0; p < kNodes; ++p) {
      ASSERT_EQ(order->by_rank[order->node_rank[p]], p) << p;
    }
  }
}

TEST(ProjectionOrderTest, RanksSourceMatchesCollectedLists) {
  struct Case {
    const char* what;
    AlgorithmProjection projection;
    bool undirected;
  };
  std::vector<Case> cases;
  cases.push_back({"triangle and pendant, shuffled",
                   make_projection(5, {{0, 1}, {1, 2}, {2, 0}, {2, 3}, {4, 4}}, false,
                                   testing::shuffled_positions(5, 3)),
                   true});
  cases.push_back({"parallel edges and a loop, directed",
                   make_projection(4, {{0, 1}, {0, 1}, {1, 0}, {2, 2}, {3, 1}}, true,
                                   testing::shuffled_positions(4, 5), {1, 2, 3, 4, 5}),
                   false});
  {
    auto p = make_projection(4, {{0, 1}, {2, 3}}, false);
    p.node_uuids[3] = p.node_uuids[1];
    cases.push_back({"repeated node UUID", std::move(p), true});
  }
  {
    // Two relationships under one edge UUID with other endpoints.
    auto p = make_projection(4, {{0, 1}, {2, 3}}, true);
    for (auto& e : p.entries) e.edge_uuid = testing::edge_key_uuid(0);
    cases.push_back({"one edge UUID, two relationships", std::move(p), false});
  }
  {
    // One edge id listed under two UUIDs: the ranks fall back to one key per entry.
    auto p = make_projection(3, {{0, 1}, {1, 2}}, true);
    p.entries[1].edge_id = p.entries[0].edge_id;
    cases.push_back({"one edge id, two UUIDs", std::move(p), false});
  }
  {
    auto p = make_projection(3, {{0, 1}, {1, 2}}, false, {}, {2.0, 3.0});
    p.entries[0].weight = 7.0;
    cases.push_back({"listings disagree on the weight", std::move(p), true});
  }
  {
    // A neighbour outside the selection: not a plain layout, the lists are collected.
    auto p = make_projection(3, {{0, 1}, {1, 2}}, true);
    p.node_uuids.push_back(key_uuid(9));
    p.entries[0].target = 3;
    cases.push_back({"neighbour outside the selection", std::move(p), false});
  }
  for (const auto& c : cases) {
    const auto lists = index_through(c.projection, c.undirected, false);
    const auto ranks = index_through(c.projection, c.undirected, true);
    EXPECT_EQ(ranks.text, lists.text) << c.what;
    EXPECT_EQ(ranks.steps, lists.steps) << c.what;
  }
}

// A projection noted to carry one edge UUID per edge id ranks its edges by id; the ranks must be
// the ones the checked walk over every entry gives, and a note made before the entries changed
// in number is not trusted.
TEST(ProjectionOrderTest, NotedUniqueEdgeIdsRankAsTheCheckedWalk) {
  struct Case {
    const char* what;
    std::function<AlgorithmProjection()> make;
    // Changes the noted projection before its ranks are taken.
    std::function<void(AlgorithmProjection&)> after_note;
  };
  const auto reversed_uuids = [](AlgorithmProjection p) {
    // Edge UUIDs descend as the ids ascend.
    for (auto& e : p.entries) e.edge_uuid = testing::edge_key_uuid(5000 - e.edge_id);
    return p;
  };
  const std::vector<Case> cases = {
      {"undirected, shuffled positions",
       [] {
         return make_projection(6, {{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 5}, {5, 5}}, false,
                                testing::shuffled_positions(6, 7));
       },
       nullptr},
      {"directed, UUIDs against the ids",
       [&] { return reversed_uuids(make_projection(4, {{0, 1}, {1, 0}, {2, 3}, {3, 3}}, true)); },
       nullptr},
      {"ids too far apart for a table",
       [] {
         auto p = make_projection(3, {{0, 1}, {1, 2}}, false);
         for (auto& e : p.entries) e.edge_id *= 1000000;
         return p;
       },
       nullptr},
      {"more ids and UUIDs than one range of the pool takes, UUIDs against the ids",
       [&] {
         std::vector<std::pair<uint32_t, uint32_t>> edges;
         for (uint32_t i = 0; i < 90'000; ++i) edges.emplace_back(i % 3001, i * 7 % 2999);
         auto p = make_projection(3001, edges, false, testing::shuffled_positions(3001, 2));
         // Descending as the ids ascend, one in five shared with the id before it.
         for (auto& e : p.entries) {
           const auto id = static_cast<uint32_t>(e.edge_id);
           e.edge_uuid = testing::edge_key_uuid(200'000 - id + (id % 5 == 0 ? 1 : 0));
         }
         return p;
       },
       nullptr},
      {"an entry added after the note repeats an id under another UUID",
       [] { return make_projection(3, {{0, 1}, {1, 2}}, true); },
       [](AlgorithmProjection& p) {
         p.entries.push_back({testing::edge_key_uuid(77), p.entries[0].edge_id, 2, 1.0});
         p.offsets.back() = p.entries.size();
       }},
  };
  for (const auto& c : cases) {
    auto noted = c.make();
    note_edge_ids_name_one_uuid(noted);
    auto plain = c.make();
    if (c.after_note) {
      c.after_note(noted);
      c.after_note(plain);
    }
    const auto got = projection_order(noted);
    const auto want = projection_order(plain);
    EXPECT_EQ(got->edge_ranks, want->edge_ranks) << c.what;
    EXPECT_EQ(got->edge_rank, want->edge_rank) << c.what;
    EXPECT_EQ(got->node_rank, want->node_rank) << c.what;
  }
}

}  // namespace
}  // namespace kw::algorithms::projection_order_test
