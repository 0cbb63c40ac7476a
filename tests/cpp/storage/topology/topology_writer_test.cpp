/*
 * Builds small topology workspaces in temporary directories and reads the stored tables back to
 * check what a write leaves there. Most tests follow the same path: open a builder, add nodes,
 * edges or property records to it, flush it, then open a new builder or load the Parquet files, so
 * that the result comes from storage and not from the first builder's memory. Some tests write a
 * Parquet file directly to play another writer or an older table form, or pass file operations
 * that fail in order to stop a commit.
 */
#include "storage/topology/topology_writer.h"

#include <fstream>
#include <map>

#include <arrow/api.h>
#include <gtest/gtest.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include "storage/catalog/parquet_io.h"
#include "storage/properties/property_reads.h"
#include "storage/properties/property_table.h"
#include "storage/topology/generation_counters.h"
#include "storage/topology/table_schemas.h"
#include "storage/topology/test_workspace.h"

namespace kw::storage::topology_writer_test {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A fixed time makes the stored timestamps predictable: TablesOfOneWrite expects exactly this
// value in both the created and the updated column.
constexpr int64_t kStamp = 1700000000000000;

// For workspaces that are expected to open; the builder is moved out of the result, so the caller
// owns it. Tests of a refused opening call TopologyBuilder::open themselves to keep the error.
TopologyBuilder open_builder(const fs::path& root, bool typed) {
  auto builder = TopologyBuilder::open(root, typed, kStamp);
  EXPECT_TRUE(builder.has_value()) << builder.error().to_string();
  return std::move(*builder);
}

// The read has two layers: an error, or an optional that is empty when the file is absent. Either
// one records a failure and gives null, so a caller that must not go on has to check the pointer
// itself.
std::shared_ptr<arrow::RecordBatch> read_table(const fs::path& path) {
  auto read = read_parquet_if_exists(path);
  EXPECT_TRUE(read.has_value() && read->has_value()) << path;
  return read && *read ? **read : nullptr;
}

// Node and edge ids are numbered separately, each from 1, and go on after the largest stored id
// when the workspace is opened again.
TEST(TopologyBuilderTest, IdsContinueTheStoredOnes) {
  TempDir dir;
  {
    TopologyBuilder builder = open_builder(dir.path(), true);
    EXPECT_EQ(builder.next_node_id(), 1u);
    EXPECT_EQ(builder.next_edge_id(), 1u);
    for (uint8_t i = 1; i <= 7; ++i) EXPECT_EQ(builder.add_topology_node(uuid_of(i), 0), i);
    // Edges 1 and 2 go to table A and edge 3 to table B, so the next edge id can be found only by
    // looking at more than one edge table.
    for (uint8_t i = 1; i <= 3; ++i) {
      ASSERT_TRUE(builder.add_topology_edge(uuid_of(100 + i), i == 3 ? "B" : "A", uuid_of(1),
                                            uuid_of(2)));
    }
    ASSERT_TRUE(flush_topology_builder(builder));
  }
  // Opened in the other mode than the one that wrote the tables: 7 nodes and 3 edges are stored as
  // typed tables, and the ids still go on at 8 and 4.
  TopologyBuilder builder = open_builder(dir.path(), false);
  EXPECT_EQ(builder.next_node_id(), 8u);
  EXPECT_EQ(builder.next_edge_id(), 4u);

  builder.add_topology_node(uuid_of(50), 1);
  // Identity 51 was neither added to nor registered with this builder, so the edge has no
  // destination id. The message prints the identity in hexadecimal, where 51 is 33.
  const auto missing = builder.add_topology_edge(uuid_of(99), "A", uuid_of(50), uuid_of(51));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "create_edge: destination 10000000-0000-0000-0000-000000000033 has no node_id; call "
            "create_node first");
  // Registering makes an identity usable as an endpoint without adding a node row. The edge then
  // gets id 4, the value seen before the refused attempt, so a refusal uses up no id.
  builder.register_topology_node_id(uuid_of(51), 3);
  EXPECT_EQ(*builder.add_topology_edge(uuid_of(99), "A", uuid_of(50), uuid_of(51)), 4u);
}

