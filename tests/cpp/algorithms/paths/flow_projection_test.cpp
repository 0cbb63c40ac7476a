/*
 * Checks that an algorithm projection's adjacency is reduced to one flow record per edge UUID,
 * with endpoint positions filled in the same order as the records. The first test goes from a
 * written graph through build_algorithm_projection to build_flow_projection; the second fills a
 * projection by hand so that two listings of one edge disagree.
 */
#include "algorithms/paths/flow_projection.h"

#include <gtest/gtest.h>

#include "exec/adjacency/adjacency_construction.h"
#include "exec/graph_fixture.h"

namespace kw::algorithms::flow_projection_test {
namespace {

using exec::testing::edge_uuid;
using exec::testing::node_uuid;
using exec::testing::TempDir;
using exec::testing::write_graph;

TEST(FlowProjectionTest, OneRecordPerEdge) {
  TempDir dir;
  // Edge 1: 2 -> 1, edge 2: 1 -> 2, edge 3: a self-loop on 2.
  write_graph(dir.path(), 2, {{"R", 2, 1}, {"R", 1, 2}, {"R", 2, 2}});
  const exec::TopologyAdjacencySource source(dir.path(), false);
  struct Case {
    ProjectionDirection direction;
    std::vector<FlowEdge> expected;
    std::vector<std::pair<uint64_t, uint64_t>> ends;  // positions, as oriented in `expected`
  };
  // Positions count from 0, so node 2 -> node 1 is {1, 0}. Under kBoth the edge stored as 2 -> 1
  // comes out from the lower position, {0, 1}, and the self-loop still gives one record.
  const std::vector<Case> cases = {
      {ProjectionDirection::kOutgoing,
       {{edge_uuid(1), node_uuid(2), node_uuid(1), 1.0},
        {edge_uuid(2), node_uuid(1), node_uuid(2), 1.0},
        {edge_uuid(3), node_uuid(2), node_uuid(2), 1.0}},
       {{1, 0}, {0, 1}, {1, 1}}},
      {ProjectionDirection::kBoth,
       {{edge_uuid(1), node_uuid(1), node_uuid(2), 1.0},
        {edge_uuid(2), node_uuid(1), node_uuid(2), 1.0},
        {edge_uuid(3), node_uuid(2), node_uuid(2), 1.0}},
       {{0, 1}, {0, 1}, {1, 1}}},
  };
  for (const auto& c : cases) {
    ProjectionRequest request;
    request.direction = c.direction;
    const auto projection = build_algorithm_projection(source, dir.path(), false, request);
    ASSERT_TRUE(projection);
    std::vector<FlowEndpoints> endpoints;
    const auto flow = build_flow_projection(*projection, &endpoints);
    ASSERT_TRUE(flow);
    EXPECT_EQ(*flow, c.expected);
    std::vector<std::pair<uint64_t, uint64_t>> ends;
    for (const auto& e : endpoints) ends.emplace_back(e.source, e.target);
    EXPECT_EQ(ends, c.ends);
  }
  EXPECT_TRUE(build_flow_projection(AlgorithmProjection{})->empty());
}

TEST(FlowProjectionTest, ConflictingListingsFail) {
  AlgorithmProjection p;
  p.nodes = {1, 2};
  p.node_uuids = {node_uuid(1), node_uuid(2)};
  p.directed = false;
  p.offsets = {0, 1, 2};
  // The offsets give node 0 the first entry and node 1 the second. Both carry one UUID, but with
  // weight 1.0 on one side and 2.0 on the other, so the two listings cannot be merged.
  p.entries = {{edge_uuid(1), 1, 1, 1.0}, {edge_uuid(1), 1, 0, 2.0}};
  const auto flow = build_flow_projection(p);
  ASSERT_FALSE(flow);
  EXPECT_EQ(flow.error().message(), "capacity adjacency has conflicting rows for one edge UUID");
}

}  // namespace
}  // namespace kw::algorithms::flow_projection_test
