/*
 * Checks two ways an AdjacencyState reuses a projection: deriving a one-direction projection from
 * a kept both-directions one, and building a new projection in the entry storage of a dropped one.
 * In both tests a reference is built straight from the files through TopologyAdjacencySource, and
 * expect_same compares it with what the state returns. Reuse itself is shown separately, by
 * ruining the edge files before asking or by comparing the address of the entries. The order of
 * steps matters, because references must be read before the files are ruined.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/projection/projection_fingerprint.h"
#include "algorithms/projection/projection_order.h"
#include "exec/adjacency/adjacency_construction.h"
#include "exec/adjacency/adjacency_state.h"
#include "exec/graph_fixture.h"

namespace kw::algorithms::projection_sides_test {
namespace {

using exec::testing::EdgeSpec;
using exec::testing::NodeSpec;
using exec::testing::TempDir;
using exec::testing::write_graph;
using storage::PropertyValue;

// Node 4 is the one sample node written without this label, and its one edge is 4->1 of type R, so
// a label filter has both a node and an edge to leave out.
constexpr uint32_t kLabel = 0x80000001u;

storage::PropertyMap weighted(double w) {
  storage::PropertyMap props;
  props.emplace("w", PropertyValue::floating(w));
  return props;
}

// Self-loops, parallel edges, an unlabelled node, two relation types and weights.
void write_sample(const std::filesystem::path& root, bool typed) {
  write_graph(root, 5,
              {{"R", 1, 2, weighted(1.5)},
               {"R", 1, 2, weighted(2.5)},
               {"R", 2, 2, weighted(3.0)},
               {"S", 2, 3, weighted(4.0)},
               {"R", 3, 1, weighted(5.0)},
               {"S", 3, 3, weighted(6.0)},
               {"R", 4, 1, weighted(7.0)},
               {"R", 5, 2, weighted(8.0)},
               {"S", 1, 5, weighted(9.0)},
               {"R", 2, 2, weighted(10.0)},
               {"S", 5, 1, weighted(11.0)}},
              typed,
              {NodeSpec{{kLabel}}, NodeSpec{{kLabel}}, NodeSpec{{kLabel}}, NodeSpec{},
               NodeSpec{{kLabel}}});
}

// Makes every stored edge and edge property file unreadable, so that a projection still
// answered was not read from them.
void break_edge_files(const std::filesystem::path& root) {
  for (const auto* dir : {"topology/edges", "edge_properties"}) {
    // A directory the chosen layout did not create is skipped, since iterating over a missing one
    // would throw.
    if (!std::filesystem::exists(root / dir)) continue;
    for (const auto& file : std::filesystem::directory_iterator(root / dir)) {
      // The temporary stream closes at the end of the statement, so the new content is on its way
      // to the file system before the next read.
      std::ofstream(file.path(), std::ios::trunc) << "not a parquet file";
    }
  }
}

// The ASSERT inside returns from this helper and not from the calling test, so a mismatch in one
// case does not stop the cases after it.
void expect_same(const AlgorithmProjection& got, const AlgorithmProjection& want,
                 const std::string& name) {
  EXPECT_EQ(got.nodes, want.nodes) << name;
  EXPECT_EQ(got.node_uuids, want.node_uuids) << name;
  EXPECT_EQ(got.offsets, want.offsets) << name;
  // Compared with == inside EXPECT_TRUE, so a failure gives the case name but not the differing
  // entries.
  EXPECT_TRUE(got.entries == want.entries) << name;
  EXPECT_EQ(got.directed, want.directed) << name;
  // Looks each UUID up again, because equal node lists do not show that the UUID index of a
  // derived projection was built to match them.
  for (size_t p = 0; p < want.nodes.size(); ++p) {
    EXPECT_EQ(got.position_of_uuid(want.node_uuids[p]), p) << name;
  }
  const auto got_print = algorithm_projection_fingerprint(got);
  const auto want_print = algorithm_projection_fingerprint(want);
  ASSERT_TRUE(got_print && want_print) << name;
  EXPECT_EQ(*got_print, *want_print) << name;
  // Ranks are compared as well, since a projection taken from a ranked one must not end up with
  // ranks that belong to the other direction's entries.
  const auto got_order = projection_order(got);
  const auto want_order = projection_order(want);
  EXPECT_EQ(got_order->node_rank, want_order->node_rank) << name;
  EXPECT_EQ(got_order->edge_rank, want_order->edge_rank) << name;
  EXPECT_EQ(got_order->edge_ranks, want_order->edge_ranks) << name;
}

// A one-direction projection asked after the both-directions one of the same selection equals
// the one read from the files, whether it is taken from the kept projection (the files are
// broken first to show it is) or, where the rows would be reordered, read again.
TEST(ProjectionSidesTest, OneDirectionOfAKeptBothDirectionsProjection) {
  struct Case {
    std::string name;
    bool typed;
    std::string via;
    std::optional<uint32_t> label;
    std::optional<std::string> weight;
    // When true, the edge files are ruined before the one-direction requests, so an answer must
    // come from the kept projection. When false they stay readable, because the state has to read
    // them again.
    bool taken_from_kept;
    // The kept projection's UUID ranks are taken before the one-direction projections are.
    bool ranked_first;
  };
  const std::vector<Case> cases = {
      {"untyped, every node", false, "*", std::nullopt, std::nullopt, true, false},
      {"untyped, every node, ranked", false, "*", std::nullopt, std::nullopt, true, true},
      {"untyped, label", false, "*", kLabel, std::nullopt, true, true},
      {"untyped, via S, label, weight", false, "S", kLabel, "w", true, false},
      {"typed via R, label, weight", true, "R", kLabel, "w", true, true},
      {"typed via S", true, "S", std::nullopt, std::nullopt, true, false},
      // One table per type read one after another: the ids do not ascend, the rows are sorted.
      {"typed, every type", true, "*", kLabel, "w", false, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_sample(dir.path(), c.typed);
    ProjectionRequest request;
    request.label = c.label;
    request.relationship = c.via;
    request.weight_property = c.weight;
    const exec::TopologyAdjacencySource files(dir.path(), c.typed);
    std::vector<std::pair<ProjectionDirection, AlgorithmProjection>> wanted;
    for (const auto side : {ProjectionDirection::kOutgoing, ProjectionDirection::kIncoming}) {
      request.direction = side;
      auto read = build_algorithm_projection(files, dir.path(), c.typed, request);
      ASSERT_TRUE(read) << c.name << ": " << read.error().to_string();
      // Two empty projections would compare equal, so every case must select at least one edge for
      // the comparison to mean something.
      EXPECT_FALSE(read->entries.empty()) << c.name;
      wanted.emplace_back(side, std::move(*read));
    }
    exec::AdjacencyState state(dir.path(), c.typed);
    request.direction = ProjectionDirection::kBoth;
    // Has to run while the files are still readable: this is the projection the later requests are
    // answered from.
    const auto both = share_algorithm_projection(state, dir.path(), c.typed, request);
    ASSERT_TRUE(both) << c.name << ": " << both.error().to_string();
    // The result is dropped on purpose; the call is made so that the ranks already exist when the
    // one-direction projections are derived.
    if (c.ranked_first) projection_order(**both);
    if (c.taken_from_kept) break_edge_files(dir.path());
    for (const auto& [side, want] : wanted) {
      request.direction = side;
      const std::string name = c.name + (side == ProjectionDirection::kOutgoing ? " out" : " in");
      const auto shared = share_algorithm_projection(state, dir.path(), c.typed, request);
      ASSERT_TRUE(shared) << name << ": " << shared.error().to_string();
      expect_same(**shared, want, name);
      // Asks the same state through the call that returns a projection by value, which must agree
      // with the shared one.
      const auto copy = build_algorithm_projection(state, dir.path(), c.typed, request);
      ASSERT_TRUE(copy) << name;
      expect_same(*copy, want, name + " copy");
    }
  }
}

// Sources go round the nodes and every third edge is of type S. With 6 nodes, edge 0 is S 1->4 and
// edge 1 is R 2->5. The node count must not be zero when edges are asked for, as it is the
// divisor.
std::vector<EdgeSpec> ring_edges(uint8_t nodes, size_t count) {
  std::vector<EdgeSpec> edges;
  for (size_t i = 0; i < count; ++i) {
    edges.push_back({i % 3 == 0 ? "S" : "R", static_cast<uint8_t>(1 + i % nodes),
                     static_cast<uint8_t>(1 + (i * 7 + 3) % nodes)});
  }
  return edges;
}

// The entries' room of a projection a state drops serves the next projection built when it fits
// without wasting half of it; what is built in it equals a projection built in fresh room.
TEST(ProjectionSidesTest, TheRoomOfADroppedProjectionServesTheNextOne) {
  struct Case {
    std::string name;
    size_t dropped_edges;
    size_t next_edges;
    bool reused;
  };
  const std::vector<Case> cases = {
      {"same size", 11, 11, true},
      {"smaller", 11, 7, true},
      {"less than half", 11, 2, false},
      {"larger", 5, 11, false},
  };
  for (const auto& c : cases) {
    TempDir first;
    TempDir next;
    write_graph(first.path(), 6, ring_edges(6, c.dropped_edges));
    write_graph(next.path(), 5, ring_edges(5, c.next_edges));
    ProjectionRequest request;
    request.direction = ProjectionDirection::kBoth;
    const exec::TopologyAdjacencySource files(next.path(), false);
    // Built before the room is released and alive until the comparison, so the reference cannot be
    // what occupies the dropped room.
    const auto want = build_algorithm_projection(files, next.path(), false, request);
    ASSERT_TRUE(want) << c.name << ": " << want.error().to_string();
    // Kept as an address to compare and never read through, since the entries it points at are
    // gone once the inner scope ends.
    const ProjectedEdge* dropped_room = nullptr;
    {
      exec::AdjacencyState state(first.path(), false);
      const auto dropped = share_algorithm_projection(state, first.path(), false, request);
      ASSERT_TRUE(dropped) << c.name << ": " << dropped.error().to_string();
      // With 6 nodes ring_edges makes no self-loops, so each edge is listed from both ends: 11
      // edges fill 22 entries. Two edges in the next graph need 4 of those, under half, while 11
      // edges cannot fit in the 10 entries that 5 edges leave.
      ASSERT_EQ((*dropped)->entries.size(), 2 * c.dropped_edges) << c.name;
      dropped_room = (*dropped)->entries.data();
    }
    // Created after the inner scope has released both the shared projection and the first state;
    // while either still held the entries, their room could not be handed on.
    exec::AdjacencyState state(next.path(), false);
    const auto got = share_algorithm_projection(state, next.path(), false, request);
    ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
    EXPECT_EQ((*got)->entries.data() == dropped_room, c.reused) << c.name;
    expect_same(**got, *want, c.name);
  }
}

}  // namespace
}  // namespace kw::algorithms::projection_sides_test