// A rename that always fails: the staged tables never replace the stored ones.
class RefusedCommit final : public TopologyFileOps {
 public:
  Status rename(const fs::path&, const fs::path&) override {
    return fail(KwError::storage("injected rename failure"));
  }
  // A staged file can be put in place by a rename or by an exchange, so both are refused; with one
  // of them left working, a commit could still succeed in part.
  Result<bool> exchange(const fs::path&, const fs::path&) override {
    return fail(KwError::storage("injected rename failure"));
  }
};

// Writes that append rows to the node table leave the largest id known for the next one; a
// grown table whose commit failed never lends its ids to the table still in place.
TEST(TopologyBuilderTest, AppendedNodeTablesKeepTheNextIdWhetherOrNotTheirCommitHolds) {
  struct Case {
    const char* name;
    std::vector<bool> commits;  // one write of three nodes each; false: its commit fails
    // One more than three times the number of commits that hold: three give 3 * 3 + 1 = 10, two
    // give 2 * 3 + 1 = 7.
    uint64_t next_id;
  };
  // In the middle case the first write stores ids 1 to 3, the second takes 4 to 6 and fails, and
  // the third takes 4 to 6 again. If the failed table's largest id were kept, the third write
  // would start at 7 and the next id would be 10.
  const std::vector<Case> cases = {
      {"every commit holds", {true, true, true}, 10},
      {"the last commit fails", {true, true, false}, 7},
      {"a middle commit fails", {true, false, true}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Runs on over failed writes too, so no identity is used twice and each added node is a new
    // one.
    uint8_t next_uuid = 1;
    for (const bool commits : c.commits) {
      // Each write gets its own builder, so its first id is settled at opening and cannot come
      // from the counters of the builder before it.
      TopologyBuilder builder = open_builder(dir.path(), true);
      for (int i = 0; i < 3; ++i) builder.add_topology_node(uuid_of(next_uuid++), 0);
      RefusedCommit refused;
      // The empty argument stands where TablesOfOneWrite passes its callback; it is needed here
      // just to reach the file operations parameter.
      const Status flushed = commits ? flush_topology_builder(builder)
                                     : flush_topology_builder(builder, {}, refused);
      ASSERT_EQ(flushed.has_value(), commits);
    }
    EXPECT_EQ(open_builder(dir.path(), true).next_node_id(), c.next_id);
    const auto stored = read_table(node_table_path(dir.path()));
    ASSERT_NE(stored, nullptr);
    // Ids are dense from 1, so the row count is the next id less one: 9 rows when all commits
    // hold, 6 when one fails.
    EXPECT_EQ(static_cast<uint64_t>(stored->num_rows()), c.next_id - 1);
  }
}

// Damage must give an error both when a workspace is opened and when a builder opened earlier is
// flushed. Taking a damaged table for an empty one would restart the ids at 1 and lose the stored
// rows.
TEST(TopologyBuilderTest, UnreadableTablesAreNeverTakenForEmpty) {
  TempDir dir;
  {
    TopologyBuilder builder = open_builder(dir.path(), true);
    builder.add_topology_node(uuid_of(1), 0);
    builder.add_topology_node(uuid_of(2), 0);
    ASSERT_TRUE(builder.add_topology_edge(uuid_of(10), "A", uuid_of(1), uuid_of(2)));
    ASSERT_TRUE(flush_topology_builder(builder));
  }
  // Opened while the tables are still whole, and kept with its pending records through the loop
  // below, so that its flush is the first to meet the damage.
  TopologyBuilder builder = open_builder(dir.path(), true);
  builder.add_topology_node(uuid_of(3), 0);
  // Node 1 is stored but not pending here, so its id is handed to the builder before an edge names
  // it.
  builder.register_topology_node_id(uuid_of(1), 1);
  ASSERT_TRUE(builder.add_topology_edge(uuid_of(11), "A", uuid_of(1), uuid_of(3)));

  // One table is damaged at a time and put back afterwards, so each refusal is owed to that table
  // alone.
  for (const fs::path& damaged :
       {node_table_path(dir.path()), edge_table_dir(dir.path()) / "A.parquet"}) {
    SCOPED_TRACE(damaged.string());
    const fs::path saved = damaged.string() + ".saved";
    fs::copy_file(damaged, saved);
    std::ofstream(damaged, std::ios::binary | std::ios::trunc) << "not parquet";
    const auto reopened = TopologyBuilder::open(dir.path(), true, kStamp);
    ASSERT_FALSE(reopened.has_value());
    EXPECT_EQ(reopened.error().code(), "KW_IO");
    fs::rename(saved, damaged);
  }

  // The node table stays readable and just the edge table is damaged, so the flush gets past the
  // nodes before it fails.
  std::ofstream(edge_table_dir(dir.path()) / "A.parquet", std::ios::binary | std::ios::trunc)
      << "not parquet";
  const auto flushed = flush_topology_builder(builder);
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().code(), "KW_IO");
  // The nodes table staged before the failure was never put in place.
  EXPECT_EQ(read_table(node_table_path(dir.path()))->num_rows(), 2);
}

