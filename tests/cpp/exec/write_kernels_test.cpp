/*
 * Tests the functions behind graph writes without running a whole plan: counting the properties
 * and labels a write affects, collecting the targets of deletes and removals from a batch, and
 * flushing property changes to tables. The counting and flushing tests work on a small graph
 * written to a temporary directory, while the others use batches or specs in memory. Targets name
 * their columns by position, and null rows are skipped.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "exec/create_kernels.h"
#include "exec/operators/graph_delete_exec.h"
#include "exec/operators/graph_set_exec.h"
#include "exec/property_accumulators.h"
#include "graph_fixture.h"

namespace kw::exec::write_kernels_test {
namespace {

using storage::PropertyValue;
using testing::node_uuid;
using testing::TempDir;

TEST(WriteKernelsTest, DeletedEntityPropertiesAreCountedAcrossTables) {
  TempDir dir;
  std::vector<testing::NodeSpec> nodes(2);
  // b is stored as null, so it must not count as a property of node 1.
  nodes[0] = {{1}, {{"a", PropertyValue(int64_t{1})}, {"b", PropertyValue::null()}}, "P"};
  nodes[1] = {{1}, {{"a", PropertyValue(int64_t{2})}}, "P"};
  testing::write_graph(dir.path(), 2, {{"R", 1, 2, {{"w", PropertyValue(1.5)}}}}, true, nodes);
  {
    // A second table holding two more values of node 1.
    auto builder = storage::TopologyBuilder::open(dir.path(), true, 1);
    ASSERT_TRUE(builder.has_value());
    ASSERT_TRUE(builder->add_node_properties(
        node_uuid(1), "Q", {{"c", PropertyValue(true)}, {"d", PropertyValue(std::string("x"))}}));
    ASSERT_TRUE(storage::flush_topology_builder(*builder).has_value());
  }
  testing::TempDir empty;
  // An entry whose name contains .parquet but doesn't end in it; the count must pass over it and
  // not try to read it as a table.
  std::filesystem::create_directories(dir.path() / "properties" / "P.parquet.bak");
  struct Case {
    std::filesystem::path root;
    UuidSet deleted;
    EntityKind kind;
    uint64_t expected;
  };
  // Node 1 has a in table P and c and d in table Q, which makes 3; node 2 adds its own a for 4. An
  // unknown edge or a root that doesn't exist gives 0, not an error.
  const std::vector<Case> cases = {
      {dir.path(), {node_uuid(1)}, EntityKind::kNode, 3},
      {dir.path(), {node_uuid(1), node_uuid(2)}, EntityKind::kNode, 4},
      {dir.path(), {testing::edge_uuid(1)}, EntityKind::kEdge, 1},
      {dir.path(), {testing::edge_uuid(9)}, EntityKind::kEdge, 0},
      {empty.path() / "missing", {node_uuid(1)}, EntityKind::kNode, 0},
      {empty.path() / "missing", {}, EntityKind::kNode, 0},
  };
  for (const auto& c : cases) {
    auto counted = count_deleted_entity_properties(c.root, c.deleted, c.kind);
    ASSERT_TRUE(counted.has_value()) << counted.error().to_string();
    EXPECT_EQ(*counted, c.expected);
  }
}

TEST(WriteKernelsTest, CreatedLabelsAreCountedPerPattern) {
  const auto spec = [](std::vector<uint32_t> labels, bool reference) {
    plan::ResolvedNodeSpec s;
    s.label_ids = std::move(labels);
    s.is_reference = reference;
    return s;
  };
  // Labels 1 and 2 are counted once each, for a result of 2: label 1 appearing in two specs adds
  // nothing, and neither does the second argument of 3. That argument matters only when it is 0,
  // as in the last check. A spec that refers to an existing node creates no labels.
  EXPECT_EQ(count_created_labels({spec({1, 2}, false), spec({1}, false)}, 3), 2u);
  EXPECT_EQ(count_created_labels({spec({}, false), spec({5}, true)}, 1), 0u);
  EXPECT_EQ(count_created_labels({spec({1}, false)}, 0), 0u);
}

TEST(WriteKernelsTest, TargetsSkipNullRowsAndNeedTheirTypeColumns) {
  auto schema = arrow::schema({arrow::field("u", arrow::fixed_size_binary(16))});
  arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(16));
  ASSERT_TRUE(b.Append(node_uuid(1).data()).ok());
  ASSERT_TRUE(b.AppendNull().ok());
  ASSERT_TRUE(b.Append(node_uuid(1).data()).ok());
  auto batch = arrow::RecordBatch::Make(schema, 3, {b.Finish().ValueOrDie()});

  UuidSet nodes, edges;
  // The three rows hold the same UUID twice with a null between them, so the set ends up with one
  // node.
  ASSERT_TRUE(collect_delete_targets(*batch, {{0, false}}, nodes, edges).has_value());
  EXPECT_EQ(nodes.size(), 1u);
  EXPECT_TRUE(edges.empty());

  PendingPropertyRemovals removals;
  MutationTarget node_target{0, false, "w", std::nullopt, std::nullopt, std::nullopt};
  // With 0 as the third argument the removal is filed under _untyped. With 1, below, the same
  // target fails, because it names no type column to pick a table from.
  ASSERT_TRUE(collect_removal_targets(*batch, {node_target}, 0, {}, removals).has_value());
  EXPECT_EQ(removals.nodes["_untyped"][node_uuid(1)].size(), 1u);
  const auto typed = collect_removal_targets(*batch, {node_target}, 1, {}, removals);
  ASSERT_FALSE(typed.has_value());
  EXPECT_EQ(typed.error().message(),
            "node SET/REMOVE in a typed ontology requires a type_id column on the matched var");
  // An edge needs its relationship type column even with 0, since there is no fallback table for
  // edges.
  MutationTarget edge_target{0, true, "w", std::nullopt, std::nullopt, std::nullopt};
  const auto edge = collect_removal_targets(*batch, {edge_target}, 0, {}, removals);
  ASSERT_FALSE(edge.has_value());
  EXPECT_EQ(edge.error().message(), "edge SET/REMOVE target has no rel_type_name column");
}

}  // namespace
}  // namespace kw::exec::write_kernels_test

namespace kw::exec::write_kernels_test {
namespace {

// Table names become file names, so a name that is empty or would lead to another directory must
// fail the flush, for sets and removals alike.
TEST(WriteKernelsTest, TableNamesFromRowsNeverLeaveTheirDirectory) {
  TempDir dir;
  testing::write_graph(dir.path(), 1, {});
  for (const std::string name : {"../evil", "a/b", "..", ""}) {
    SCOPED_TRACE(name);
    // Fresh accumulators for each name, so that an earlier bad name can't be the reason a later
    // one fails.
    PropertySetAccumulators acc;
    record_property_set(acc, true, name, testing::edge_uuid(1), "w", PropertyValue(int64_t{1}));
    EXPECT_FALSE(apply_property_sets(acc, dir.path()).has_value());
    PendingPropertyRemovals removals;
    mark_property_removal(removals, false, name, node_uuid(1), "w");
    EXPECT_FALSE(apply_property_removals(removals, dir.path()).has_value());
  }
  // This is where ../evil would land from a property directory. The second check shows that the
  // name is refused before the edge directory is even created.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "evil.parquet"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "edge_properties"));
}

}  // namespace
}  // namespace kw::exec::write_kernels_test
