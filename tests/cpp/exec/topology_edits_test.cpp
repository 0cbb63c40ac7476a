/*
 * Exercises edits to a graph stored as Parquet files, each test in its own temporary directory.
 * Topology edits collect rewritten tables in a StagedList, later edits read what earlier ones
 * staged, and commit_topology_files makes the result visible on disk. Property sets and removals
 * take another path: they gather in accumulators and are flushed straight to the property tables.
 * Most checks compare returned counts with row counts read back from the files.
 */
#include "exec/topology_edits.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <fstream>

#include "exec/property_accumulators.h"
#include "graph_fixture.h"
#include "storage/catalog/parquet_io.h"
#include "storage/topology/generation_counters.h"

namespace kw::exec::topology_edits_test {
namespace {

namespace fs = std::filesystem;
using storage::PropertyMap;
using storage::PropertyValue;
using testing::edge_uuid;
using testing::node_uuid;
using testing::TempDir;

PropertyMap props(int64_t v) { return {{"w", PropertyValue(v)}}; }

// 1 -A-> 2, 2 -A-> 3, 3 -A-> 3 (loop), 1 -B-> 3; every node and edge has one property.
void write_fixture(const fs::path& root) {
  std::vector<testing::NodeSpec> nodes(3);
  for (int i = 0; i < 3; ++i) nodes[i].properties = props(i);
  // Edges are numbered from 1 in this order, so edge_uuid(1) to edge_uuid(3) are the A edges and
  // edge_uuid(4) is the B edge.
  testing::write_graph(root, 3,
                       {{"A", 1, 2, props(1)}, {"A", 2, 3, props(2)}, {"A", 3, 3, props(3)},
                        {"B", 1, 3, props(4)}},
                       false, nodes);
}

// Gives -1 for a file that is absent or unreadable, so a table that exists with no rows (0) can be
// told apart from one that is gone.
int64_t rows_of(const fs::path& file) {
  auto batch = storage::read_parquet_if_exists(file);
  EXPECT_TRUE(batch.has_value());
  return batch && *batch ? (**batch)->num_rows() : -1;
}

fs::path edges_file(const fs::path& root) { return root / "topology/edges/_exploratory.parquet"; }

TEST(TopologyEditsTest, IncidentEdgesAreListedOnceInFileOrder) {
  TempDir dir;
  write_fixture(dir.path());
  struct Case {
    UuidSet nodes;
    std::vector<EntityUuid> expected;
  };
  // Node 3 is both ends of edge 3, and nodes 1 and 2 are the two ends of edge 1, yet each of these
  // edges is listed once. An unknown node simply adds nothing.
  const std::vector<Case> cases = {
      {{}, {}},
      {{node_uuid(3)}, {edge_uuid(2), edge_uuid(3), edge_uuid(4)}},
      {{node_uuid(1), node_uuid(2)}, {edge_uuid(1), edge_uuid(2), edge_uuid(4)}},
      {{node_uuid(77)}, {}},
  };
  for (const auto& c : cases) {
    auto found = find_incident_edges(dir.path(), c.nodes);
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    EXPECT_EQ(*found, c.expected);
  }
}

// Counts cover only rows really removed, and each deletion also drops the entity's row from its
// property table.
TEST(TopologyEditsTest, DeletionsComposeAndCarryPropertyRows) {
  TempDir dir;
  write_fixture(dir.path());
  storage::StagedList staged;
  auto edges = delete_topology_edges(staged, dir.path(), {edge_uuid(2), edge_uuid(3)});
  ASSERT_TRUE(edges.has_value()) << edges.error().to_string();
  EXPECT_EQ(*edges, 2u);
  // A second edit of the same table reads what the first staged.
  edges = delete_topology_edges(staged, dir.path(), {edge_uuid(3), edge_uuid(4)});
  ASSERT_TRUE(edges.has_value());
  // Edge 3 is already gone from the staged table, so only edge 4 counts. Reading the file on disk
  // instead would give 2 here and bring edge 2 back at commit.
  EXPECT_EQ(*edges, 1u);
  auto nodes = delete_topology_nodes(staged, dir.path(), {node_uuid(3), node_uuid(99)});
  ASSERT_TRUE(nodes.has_value()) << nodes.error().to_string();
  EXPECT_EQ(*nodes, 1u);
  // Nothing is visible before the commit.
  EXPECT_EQ(rows_of(edges_file(dir.path())), 4);
  // The commit takes over the staged list, so staged must not be used after this.
  ASSERT_TRUE(storage::commit_topology_files(std::move(staged), dir.path()).has_value());
  EXPECT_EQ(rows_of(edges_file(dir.path())), 1);
  EXPECT_EQ(rows_of(dir.path() / "topology/nodes.parquet"), 2);
  // A loses edges 2 and 3 and keeps edge 1. B loses its only row, but its file stays as an empty
  // table: 0, not -1.
  EXPECT_EQ(rows_of(dir.path() / "edge_properties/A.parquet"), 1);
  EXPECT_EQ(rows_of(dir.path() / "edge_properties/B.parquet"), 0);
  EXPECT_EQ(rows_of(dir.path() / "properties/_untyped.parquet"), 2);
}

// A property table that exists but cannot be read fails the deletion: skipping it would report
// success while the deleted entities' rows stay behind.
TEST(TopologyEditsTest, AnUnreadablePropertyTableFailsTheDeletion) {
  struct Case {
    const char* table;
    bool edges;
  };
  for (const Case c : {Case{"properties/_untyped.parquet", false},
                       Case{"edge_properties/A.parquet", true}}) {
    TempDir dir;
    write_fixture(dir.path());
    { std::ofstream(dir.path() / c.table, std::ios::binary | std::ios::trunc) << "not parquet"; }
    // The stream above is closed at the end of its block, so the bad bytes are on disk before the
    // deletion reads the table.
    storage::StagedList staged;
    // Each deletion targets an entity whose own property table was overwritten: edge 1 is of type
    // A, and node 1 is in the untyped table.
    auto deleted = c.edges ? delete_topology_edges(staged, dir.path(), {edge_uuid(1)})
                           : delete_topology_nodes(staged, dir.path(), {node_uuid(1)});
    ASSERT_FALSE(deleted.has_value()) << c.table;
    EXPECT_EQ(deleted.error().kind(), KwError::Kind::kStorage) << c.table;
  }
}

// An edit that changes nothing must leave the list empty, so that no table is rewritten for it.
TEST(TopologyEditsTest, EmptySetsAndUnmatchedKeysStageNothing) {
  TempDir dir;
  write_fixture(dir.path());
  storage::StagedList staged;
  EXPECT_EQ(*delete_topology_edges(staged, dir.path(), {}), 0u);
  EXPECT_EQ(*delete_topology_nodes(staged, dir.path(), {}), 0u);
  EXPECT_EQ(*delete_topology_nodes(staged, dir.path(), {node_uuid(50)}), 0u);
  EXPECT_EQ(*apply_label_changes(staged, dir.path(), {}, {}), LabelCounts{});
  EXPECT_TRUE(staged.empty());
  // A directory without topology files counts as a graph with nothing to change, not as an error.
  TempDir empty;
  EXPECT_EQ(*delete_topology_nodes(staged, empty.path(), {node_uuid(1)}), 0u);
  EXPECT_EQ(*apply_label_changes(staged, empty.path(), {{node_uuid(1), {1}}}, {}), LabelCounts{});
}

// The column has the right name but a variable-length type. It is refused with the same message as
// an absent column, since the mask compares 16-byte keys.
TEST(TopologyEditsTest, KeepMaskNeedsAFixedBinaryKey) {
  auto schema = arrow::schema({arrow::field("node_uuid", arrow::binary())});
  arrow::BinaryBuilder b;
  ASSERT_TRUE(b.Append("x").ok());
  auto batch = arrow::RecordBatch::Make(schema, 1, {b.Finish().ValueOrDie()});
  const auto mask = uuid_keep_mask(*batch, "node_uuid", {node_uuid(1)});
  ASSERT_FALSE(mask.has_value());
  EXPECT_EQ(mask.error().message(), "file missing node_uuid column");
}

TEST(TopologyEditsTest, LabelChangesCountOnlyRealChanges) {
  TempDir dir;
  // Node 1 starts with labels 2 and 1, out of order on purpose; node 2 has only label 4.
  std::vector<testing::NodeSpec> nodes = {{{2, 1}}, {{4}}};
  testing::write_graph(dir.path(), 2, {}, false, nodes);
  storage::StagedList staged;
  const LabelChanges add = {{node_uuid(1), {1, 3}}, {node_uuid(2), {4}}};
  const LabelChanges remove = {{node_uuid(2), {4}}};
  // Removals apply before additions. Label 4 is in both sets for node 2, so it counts once each
  // way and the node ends up still holding it; the other order would lose the label.
  auto counts = apply_label_changes(staged, dir.path(), add, remove);
  ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
  // Node 1 gains 3 (1 already present); node 2 loses 4 and gains it back.
  EXPECT_EQ(*counts, (LabelCounts{2, 1}));
  ASSERT_TRUE(storage::commit_topology_files(std::move(staged), dir.path()).has_value());
  auto batch = **storage::read_parquet_if_exists(dir.path() / "topology/nodes.parquet");
  const auto& lists = static_cast<const arrow::ListArray&>(*batch->GetColumnByName("type_ids"));
  const auto first = std::static_pointer_cast<arrow::UInt32Array>(lists.value_slice(0));
  // The list is written back sorted, though the fixture stored 2 before 1.
  EXPECT_EQ(std::vector<uint32_t>(first->raw_values(), first->raw_values() + first->length()),
            (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(lists.value_length(1), 1);
}

TEST(PropertyAccumulatorsTest, LaterValuesWinAndDiscardsPrune) {
  PropertySetAccumulators acc;
  record_property_set(acc, false, "_untyped", node_uuid(1), "w", PropertyValue(int64_t{1}));
  record_property_set(acc, false, "_untyped", node_uuid(1), "w", PropertyValue(int64_t{2}));
  EXPECT_EQ(acc.nodes["_untyped"][node_uuid(1)]["w"], PropertyValue(int64_t{2}));
  record_property_set(acc, true, "A", edge_uuid(1), "w", PropertyValue(int64_t{5}));
  // Discarding the only property of the only edge also removes the empty edge and table entries,
  // so empty() tells whether anything is left to flush. Discarding from the unknown table Z must
  // not create an entry either.
  discard_property_set(acc, true, "A", edge_uuid(1), "w");
  discard_property_set(acc, true, "Z", edge_uuid(1), "w");
  EXPECT_TRUE(acc.edges.empty());

  PendingPropertyRemovals removals;
  mark_property_removal(removals, false, "T", node_uuid(1), "w");
  mark_property_removal(removals, false, "T", node_uuid(1), "w");
  mark_property_removal(removals, true, "T", node_uuid(1), "w");
  // Marking the same property twice keeps one mark. The edge mark under the same UUID lives in its
  // own map and survives the node's unmarking.
  EXPECT_EQ(removals.nodes["T"][node_uuid(1)].size(), 1u);
  unmark_property_removal(removals, false, "T", node_uuid(1), "w");
  unmark_property_removal(removals, false, "T", node_uuid(1), "never");
  EXPECT_TRUE(removals.nodes.empty());
  EXPECT_EQ(removals.edges.size(), 1u);
}

// Rewriting property tables through the accumulators must leave the stored generation counters as
// they were, after both the sets and the removals.
TEST(PropertyAccumulatorsTest, FlushRewritesTablesWithoutMovingGenerations) {
  TempDir dir;
  write_fixture(dir.path());
  // Read before the first flush, as this is the value the final check compares with.
  const auto before = *storage::read_generation_counters(dir.path());
  PropertySetAccumulators acc;
  EXPECT_EQ(*apply_property_sets(acc, dir.path()), 0u);
  record_property_set(acc, false, "_untyped", node_uuid(1), "name",
      PropertyValue(std::string("x")));
  record_property_set(acc, true, "A", edge_uuid(1), "w", PropertyValue(int64_t{10}));
  auto set = apply_property_sets(acc, dir.path());
  ASSERT_TRUE(set.has_value()) << set.error().to_string();
  // One property set on a node plus one on an edge; the count spans both kinds.
  EXPECT_EQ(*set, 2u);
  PendingPropertyRemovals removals;
  mark_property_removal(removals, false, "_untyped", node_uuid(2), "w");
  auto removed = apply_property_removals(removals, dir.path());
  ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(*storage::read_generation_counters(dir.path()), before);
}

}  // namespace
}  // namespace kw::exec::topology_edits_test