// Both modes must store the same node rows and counters. They differ in the edge files: one table
// for each relationship type when typed, a single table for all of them otherwise.
TEST(TopologyWriterTest, TablesOfOneWrite) {
  for (const bool typed : {true, false}) {
    SCOPED_TRACE(typed);
    TempDir dir;
    TopologyBuilder builder = open_builder(dir.path(), typed);
    // A node without types is stored with kNoTypeId and an empty list. With {4, 2} the first entry
    // becomes type_id and the list keeps the given order, not a sorted one.
    builder.add_topology_node_with_types(uuid_of(1), {});
    builder.add_topology_node_with_types(uuid_of(2), {4, 2});
    ASSERT_TRUE(builder.add_topology_edge(uuid_of(10), "A", uuid_of(1), uuid_of(2)));
    ASSERT_TRUE(builder.add_topology_edge(uuid_of(11), "B", uuid_of(2), uuid_of(1)));
    std::vector<EdgeDelta> seen;
    fs::create_directories(dir.path() / "indexes" / "adjacency");
    ASSERT_TRUE(flush_topology_builder(
        builder, [&](const fs::path&, uint64_t generation, std::span<const EdgeDelta> deltas) {
          EXPECT_EQ(generation, 1u);
          // The span does not own its elements, so they are copied for the comparison made after
          // the flush.
          seen.assign(deltas.begin(), deltas.end());
          return ok();
        }));
    // Edge 1 of type A runs from node 1 to node 2, and edge 2 of type B runs back from node 2 to
    // node 1; the deltas carry the numeric ids, not the identities.
    EXPECT_EQ(seen, (std::vector<EdgeDelta>{{"A", 1, 1, 2}, {"B", 2, 2, 1}}));

    const auto nodes = read_table(node_table_path(dir.path()));
    // The second argument makes Arrow compare the schema metadata as well as the fields.
    EXPECT_TRUE(nodes->schema()->Equals(*topology_node_schema(), true));
    // Columns are taken by position here and below, so the casts depend on the column order that
    // the schema comparison above checks.
    const auto& type_id = static_cast<const arrow::UInt32Array&>(*nodes->column(2));
    EXPECT_EQ(type_id.Value(0), kNoTypeId);
    EXPECT_EQ(type_id.Value(1), 4u);
    EXPECT_EQ(nodes->column(3)->ToString(), "[\n  [],\n  [\n    4,\n    2\n  ]\n]");
    const auto& created = static_cast<const arrow::TimestampArray&>(*nodes->column(4));
    const auto& updated = static_cast<const arrow::TimestampArray&>(*nodes->column(5));
    EXPECT_EQ(created.Value(1), kStamp);
    EXPECT_EQ(updated.Value(1), kStamp);

    if (typed) {
      EXPECT_EQ(read_table(edge_table_dir(dir.path()) / "A.parquet")->num_rows(), 1);
      EXPECT_TRUE(read_table(edge_table_dir(dir.path()) / "B.parquet")
                      ->schema()
                      ->Equals(*topology_edge_schema(), true));
    } else {
      // Edges of all types share this table, so the type has to be kept in each row; rel_type_name
      // is the column that tells them apart.
      const auto edges = read_table(edge_table_dir(dir.path()) / "_exploratory.parquet");
      EXPECT_TRUE(edges->schema()->Equals(*topology_union_edge_schema(), true));
      EXPECT_EQ(edges->GetColumnByName("rel_type_name")->ToString(),
                "[\n  \"A\",\n  \"B\"\n]");
    }
    EXPECT_EQ(*read_generation_counters(dir.path()), (GenerationCounters{1, 1}));
  }
}

