// Labels, relation types and property names that would become broken files or columns.
#include <gtest/gtest.h>

#include "storage/catalog/topology_reads.h"
#include "storage/topology/file_stem.h"
#include "storage/properties/property_table.h"
#include "storage/topology/test_workspace.h"
#include "storage/topology/topology_writer.h"

namespace kw::storage::table_names_test {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TopologyBuilder open_builder(const fs::path& root, bool typed) {
  auto builder = TopologyBuilder::open(root, typed, 1700000000000000);
  EXPECT_TRUE(builder) << builder.error();
  return std::move(*builder);
}

TEST(TableNamesTest, ReservedKeysAreNotUserNames) {
  for (const bool typed : {true, false}) {
    SCOPED_TRACE(typed);
    TempDir dir;
    TopologyBuilder builder = open_builder(dir.path(), typed);
    builder.add_topology_node(uuid_of(1), 0);
    std::vector<std::string> names = {"_exploratory", "_untyped", "_all"};
    // Only a typed table takes its file name from the label or type.
    if (typed) names.push_back(".kw-stage-x");
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      const auto edge = builder.add_topology_edge(uuid_of(9), name, uuid_of(1), uuid_of(1));
      ASSERT_FALSE(edge);
      EXPECT_EQ(edge.error().code(), "KW_VALIDATION");
      EXPECT_EQ(edge.error().message(), "relation type \"" + name + "\" is a reserved name");
      const auto label = builder.set_node_properties(uuid_of(1), name, {{"a", int_v(1)}});
      ASSERT_FALSE(label);
      EXPECT_EQ(label.error().message(), "label \"" + name + "\" is a reserved name");
      EXPECT_FALSE(builder.set_edge_properties(uuid_of(9), name, {{"a", int_v(1)}}));
    }
    // A refused edge takes no id.
    EXPECT_EQ(builder.next_edge_id(), 1u);
    ASSERT_TRUE(flush_topology_builder(builder));
    EXPECT_EQ((*read_union_edges(dir.path())).front()->num_rows(), 0);
  }
}

// The longest stem still leaves room for the suffixes of the staged file and its saved copy.
TEST(TableNamesTest, LongestRelationTypeIsWrittenWhole) {
  TempDir dir;
  TopologyBuilder builder = open_builder(dir.path(), true);
  builder.add_topology_node(uuid_of(1), 0);
  const std::string longest(kMaxFileStemBytes, 'r');
  ASSERT_FALSE(builder.add_topology_edge(uuid_of(8), longest + "r", uuid_of(1), uuid_of(1)));
  ASSERT_TRUE(builder.add_topology_edge(uuid_of(9), longest, uuid_of(1), uuid_of(1)));
  ASSERT_TRUE(builder.set_edge_properties(uuid_of(9), longest, {{"w", int_v(1)}}));
  ASSERT_TRUE(flush_topology_builder(builder));
  // A second write renames over the existing files, so their saved copies are made too.
  TopologyBuilder again = open_builder(dir.path(), true);
  again.register_topology_node_id(uuid_of(1), 1);
  ASSERT_TRUE(again.add_topology_edge(uuid_of(10), longest, uuid_of(1), uuid_of(1)));
  ASSERT_TRUE(flush_topology_builder(again));
  const auto edges = read_edge_batches(dir.path(), longest, true);
  ASSERT_TRUE(edges) << edges.error();
  EXPECT_EQ(edges->front()->num_rows(), 2);
}

TEST(TableNamesTest, PropertyNamedLikeTheKeyColumnIsRefused) {
  TempDir dir;
  TopologyBuilder builder = open_builder(dir.path(), true);
  builder.add_topology_node(uuid_of(1), 0);
  const auto node = builder.set_node_properties(uuid_of(1), "Person", {{"node_uuid", int_v(1)}});
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().code(), "KW_VALIDATION");
  EXPECT_EQ(node.error().message(), "property `node_uuid` has the name of the key column");
  EXPECT_FALSE(builder.set_edge_properties(uuid_of(2), "A", {{"edge_uuid", int_v(1)}}));
  // Only the table's own key is taken.
  EXPECT_TRUE(builder.set_node_properties(uuid_of(1), "Person", {{"edge_uuid", int_v(1)}}));
  ASSERT_TRUE(flush_topology_builder(builder));

  // Rows rebuilt outside the builder (SET on stored nodes) meet the same check.
  const PropertyRow rows[] = {{uuid_of(1), {{"node_uuid", int_v(2)}}}};
  const auto table = build_node_property_table("Person", rows);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().message(), "property `node_uuid` has the name of the key column");
  const auto stored = read_property_file(dir.path(), "Person");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->front()->schema()->GetFieldIndex("edge_uuid"), 1);
}

}  // namespace
}  // namespace kw::storage::table_names_test
