/*
 * Checks that deleting entities from a TopologyBuilder before a flush removes their unsaved rows
 * and leaves the other rows usable. A helper builds a small graph whose nodes, edges and property
 * records are all still pending, then the test purges an edge and a node and looks at what
 * remains. Entities are recognised by the last byte of their UUID. The pending lists are taken
 * only at the end, after a further write has landed on a kept record.
 */
#include "storage/topology/topology_builder.h"

#include <gtest/gtest.h>

#include "storage/topology/test_workspace.h"

namespace kw::storage::pending_purge_test {
namespace {

using namespace testing;
using Deleted = std::unordered_set<EntityUuid, UuidHasher>;

std::vector<uint8_t> node_tags(const std::vector<PendingNode>& nodes) {
  std::vector<uint8_t> out;
  for (const PendingNode& node : nodes) out.push_back(node.node_uuid.back());
  return out;
}

// A key is made only when a record is met, so a table left without records looks the same as one
// that is gone.
std::map<std::string, std::vector<uint8_t>> record_tags(
    const std::map<std::string, std::vector<PendingProperties>>& tables) {
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto& [key, records] : tables) {
    for (const auto& record : records) out[key].push_back(record.uuid.back());
  }
  return out;
}

// Three nodes 1-3 and edges 11 (1->2, type K) and 12 (2->3, type L), each with a property
// record; node 2 has a second record in table Q.
TopologyBuilder pending_graph(const std::filesystem::path& root) {
  auto opened = TopologyBuilder::open(root, true, 0);
  EXPECT_TRUE(opened.has_value());
  TopologyBuilder builder = std::move(*opened);
  for (uint8_t n = 1; n <= 3; ++n) {
    builder.add_topology_node(uuid_of(n), 1);
    EXPECT_TRUE(builder.add_node_properties(uuid_of(n), "P", {{"a", int_v(n)}}));
  }
  EXPECT_TRUE(builder.add_node_properties(uuid_of(2), "Q", {{"b", int_v(2)}}));
  EXPECT_TRUE(builder.add_topology_edge(uuid_of(11), "K", uuid_of(1), uuid_of(2)));
  EXPECT_TRUE(builder.add_topology_edge(uuid_of(12), "L", uuid_of(2), uuid_of(3)));
  for (uint8_t e : {11, 12}) {
    EXPECT_TRUE(builder.add_edge_properties(uuid_of(e), e == 11 ? "K" : "L", {{"w", int_v(e)}}));
  }
  return builder;
}

TEST(TopologyBuilderPurgeTest, DeletedEntitiesLeaveNothingPendingAndTheRestKeepsItsOrder) {
  TempDir dir;
  TopologyBuilder builder = pending_graph(dir.path());
  EXPECT_EQ(builder.purge_deleted_edges({}), 0u);
  // Edge 11 counts twice, for its pending edge and its property record; 99 was never added and
  // counts nothing.
  EXPECT_EQ(builder.purge_deleted_edges(Deleted{uuid_of(11), uuid_of(99)}), 2u);
  // Node 2: its pending node, two property records and its id.
  EXPECT_EQ(builder.purge_deleted_nodes(Deleted{uuid_of(2)}), 4u);

  EXPECT_EQ(node_tags(builder.pending_nodes()), (std::vector<uint8_t>{1, 3}));
  EXPECT_FALSE(builder.topology_node_id(uuid_of(2)));
  EXPECT_TRUE(builder.topology_node_id(uuid_of(3)));
  EXPECT_FALSE(builder.contains_topology_edge(uuid_of(11)));
  // Purging node 2 does not cascade: edge 12 starts at that node and is still pending.
  EXPECT_TRUE(builder.contains_topology_edge(uuid_of(12)));

  // A later write of a kept entity still folds into its own record.
  ASSERT_TRUE(builder.set_node_properties(uuid_of(3), "P", {{"c", int_v(30)}}));
  const auto nodes = builder.take_pending_node_properties();
  EXPECT_EQ(record_tags(nodes), (std::map<std::string, std::vector<uint8_t>>{{"P", {1, 3}}}));
  // Node 3's record moved from index 2 to 1 when node 2's went, so the new value must join `a`
  // there.
  EXPECT_EQ(nodes.at("P")[1].properties, (PropertyMap{{"a", int_v(3)}, {"c", int_v(30)}}));
  EXPECT_EQ(record_tags(builder.take_pending_edge_properties()),
            (std::map<std::string, std::vector<uint8_t>>{{"L", {12}}}));
  const auto edges = builder.take_pending_edges();
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges.begin()->first, "L");
}

}  // namespace
}  // namespace kw::storage::pending_purge_test