// The second write gives each node one key and leaves out the other, which shows that records are
// merged key by key and do not replace the whole row.
TEST(TopologyWriterTest, PropertyTablesKeepOneRowPerEntityAndEveryValue) {
  TempDir dir;
  {
    TopologyBuilder builder = open_builder(dir.path(), true);
    builder.add_topology_node(uuid_of(1), 0);
    builder.add_topology_node(uuid_of(2), 0);
    ASSERT_TRUE(
        builder.add_node_properties(uuid_of(1), "Person", {{"age", int_v(42)}, {"n", int_v(1)}}));
    ASSERT_TRUE(builder.add_node_properties(uuid_of(2), "Person", {{"age", int_v(7)}}));
    ASSERT_TRUE(flush_topology_builder(builder));
  }
  TopologyBuilder builder = open_builder(dir.path(), true);
  // Only property records: the topology tables are not touched, the search generation moves.
  ASSERT_TRUE(builder.add_node_properties(uuid_of(1), "Person", {{"age", date_v(3)}}));
  ASSERT_TRUE(builder.add_node_properties(uuid_of(2), "Person", {{"n", str_v("x")}}));
  ASSERT_TRUE(flush_topology_builder(builder));
  // The topology counter comes first and stays at 1; the search counter goes from 1 to 2.
  EXPECT_EQ(*read_generation_counters(dir.path()), (GenerationCounters{1, 2}));

  const auto table = read_table(dir.path() / "properties" / "Person.parquet");
  EXPECT_EQ(table->num_rows(), 2);
  const auto people = load_node_property_map(dir.path(), "Person");
  ASSERT_TRUE(people.has_value());
  // Node 1 changes age from an integer to a date and keeps n; node 2 keeps its integer age and
  // gets a string n. Both columns thus hold values of two kinds, and each must come back as the
  // kind it was written as.
  EXPECT_EQ(people->at(uuid_of(1)), (PropertyMap{{"age", date_v(3)}, {"n", int_v(1)}}));
  EXPECT_EQ(people->at(uuid_of(2)), (PropertyMap{{"age", int_v(7)}, {"n", str_v("x")}}));
  // The lookup of a single entity must agree with the load of the whole table.
  EXPECT_EQ(*load_entity_properties(dir.path(), "Person", uuid_of(1), false),
            people->at(uuid_of(1)));
}

// Appends of new entities remember the table's identities; a later record for a stored entity,
// or a table replaced by another writer, must still be laid over its row, never added twice.
TEST(TopologyWriterTest, RememberedIdentitiesNeverHideAStoredEntity) {
  TempDir dir;
  const fs::path people = dir.path() / "properties" / "Person.parquet";
  // Each call opens and drops its own builder, so whatever is remembered from one call to the next
  // lives outside the builder. With add_nodes false the write holds nothing but property records.
  const auto flush = [&](std::vector<std::pair<uint8_t, int64_t>> records, bool add_nodes) {
    TopologyBuilder builder = open_builder(dir.path(), true);
    for (const auto& [n, age] : records) {
      if (add_nodes) builder.add_topology_node(uuid_of(n), 0);
      ASSERT_TRUE(builder.add_node_properties(uuid_of(n), "Person", {{"age", int_v(age)}}));
    }
    ASSERT_TRUE(flush_topology_builder(builder));
  };
  // Ages are found by comparing with each integer from 0 to 99, and entities are keyed by the last
  // byte of their identity. An age outside that range would be left out of the map and make the
  // comparison fail.
  const auto ages = [&] {
    std::map<uint8_t, int64_t> out;
    const auto map = load_node_property_map(dir.path(), "Person");
    EXPECT_TRUE(map.has_value());
    for (const auto& [uuid, properties] : *map) {
      for (int64_t age = 0; age < 100; ++age) {
        if (properties.at("age") == int_v(age)) out[uuid[15]] = age;
      }
    }
    return out;
  };
  flush({{1, 10}, {2, 20}}, true);
  flush({{3, 30}}, true);  // appended: the identities 1, 2, 3 are remembered
  // Identity 2 is stored and 4 is new, so one record is laid over a row and the other is appended:
  // 3 rows become 4.
  flush({{2, 21}, {4, 40}}, false);
  EXPECT_EQ(read_table(people)->num_rows(), 4);
  EXPECT_EQ(ages(), (std::map<uint8_t, int64_t>{{1, 10}, {2, 21}, {3, 30}, {4, 40}}));

  // Another writer rewrites the file in place with one more entity.
  std::vector<PropertyRow> rows;
  // The rewrite sets each age to the entity's own number, so rows taken from the new file can be
  // told from those of the earlier flushes.
  for (const uint8_t n : {1, 2, 3, 4, 5}) rows.push_back({uuid_of(n), {{"age", int_v(n)}}});
  const auto table = build_node_property_table("Person", rows);
  ASSERT_TRUE(table) << table.error();
  const std::shared_ptr<arrow::RecordBatch> batch[] = {
      arrow::RecordBatch::Make(table->schema, 5, table->columns)};
  ASSERT_TRUE(write_parquet_file(people, table->schema, batch, 0));
  // Entity 5 is in the rewritten file but not among the four identities of the earlier flushes.
  // Trusting those would append it a second time and give 6 rows.
  flush({{5, 50}}, false);
  EXPECT_EQ(read_table(people)->num_rows(), 5);
  // Ages 1 to 4 come from the rewrite, which shows that the flush built on the new file and not on
  // the rows it replaced.
  EXPECT_EQ(ages(), (std::map<uint8_t, int64_t>{{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 50}}));
}

