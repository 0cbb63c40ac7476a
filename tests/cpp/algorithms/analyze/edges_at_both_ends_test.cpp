// A projection noted to list every stored row once at each end (as one read in both directions
// from the edge rows is) lets triangle_count, transitivity and modularity skip their per-entry
// consistency passes. The noted runs must give what the same projection gives without the note:
// the same table or failure, and the same checkpoint total at every iteration limit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "algorithms/analyze/analyze_objects.h"
#include "algorithms/analyze/modularity_score.h"
#include "algorithms/projection/projection_order.h"
#include "analyze_test_graph.h"
#include "exec/adjacency/adjacency_construction.h"
#include "exec/adjacency/adjacency_state.h"
#include "exec/graph_fixture.h"

namespace kw::algorithms::edges_at_both_ends_test {
namespace {

using testing::key_uuid;
using testing::make_projection;
using Edges = std::vector<std::pair<uint32_t, uint32_t>>;

using testing::Outcome;

std::string cell(const AlgorithmValue& value) {
  if (const auto* q = std::get_if<double>(&value)) {
    char text[32];
    std::snprintf(text, sizeof text, "%016llx",
                  static_cast<unsigned long long>(std::bit_cast<uint64_t>(*q)));
    return text;
  }
  if (const auto* k = std::get_if<uint64_t>(&value)) return std::to_string(*k);
  if (const auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
  return "";
}

Outcome run(const AlgorithmImplementation& object, const AlgorithmProjection& projection,
            uint64_t max_iterations) {
  return testing::run_member(object, projection, max_iterations, cell);
}

// The same listings with ranks and notes of their own (a copy shares them).
AlgorithmProjection fresh_copy(const AlgorithmProjection& projection) {
  AlgorithmProjection copy = projection;
  copy.order_slot = ProjectionOrderSlot();
  return copy;
}

// What the store notes on a projection it reads in both directions.
AlgorithmProjection noted_copy(const AlgorithmProjection& projection) {
  AlgorithmProjection copy = fresh_copy(projection);
  note_edge_ids_name_one_uuid(copy);
  note_rows_listed_at_both_ends(copy);
  return copy;
}

// Node key k in community k % parts.
std::shared_ptr<const PartitionColumn> partition_by_key(const AlgorithmProjection& projection,
                                                        uint32_t parts = 3) {
  // In ascending node UUID order, as a partition read over the projection is.
  std::vector<UuidBytes> uuids = projection.node_uuids;
  std::ranges::sort(uuids);
  auto column = std::make_shared<PartitionColumn>();
  for (const auto& uuid : uuids) {
    column->uuids.push_back(uuid);
    const uint32_t key = uuid[13] * 65536 + uuid[14] * 256 + uuid[15];
    column->labels.push_back(std::to_string(key % parts));
  }
  return column;
}

// Gives both listings of relationship `row` (entries carrying its edge id) the UUID of
// relationship `as`, as a file repeating a UUID on two rows would.
void repeat_uuid(AlgorithmProjection& p, uint32_t row, uint32_t as) {
  for (auto& e : p.entries) {
    if (e.edge_id == 1000 + row) e.edge_uuid = testing::edge_key_uuid(as);
  }
}

struct Graph {
  std::string what;
  AlgorithmProjection projection;
  // Whether the noted copy is served without the per-entry passes.
  bool skips;
};

// Graphs as a both-directions read of stored rows lists them: every row once at each end (a
// loop twice at its node), both listings with the row's UUID, id and weight.
std::vector<Graph> stored_like_graphs() {
  const Edges small = {{0, 1}, {1, 2}, {2, 0}, {2, 3}, {3, 4}, {4, 5}, {5, 3}, {1, 1}, {0, 1},
                       {3, 5}, {6, 6}};
  const auto make = [&](std::vector<double> weights = {}) {
    return make_projection(8, small, false, testing::shuffled_positions(8, 3), weights);
  };
  std::vector<Graph> graphs;
  graphs.push_back({"loops, parallels, an isolated node", make(), true});
  graphs.push_back({"whole weights", make({3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5}), true});
  graphs.push_back({"fractional weights", make({0.1, 0.2, 0.3, 1, 1, 1, 1e-9, 7, 0.5, 2, 3}),
                    true});
  graphs.push_back({"zero and negative zero", make({0, -0.0, 1, 0, 2, 0, 3, 0, -0.0, 1, 1}), true});
  graphs.push_back({"whole weights summing past 2^52",
                    make({4503599627370496.0, 4503599627370496.0, 3, 1, 1, 1, 1, 1, 1, 1, 1}),
                    true});
  graphs.push_back({"whole weights summing to 2^52",
                    make({4503599627370496.0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), true});
  graphs.push_back({"a negative weight", make({1, 1, -2, 1, 1, 1, 1, 1, 1, 1, 1}), true});
  graphs.push_back({"a NaN weight", make({1, 1, 1, NAN, 1, 1, 1, 1, 1, 1, 1}), true});
  graphs.push_back({"a NaN weight on a loop", make({1, 1, 1, 1, 1, 1, 1, NAN, 1, 1, 1}), true});
  graphs.push_back({"every weight NaN", make(std::vector<double>(11, NAN)), true});
  graphs.push_back({"an infinite weight", make({1, 1, 1, INFINITY, 1, 1, 1, 1, 1, 1, 1}), true});
  {
    auto p = make();
    repeat_uuid(p, 8, 0);
    graphs.push_back({"two rows share a UUID, equal ends", std::move(p), false});
  }
  {
    auto p = make();
    repeat_uuid(p, 3, 1);
    graphs.push_back({"two rows share a UUID, other ends", std::move(p), false});
  }
  {
    auto p = make({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    repeat_uuid(p, 8, 0);
    graphs.push_back({"two rows share a UUID, equal ends, other weights", std::move(p), false});
  }
  {
    auto p = make();
    repeat_uuid(p, 10, 7);
    graphs.push_back({"two loops share a UUID", std::move(p), false});
  }
  {
    auto p = make();
    p.node_uuids[p.node_uuids.size() - 1] = p.node_uuids[0];
    p.index_uuids();
    graphs.push_back({"a repeated node UUID", std::move(p), true});
  }
  {
    auto p = make();
    p.directed = true;
    graphs.push_back({"marked directed", std::move(p), true});
  }
  graphs.push_back({"no relationships", make_projection(3, {}, false), true});
  {
    const Edges edges = testing::random_edges(3000, 40'000, 5, true);
    std::vector<double> weights(edges.size());
    for (size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<double>(i % 7);
    graphs.push_back({"random multigraph",
                      make_projection(3000, edges, false, testing::shuffled_positions(3000, 4),
                                      weights),
                      true});
    for (size_t i = 0; i < weights.size(); ++i) weights[i] = 0.37 * static_cast<double>(i % 13);
    graphs.push_back({"random multigraph, fractional weights",
                      make_projection(3000, edges, false, {}, weights), true});
  }
  return graphs;
}

TEST(EdgesAtBothEndsTest, NotedRunsMatchTheCheckedRuns) {
  struct Member {
    const char* name;
    std::function<std::shared_ptr<AlgorithmImplementation>(const AlgorithmProjection&)> make;
  };
  const std::vector<Member> members = {
      {"triangle_count",
       [](const AlgorithmProjection&) { return std::make_shared<TriangleCountObject>(); }},
      {"transitivity",
       [](const AlgorithmProjection&) { return std::make_shared<TransitivityObject>(); }},
      {"modularity",
       [](const AlgorithmProjection& p) {
         return std::make_shared<ModularityObject>(partition_by_key(p));
       }},
      {"modularity, a community per node",
       [](const AlgorithmProjection& p) {
         return std::make_shared<ModularityObject>(
             partition_by_key(p, static_cast<uint32_t>(p.nodes.size())));
       }},
  };
  // Unlimited, then limits that end the runs at their first checkpoints.
  const uint64_t limits[] = {1'000'000, 1, 2, 3, 5, 9};
  for (const auto& graph : stored_like_graphs()) {
    const AlgorithmProjection noted = noted_copy(graph.projection);
    const AlgorithmProjection plain = fresh_copy(graph.projection);
    EXPECT_EQ(edges_listed_once_at_each_end(noted), graph.skips)
        << graph.what;
    EXPECT_FALSE(edges_listed_once_at_each_end(plain)) << graph.what;
    for (const auto& member : members) {
      const auto object = member.make(graph.projection);
      for (const uint64_t limit : limits) {
        EXPECT_EQ(run(*object, noted, limit), run(*object, plain, limit))
            << graph.what << " / " << member.name << " / limit " << limit;
      }
    }
  }
}

TEST(EdgesAtBothEndsTest, KeptModularityEdgesServeEitherRoad) {
  // Edges made for a noted projection (their records left out when the rows give the sums)
  // serve later runs on either road and with any partition, as the checked edges do.
  for (const auto& graph : stored_like_graphs()) {
    const AlgorithmProjection noted = noted_copy(graph.projection);
    const AlgorithmProjection plain = fresh_copy(graph.projection);
    for (const uint32_t parts : {3u, static_cast<uint32_t>(graph.projection.nodes.size())}) {
      const auto partition = partition_by_key(graph.projection, parts);
      const auto want = run(ModularityObject(partition, nullptr, ModularityRoute::kEdgeOrder),
                            plain, 1'000'000);
      const auto slot = std::make_shared<ModularityEdgeSlot>();
      fill_modularity_slot(noted, *slot);
      for (const auto road : {ModularityRoute::kFastest, ModularityRoute::kEdgeOrder}) {
        EXPECT_EQ(run(ModularityObject(partition, slot, road), noted, 1'000'000), want)
            << graph.what << " / " << parts << " parts";
      }
    }
  }
}

TEST(EdgesAtBothEndsTest, NoteHoldsOnlyForDistinctUuidsAndUnchangedEntries) {
  using Change = std::function<void(AlgorithmProjection&)>;
  struct Case {
    const char* what;
    bool noted;
    Change before_note;
    Change after_note;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"noted", true, nullptr, nullptr, true},
      {"not noted", false, nullptr, nullptr, false},
      {"two rows share a UUID", true, [](AlgorithmProjection& p) { repeat_uuid(p, 1, 0); },
       nullptr, false},
      {"two loops share a UUID", true, [](AlgorithmProjection& p) { repeat_uuid(p, 3, 2); },
       nullptr, false},
      {"a loop and a relationship share a UUID", true,
       [](AlgorithmProjection& p) { repeat_uuid(p, 2, 0); }, nullptr, false},
      {"a loop listed once more", true,
       [](AlgorithmProjection& p) {
         // Position 4 (no row of its own so far) lists loop 3 once more.
         p.entries.push_back(p.entries[p.offsets[3]]);
         p.entries.back().target = 4;
         p.offsets.back() = p.entries.size();
       },
       nullptr, false},
      {"a row added after the note", true, nullptr,
       [](AlgorithmProjection& p) {
         p.entries.push_back({testing::edge_key_uuid(70), 2000, 0, 1.0});
         p.entries.push_back({testing::edge_key_uuid(70), 2000, 0, 1.0});
         p.offsets.back() = p.entries.size();
       },
       false},
  };
  for (const auto& c : cases) {
    AlgorithmProjection p = make_projection(5, {{0, 1}, {1, 2}, {2, 2}, {3, 3}}, false);
    if (c.before_note) c.before_note(p);
    if (c.noted) note_rows_listed_at_both_ends(p);
    if (c.after_note) c.after_note(p);
    // Found without the edge ranks, then read from them.
    EXPECT_EQ(edges_listed_once_at_each_end(p), c.holds) << c.what;
    projection_order(p);
    EXPECT_EQ(edges_listed_once_at_each_end(p), c.holds) << c.what << ", ranked";
  }
}

// The store notes a projection it reads in both directions from ascending edge rows, and no
// other.
TEST(EdgesAtBothEndsTest, StoreNotesBothDirectionsReads) {
  using exec::testing::write_graph;
  struct Case {
    const char* what;
    ProjectionDirection direction;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"both directions", ProjectionDirection::kBoth, true},
      {"outgoing", ProjectionDirection::kOutgoing, false},
      {"incoming", ProjectionDirection::kIncoming, false},
  };
  for (const auto& c : cases) {
    exec::testing::TempDir dir;
    write_graph(dir.path(), 4, {{"R", 1, 2, {}}, {"R", 2, 3, {}}, {"R", 3, 3, {}}, {"R", 1, 2, {}}},
                false, {});
    exec::AdjacencyState state(dir.path(), false);
    ProjectionRequest request;
    request.direction = c.direction;
    const auto projection = share_algorithm_projection(state, dir.path(), false, request);
    ASSERT_TRUE(projection) << c.what << ": " << projection.error().to_string();
    EXPECT_EQ(edges_listed_once_at_each_end(**projection), c.holds) << c.what;
  }
}

}  // namespace
}  // namespace kw::algorithms::edges_at_both_ends_test