// An append whose identities ascend leaves that fact for the next write, tied to the file it
// wrote: neither a grown table whose commit failed nor a file another writer rewrote with the
// same count and last identity lends it, and a stored entity is still laid over its row.
TEST(TopologyWriterTest, AKeptAscendingFactFollowsOnlyTheFileItWasLearntOf) {
  TempDir dir;
  const fs::path people = dir.path() / "properties" / "Person.parquet";
  // With commits false the flush runs on the refusing operations and is expected to fail. No nodes
  // are added, so the writes concern the property table alone.
  const auto flush = [&](std::vector<std::pair<uint8_t, int64_t>> records, bool commits) {
    TopologyBuilder builder = open_builder(dir.path(), true);
    for (const auto& [n, age] : records) {
      ASSERT_TRUE(builder.add_node_properties(uuid_of(n), "Person", {{"age", int_v(age)}}));
    }
    RefusedCommit refused;
    ASSERT_EQ(commits ? flush_topology_builder(builder).has_value()
                      : flush_topology_builder(builder, {}, refused).has_value(),
              commits);
  };
  const auto ages = [&] {
    std::map<uint8_t, int64_t> out;
    const auto map = load_node_property_map(dir.path(), "Person");
    EXPECT_TRUE(map.has_value());
    for (const auto& [uuid, properties] : *map) {
      const auto age = properties.at("age");
      for (int64_t n = 0; n < 100; ++n) {
        if (age == int_v(n)) out[uuid[15]] = n;
      }
    }
    return out;
  };
  flush({{1, 10}, {2, 20}}, true);
  flush({{3, 30}}, true);   // appended above the stored ones: the fact is kept
  // The refused file had four rows ending in identity 4, while the stored table still has three
  // ending in 3; the next write must go by the stored one.
  flush({{4, 40}}, false);  // its grown file never replaced the table
  EXPECT_EQ(read_table(people)->num_rows(), 3);
  flush({{3, 31}}, true);  // a stored entity: laid over its row
  EXPECT_EQ(ages(), (std::map<uint8_t, int64_t>{{1, 10}, {2, 20}, {3, 31}}));
  flush({{4, 40}}, true);  // the fact of the decoded road's file is learnt anew
  flush({{5, 50}}, true);

  // Another writer rewrites the table with as many rows and the same last identity, one of them
  // above it; a record for that entity must meet its row.
  std::vector<PropertyRow> rows;
  // Five rows ending in identity 5, as before, but 9 stands in second place. Judged by count and
  // last identity, 9 would look greater than all stored ones and be appended as a sixth row.
  for (const uint8_t n : {1, 9, 3, 4, 5}) rows.push_back({uuid_of(n), {{"age", int_v(n)}}});
  const auto table = build_node_property_table("Person", rows);
  ASSERT_TRUE(table) << table.error();
  const std::shared_ptr<arrow::RecordBatch> batch[] = {
      arrow::RecordBatch::Make(table->schema, 5, table->columns)};
  ASSERT_TRUE(write_parquet_file(people, table->schema, batch, 0));
  // Coarse file clocks could give the rewrite the former time; another writer's would move on.
  fs::last_write_time(people, fs::last_write_time(people) + std::chrono::seconds(2));
  flush({{9, 90}}, true);
  EXPECT_EQ(read_table(people)->num_rows(), 5);
  EXPECT_EQ(ages(), (std::map<uint8_t, int64_t>{{1, 1}, {3, 3}, {4, 4}, {5, 5}, {9, 90}}));
}

// Nothing is flushed here, so all answers come from the pending records. The first builder is
// untyped and pools its tables; the second is typed and uses type names as table names.
TEST(TopologyBuilderTest, TableKeysAndPendingLookups) {
  TempDir dir;
  TopologyBuilder builder = open_builder(dir.path(), false);
  builder.add_topology_node_with_types(uuid_of(1), {3, 1});
  builder.add_topology_node(uuid_of(2), 1);
  // The result counts the labels that were really added: 1 and 3 are there already, so it is 0,
  // while 5 below is new and gives 1.
  EXPECT_EQ(builder.add_node_labels(uuid_of(1), {1, 3}), 0u);
  EXPECT_EQ(builder.add_node_labels(uuid_of(1), {5}), 1u);
  EXPECT_EQ(builder.remove_node_labels(uuid_of(1), {3}), 1u);
  // Taking label 3 away leaves the set {1, 5}, but type_id keeps the first type the node was added
  // with.
  EXPECT_EQ(builder.pending_nodes()[0].type_id, 3u);
  EXPECT_EQ(builder.type_ids_of_nodes({uuid_of(1), uuid_of(2)}), (std::set<uint32_t>{1, 5}));

  ASSERT_TRUE(
      builder.set_node_properties(uuid_of(1), "Person", {{"a", int_v(1)}, {"b", int_v(1)}}));
  // A second set is laid over the first: b becomes 2 and a stays, as the match further down shows.
  ASSERT_TRUE(builder.set_node_properties(uuid_of(1), "Person", {{"b", int_v(2)}}));
  ASSERT_TRUE(builder.add_edge_properties(uuid_of(9), "KNOWS", {{"w", int_v(1)}}));
  // A name that would step out of the table directory is refused, even with no properties to
  // store.
  EXPECT_FALSE(builder.add_edge_properties(uuid_of(9), "../x", {}).has_value());
  ASSERT_TRUE(builder.add_topology_edge(uuid_of(9), "KNOWS", uuid_of(1), uuid_of(2)));

  // Empty labels and empty properties put no condition on a node, so both pending nodes match.
  EXPECT_EQ(builder.find_merge_nodes({}, {}).size(), 2u);
  const auto matches = builder.find_merge_nodes({1}, {{"b", int_v(2)}});
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].properties, (PropertyMap{{"a", int_v(1)}, {"b", int_v(2)}}));
  // The replaced value 1 of b must no longer be found.
  EXPECT_TRUE(builder.find_merge_nodes({}, {{"b", int_v(1)}}).empty());
  // The edge runs from 1 to 2 and is asked for from 2 to 1. With the flag true it matches in
  // either direction, with false just in the one given.
  EXPECT_TRUE(builder.find_merge_edge("KNOWS", uuid_of(2), uuid_of(1), true, {{"w", int_v(1)}}));
  EXPECT_FALSE(builder.find_merge_edge("KNOWS", uuid_of(2), uuid_of(1), false, {}));

  // The two records for node 1 come out as one, and under "_untyped" although they named Person.
  // Edge properties keep their type as the key, while the edges themselves are pooled under
  // "_exploratory".
  auto node_tables = builder.take_pending_node_properties();
  ASSERT_EQ(node_tables.size(), 1u);
  EXPECT_EQ(node_tables.begin()->first, "_untyped");
  EXPECT_EQ(node_tables.begin()->second.size(), 1u);
  EXPECT_EQ(builder.take_pending_edge_properties().begin()->first, "KNOWS");
  EXPECT_EQ(builder.take_pending_edges().begin()->first, "_exploratory");

  TopologyBuilder typed = open_builder(dir.path(), true);
  typed.add_topology_node(uuid_of(1), 0);
  EXPECT_FALSE(typed.add_topology_edge(uuid_of(3), "a/b", uuid_of(1), uuid_of(1)).has_value());
  // The refused edge used up no id.
  EXPECT_EQ(typed.next_edge_id(), 1u);
  EXPECT_FALSE(typed.add_node_properties(uuid_of(1), "..", {}).has_value());
}

// Records of one write for an entity already met, stored or pending, are laid over that
// entity's row in record order; new entities follow the stored rows in the order first met.
TEST(TopologyWriterTest, PendingRecordsMergeIntoTheFirstRowOfTheirEntity) {
  TempDir dir;
  {
    TopologyBuilder builder = open_builder(dir.path(), true);
    builder.add_topology_node(uuid_of(1), 0);
    ASSERT_TRUE(builder.add_node_properties(uuid_of(1), "Person", {{"age", int_v(1)}}));
    ASSERT_TRUE(flush_topology_builder(builder));
  }
  TopologyBuilder builder = open_builder(dir.path(), true);
  builder.add_topology_node(uuid_of(2), 0);
  builder.add_topology_node(uuid_of(3), 0);
  // Node 2 comes first here, but node 1 is already stored, so the rows must end up as 1, 2, 3.
  // Node 2 goes through a = 1, b = 2, a = 7 and must end with a = 7 and b = 2.
  const std::pair<uint8_t, PropertyMap> records[] = {
      {2, {{"a", int_v(1)}}}, {1, {{"age", int_v(5)}}}, {2, {{"b", int_v(2)}}},
      {3, {{"age", int_v(3)}}}, {2, {{"a", int_v(7)}}}, {1, {{"b", str_v("x")}}},
  };
  for (const auto& [n, properties] : records) {
    ASSERT_TRUE(builder.add_node_properties(uuid_of(n), "Person", properties));
  }
  ASSERT_TRUE(flush_topology_builder(builder));

  const auto table = read_table(dir.path() / "properties" / "Person.parquet");
  ASSERT_EQ(table->num_rows(), 3);
  const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(
      *table->GetColumnByName(std::string(kNodeUuidColumn)));
  // The last byte of an identity is its number, so row r must hold r + 1.
  for (int64_t r = 0; r < 3; ++r) EXPECT_EQ(ids.GetValue(r)[15], r + 1) << r;
  const auto people = load_node_property_map(dir.path(), "Person");
  ASSERT_TRUE(people.has_value());
  EXPECT_EQ(people->at(uuid_of(1)), (PropertyMap{{"age", int_v(5)}, {"b", str_v("x")}}));
  EXPECT_EQ(people->at(uuid_of(2)), (PropertyMap{{"a", int_v(7)}, {"b", int_v(2)}}));
  EXPECT_EQ(people->at(uuid_of(3)), (PropertyMap{{"age", int_v(3)}}));
}

// Batches reach the Parquet writer one by one; row groups must still be cut every
// `row_group_rows` rows across batch boundaries, and every row read back in order.
TEST(TopologyWriterTest, ParquetRowGroupsAreCutAcrossBatches) {
  struct Case {
    std::vector<int64_t> batch_rows;
    int64_t row_group_rows;
    std::vector<int64_t> groups;
  };
  // In the second case 80010 rows give one group of 65536 and one of 14474; the first cut falls
  // 25536 rows into the second batch. Twelve rows cut by 5 give 5, 5 and 2. Empty batches add no
  // group, and no batches give a file without groups.
  const Case cases[] = {
      {{100000}, kTopologyRowGroupRows, {65536, 34464}},
      {{40000, 40000, 10}, kTopologyRowGroupRows, {65536, 14474}},
      {{3, 4, 5}, 5, {5, 5, 2}},
      {{0, 5, 0}, kTopologyRowGroupRows, {5}},
      {{}, kTopologyRowGroupRows, {}},
  };
  const auto schema = arrow::schema({arrow::field("n", arrow::int64(), false),
                                     arrow::field("s", arrow::utf8())});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.batch_rows));
    TempDir dir;
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    // Runs on over the batches, so each value equals its row number in the file and a lost,
    // doubled or moved row shows at once.
    int64_t next = 0;
    for (const int64_t rows : c.batch_rows) {
      arrow::Int64Builder n;
      arrow::StringBuilder s;
      for (int64_t i = 0; i < rows; ++i, ++next) {
        ASSERT_TRUE(n.Append(next).ok());
        // Each third row is null, so the cuts inside a batch must carry the null marks along with
        // the strings.
        ASSERT_TRUE((next % 3 == 0 ? s.AppendNull() : s.Append(std::to_string(next))).ok());
      }
      batches.push_back(arrow::RecordBatch::Make(schema, rows, {*n.Finish(), *s.Finish()}));
    }
    const fs::path path = dir.path() / "t.parquet";
    ASSERT_TRUE(write_parquet_file(path, schema, batches, c.row_group_rows));
    // The file's own metadata is read because the group sizes do not show in the single batch that
    // read_table returns.
    const auto reader = parquet::ParquetFileReader::OpenFile(path.string());
    std::vector<int64_t> groups;
    for (int g = 0; g < reader->metadata()->num_row_groups(); ++g) {
      groups.push_back(reader->metadata()->RowGroup(g)->num_rows());
    }
    EXPECT_EQ(groups, c.groups);
    const auto back = read_table(path);
    // With no batches the file must still exist and read back as a table of zero rows.
    ASSERT_EQ(back->num_rows(), next);
    const auto& n = static_cast<const arrow::Int64Array&>(*back->column(0));
    const auto& s = static_cast<const arrow::StringArray&>(*back->column(1));
    for (int64_t i = 0; i < next; ++i) {
      ASSERT_EQ(n.Value(i), i);
      ASSERT_EQ(s.IsNull(i), i % 3 == 0);
      if (!s.IsNull(i)) {
        ASSERT_EQ(s.GetString(i), std::to_string(i));
      }
    }
  }
  // A batch of another schema is refused and nothing is taken for the table.
  TempDir dir;
  const auto other = arrow::schema({arrow::field("n", arrow::int32(), false)});
  arrow::Int32Builder n;
  ASSERT_TRUE(n.Append(1).ok());
  const std::shared_ptr<arrow::RecordBatch> wrong[] = {
      arrow::RecordBatch::Make(other, 1, {*n.Finish()})};
  EXPECT_FALSE(write_parquet_file(dir.path() / "t.parquet", schema, wrong, 0).has_value());
}

}  // namespace
}  // namespace kw::storage::topology_writer_test

namespace kw::storage::topology_writer_test {
namespace {

// A node table of the older form, without type_ids, is appended to in the current form.
TEST(TopologyWriterTest, LegacyNodeTableIsUpgradedOnAppend) {
  TempDir dir;
  auto builder = open_topology_builder(dir.path(), true, kStamp);
  ASSERT_TRUE(builder.has_value());
  builder->add_topology_node(uuid_of(1), 7);
  // Builds the node batch without flushing, which gives the current form to start from while
  // nothing is stored yet.
  auto current = topology_nodes_batch(*builder);
  ASSERT_TRUE(current.has_value());
  // Column 3 holds type_ids; without it the batch has the older form, which keeps just the single
  // type_id.
  auto legacy = (*current)->RemoveColumn(3);
  ASSERT_TRUE(legacy.ok());
  // Nothing was flushed, so the directory for the table is made by hand.
  fs::create_directories(dir.path() / "topology");
  const std::shared_ptr<arrow::RecordBatch> batches[] = {*legacy};
  ASSERT_TRUE(write_parquet_file(node_table_path(dir.path()), (*legacy)->schema(), batches, 0));

  auto reopened = open_topology_builder(dir.path(), true, kStamp);
  ASSERT_TRUE(reopened.has_value());
  // The id goes on at 2, so the older table is read for its ids too.
  EXPECT_EQ(reopened->add_topology_node(uuid_of(2), 9), 2u);
  ASSERT_TRUE(flush_topology_builder(*reopened));
  const auto nodes = read_table(node_table_path(dir.path()));
  EXPECT_TRUE(nodes->schema()->Equals(*topology_node_schema(), true));
  // The stored row had no list; its type_id 7 becomes the list [7], next to the new row's [9].
  EXPECT_EQ(nodes->column(3)->ToString(), "[\n  [\n    7\n  ],\n  [\n    9\n  ]\n]");
}

}  // namespace
}  // namespace kw::storage::topology_writer_test
