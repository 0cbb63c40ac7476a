/*
 * Holds the writer that takes whole Arrow columns to the results of the road that adds one entity
 * at a time. Small loaders feed the same data to both roads in separate workspaces, and the stored
 * tables are read back and compared. The edge tests go through TopologyBuilder to check endpoint
 * resolution, id numbering and the columns a write fills in itself, then call write_columnar_edges
 * directly to check what is staged when one of a group's two tables fails. A last test compares
 * batch lookups in NodeIdIndex with single ones.
 */
#include "storage/topology/columnar_writer.h"

#include <gtest/gtest.h>

#include <arrow/api.h>
#include <arrow/json/from_string.h>

#include <array>
#include <set>

#include "bulk/bulk_property_columns.h"
#include "storage/catalog/parquet_io.h"
#include "storage/catalog/topology_reads.h"
#include "storage/properties/property_files.h"
#include "storage/properties/property_reads.h"
#include "storage/properties/property_table.h"
#include "storage/topology/test_workspace.h"
#include "storage/topology/topology_writer.h"

namespace kw::storage::columnar_writer_test {
namespace {

using namespace testing;
using ArrayPtr = std::shared_ptr<arrow::Array>;

// A JSON null becomes a null slot. Text that does not fit the type aborts the test program through
// ValueOrDie.
ArrayPtr json_array(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  return arrow::json::ArrayFromJSONString(type, json).ValueOrDie();
}

// Makes consecutive ids: uuid_array(200, 2) holds 200 and 201. The sum is cut to one byte, so
// first + count - 1 must not pass 255, or identities would repeat.
ArrayPtr uuid_array(uint8_t first, int64_t count) {
  arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(16));
  for (int64_t i = 0; i < count; ++i) {
    const EntityUuid u = uuid_of(static_cast<uint8_t>(first + i));
    EXPECT_TRUE(b.Append(u.data()).ok());
  }
  return b.Finish().ValueOrDie();
}

// Turns a bulk value into the stored kind, so that the per-entity road gets exactly what the
// columns hold. Lists visit their items with the same visitor, so nested lists and null items are
// carried over at any depth.
PropertyValue stored_value(const bulk::PropertyValue& value) {
  struct Visitor {
    PropertyValue operator()(std::monostate) const { return PropertyValue::null(); }
    PropertyValue operator()(bool b) const { return PropertyValue::boolean(b); }
    PropertyValue operator()(int64_t i) const { return PropertyValue::integer(i); }
    PropertyValue operator()(double d) const { return PropertyValue::floating(d); }
    PropertyValue operator()(const std::string& s) const { return PropertyValue::string(s); }
    PropertyValue operator()(const bulk::PropertyList& items) const {
      std::vector<PropertyValue> out;
      for (const auto& item : items) out.push_back(std::visit(*this, item.value));
      return PropertyValue::list(std::move(out));
    }
  };
  return std::visit(Visitor{}, value.value);
}

// One property over all chunks. chunks[k] belongs to the k-th UUID chunk and has as many rows,
// which as_rows relies on without checking.
struct Column {
  std::string name;
  std::vector<ArrayPtr> chunks;
};

// The same rows as property maps, for the per-entity road.
std::vector<PropertyRow> as_rows(const std::vector<ArrayPtr>& uuids,
                                 const std::vector<Column>& columns) {
  std::vector<PropertyRow> rows;
  for (size_t k = 0; k < uuids.size(); ++k) {
    const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(*uuids[k]);
    for (int64_t r = 0; r < ids.length(); ++r) {
      PropertyRow row;
      std::memcpy(row.uuid.data(), ids.GetValue(r), 16);
      for (const Column& c : columns) {
        // A null cell goes in as a null value and is not left out, so this road also meets columns
        // that hold nulls alone.
        row.properties.emplace(c.name, stored_value(*bulk::property_value_at(*c.chunks[k], r)));
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// A view of a stored table without its physical order: fields are sorted by name and rows keyed by
// UUID, so two tables compare equal even if their columns or rows are laid out differently.
struct StoredTable {
  std::vector<std::pair<std::string, std::string>> fields;  // name, type, sorted by name
  std::map<EntityUuid, PropertyMap> rows;
};

// A table that does not exist gives an empty result and no failure, so a test that expects rows
// must compare against a filled table.
StoredTable stored_table(const std::filesystem::path& root, const std::string& key) {
  StoredTable out;
  const auto path = node_property_table_path(root, key).value();
  const auto batch = read_parquet_if_exists(path).value();
  if (!batch) return out;
  for (const auto& f : (*batch)->schema()->fields()) {
    out.fields.emplace_back(f->name(), f->type()->ToString());
  }
  std::sort(out.fields.begin(), out.fields.end());
  const std::shared_ptr<arrow::RecordBatch> batches[] = {*batch};
  // The map keeps the first row it is given for a UUID, so the rows are collapsed before they go
  // in.
  for (auto& row : collapse_property_rows(decode_node_property_rows(batches).value())) {
    out.rows.emplace(row.uuid, std::move(row.properties));
  }
  return out;
}

// The label id 3, the write time 7 and the row order must match those in load_columnar, because
// the two node tables are later compared cell by cell.
void load_per_entity(const std::filesystem::path& root, const std::vector<ArrayPtr>& uuids,
                     const std::vector<Column>& columns) {
  auto builder = TopologyBuilder::open(root, true, 7).value();
  for (PropertyRow& row : as_rows(uuids, columns)) {
    builder.add_topology_node(row.uuid, 3);
    // Loads without columns add nodes alone and make no property call.
    if (!row.properties.empty()) {
      ASSERT_TRUE(builder.add_node_properties(row.uuid, "P", std::move(row.properties)));
    }
  }
  ASSERT_TRUE(flush_topology_builder(builder));
}

// Hands over whole chunks in one call. Both results are asserted with their error text, as a
// failure here would otherwise show up much later as a missing table.
void load_columnar(const std::filesystem::path& root, const std::vector<ArrayPtr>& uuids,
                   const std::vector<Column>& columns) {
  auto builder = TopologyBuilder::open(root, true, 7).value();
  ColumnarNodeGroup group{"P", 3, uuids, {}, 0};
  for (const Column& c : columns) group.properties.push_back({c.name, c.chunks});
  auto added = builder.add_columnar_nodes(std::move(group));
  ASSERT_TRUE(added) << added.error().to_string();
  auto flushed = flush_topology_builder(builder);
  ASSERT_TRUE(flushed) << flushed.error().to_string();
}

// Whole columns must leave the property table the per-entity road leaves: the same column
// types (one cast, untyped lists, all-null columns) and the same values, over an existing table
// whose types hold the new values or do not.
TEST(ColumnarWriterTest, StoresWhatThePerEntityRoadStores) {
  const auto i32 = arrow::int32();
  struct Load {
    std::vector<ArrayPtr> uuids;
    std::vector<Column> columns;
  };
  struct Case {
    std::string name;
    // Applied one after the other to the same workspace, so a second load meets the table the
    // first one stored.
    std::vector<Load> loads;
  };
  // The values are picked to tell the roads apart. 4294967295 does not fit a signed 32-bit
  // integer, so the unsigned column has to be widened to 64 bits, while 0.5 and 1.5 are exact in
  // 32-bit floating point, so widening them changes no digit.
  const std::vector<Case> cases = {
      {"narrow types are widened, nulls stay absent",
       {{{uuid_array(1, 3)},
         {{"age", {json_array(i32, "[1, null, 3]")}},
          {"name", {json_array(arrow::large_utf8(), R"(["a", "b", null])")}},
          {"score", {json_array(arrow::float32(), "[0.5, 1.5, null]")}},
          {"flag", {json_array(arrow::boolean(), "[true, null, false]")}},
          {"small", {json_array(arrow::uint32(), "[4294967295, 0, null]")}}}}}},
      {"a column without any value is text",
       {{{uuid_array(1, 2)}, {{"none", {json_array(arrow::int64(), "[null, null]")}}}}}},
      {"list element types follow the elements",
       {{{uuid_array(1, 4)},
         {{"xs", {json_array(arrow::list(i32), "[[1, 2], [], null, [null, 3]]")}},
          {"empty", {json_array(arrow::list(arrow::utf8()), "[[], null, [], [null]]")}},
          {"nested", {json_array(arrow::list(arrow::list(i32)), "[[[1]], [[]], null, []]")}}}}}},
      {"chunks keep their rows",
       {{{uuid_array(1, 2), uuid_array(3, 1)},
         {{"a", {json_array(arrow::int64(), "[1, 2]"), json_array(arrow::int64(), "[null]")}},
          {"b", {json_array(arrow::utf8(), "[null, null]"), json_array(arrow::utf8(), R"(["z"])")}}}}}},
      {"a second load adds rows and columns to a table whose types hold them",
       {{{uuid_array(1, 2)}, {{"a", {json_array(arrow::int64(), "[1, 2]")}}}},
        {{uuid_array(3, 2)},
         {{"a", {json_array(i32, "[null, 4]")}}, {"b", {json_array(arrow::utf8(), R"(["x", null])")}}}}}},
      {"a second load whose values the stored type cannot hold",
       {{{uuid_array(1, 2)}, {{"a", {json_array(arrow::utf8(), R"(["s", null])")}}}},
        {{uuid_array(3, 2)}, {{"a", {json_array(arrow::int64(), "[5, null]")}}}}}},
      {"a second load of nulls into a typed column",
       {{{uuid_array(1, 1)}, {{"a", {json_array(arrow::float64(), "[2.5]")}}}},
        {{uuid_array(2, 1)}, {{"a", {json_array(arrow::int64(), "[null]")}}}}}},
  };
  for (const auto& c : cases) {
    // Each road gets its own workspace and sees the same loads in the same order.
    TempDir per_entity;
    TempDir columnar;
    for (const Load& load : c.loads) {
      load_per_entity(per_entity.path(), load.uuids, load.columns);
      load_columnar(columnar.path(), load.uuids, load.columns);
    }
    const StoredTable expected = stored_table(per_entity.path(), "P");
    const StoredTable actual = stored_table(columnar.path(), "P");
    // A column the per-entity road drops for holding no value at all is kept as nulls.
    for (const auto& field : expected.fields) {
      // The search goes from expected to actual only, so extra columns in the columnar table are
      // allowed here.
      const auto it = std::find_if(actual.fields.begin(), actual.fields.end(),
                                   [&](const auto& f) { return f.first == field.first; });
      // Has to stop the test, since the iterator is dereferenced next.
      ASSERT_NE(it, actual.fields.end()) << c.name << ": " << field.first;
      EXPECT_EQ(it->second, field.second) << c.name << ": " << field.first;
    }
    EXPECT_EQ(actual.rows, expected.rows) << c.name;
    const auto nodes = read_topology_nodes(columnar.path()).value();
    const auto per_entity_nodes = read_topology_nodes(per_entity.path()).value();
    ASSERT_EQ(nodes.size(), 1u);
    // Whole batches are compared, so ids, labels, times and row order must all agree, not just the
    // set of nodes.
    EXPECT_TRUE(nodes[0]->Equals(*per_entity_nodes[0])) << c.name;
  }
}

// Edges resolve their endpoints against the stored nodes; an unknown endpoint fails the call,
// which then uses no id, and the edge table of either layout carries the resolved ids.
TEST(ColumnarWriterTest, EdgesResolveEndpointsAndContinueIds) {
  struct Case {
    std::string name;
    bool typed;
    // The first of two UUIDs that no stored node has; with 200, both 200 and 201 are unknown.
    uint8_t unknown;  // 0: every endpoint exists
  };
  const std::vector<Case> cases = {
      {"typed tables", true, 0},
      {"one exploratory table", false, 0},
      {"unknown destination", true, 200},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Three nodes without properties. In an empty workspace they take the ids 1, 2 and 3, which
    // the expected endpoint columns below rest on.
    load_columnar(dir.path(), {uuid_array(1, 3)}, {});
    auto builder = TopologyBuilder::open(dir.path(), c.typed, 7).value();
    const auto stored = read_node_id_index(dir.path()).value();
    ASSERT_EQ(stored.size(), 3u) << c.name;
    ColumnarEdgeGroup group;
    group.rel_type = "KNOWS";
    group.edge_uuids = {uuid_array(50, 2)};
    group.src_uuids = {uuid_array(1, 2)};
    group.dst_uuids = {c.unknown ? uuid_array(c.unknown, 2) : uuid_array(2, 2)};
    group.properties = {{"w", {json_array(arrow::int8(), "[7, null]")}}};
    // Read before the call so that the failing case can show that no id was used up.
    const uint64_t before = builder.next_edge_id();
    auto added = builder.add_columnar_edges(std::move(group), stored);
    if (c.unknown) {
      ASSERT_FALSE(added) << c.name;
      // The message must name the side that failed; the sources 1 and 2 exist.
      EXPECT_NE(added.error().message().find("destination"), std::string::npos) << c.name;
      EXPECT_EQ(builder.next_edge_id(), before) << c.name;
      continue;
    }
    ASSERT_TRUE(added) << c.name << added.error().to_string();
    ASSERT_TRUE(flush_topology_builder(builder)) << c.name;
    const auto edges = read_edge_batches(dir.path(), "KNOWS", c.typed).value();
    ASSERT_EQ(edges.size(), 1u) << c.name;
    const auto& batch = *edges[0];
    // Edge ids start at 1 in a workspace without edges.
    EXPECT_TRUE(batch.GetColumnByName("edge_id")->Equals(*json_array(arrow::uint64(), "[1, 2]")));
    EXPECT_TRUE(batch.GetColumnByName("src_id")->Equals(*json_array(arrow::uint64(), "[1, 2]")));
    // The destinations are the UUIDs 2 and 3, resolved to the node ids 2 and 3.
    EXPECT_TRUE(batch.GetColumnByName("dst_id")->Equals(*json_array(arrow::uint64(), "[2, 3]")));
    // The type name is checked as a column just for the shared table, which has to tell its rows
    // apart by it.
    if (!c.typed) {
      EXPECT_TRUE(batch.GetColumnByName("rel_type_name")
                      ->Equals(*json_array(arrow::utf8(), R"(["KNOWS", "KNOWS"])")));
    }
    const auto props = load_entity_properties(dir.path(), "KNOWS", uuid_of(50), true).value();
    // The 8-bit 7 must come back as an ordinary integer property, from the first of the two edges.
    EXPECT_EQ(props, (PropertyMap{{"w", int_v(7)}})) << c.name;
  }
}

// Distinct identities past what one byte counts: the row number in the last eight bytes.
ArrayPtr counted_uuids(uint8_t tag, int64_t count) {
  arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(16));
  for (int64_t i = 0; i < count; ++i) {
    std::array<uint8_t, 16> u{};
    u[0] = tag;
    for (int k = 0; k < 8; ++k) {
      // Lowest byte last: row 258 is 0x0102, so u[15] is 2 and u[14] is 1. The eight steps fill
      // u[8] to u[15] and leave the tag in u[0] alone.
      u[15 - k] = static_cast<uint8_t>(static_cast<uint64_t>(i) >> (8 * k));
    }
    EXPECT_TRUE(b.Append(u.data()).ok());
  }
  return b.Finish().ValueOrDie();
}

// The columns a write makes for itself (ids, the write time, the type name of an exploratory
// table) hold their values on every row, also when a chunk is long enough to be filled in
// slices, a slice ends inside a chunk, a later chunk continues the ids, or a row group holds
// stored rows of an earlier load and new ones.
TEST(ColumnarWriterTest, MadeColumnsHoldTheirValueOnEveryRow) {
  struct Case {
    std::string name;
    bool typed;
    std::vector<std::vector<int64_t>> loads;  // the chunks of each load
  };
  // The lengths lie on and around multiples of 65536. For example, 3 * 65536 + 5 = 196613 leaves 5
  // rows after three full runs, and {65536, 70000, 1} ends with a chunk of a single row.
  const std::vector<Case> cases = {
      {"one short chunk", false, {{3}}},
      {"a chunk of several slices", false, {{3 * 65536 + 5}}},
      {"chunks across slices, typed", true, {{65536, 70000, 1}}},
      {"a load onto stored rows", false, {{40000}, {65536 + 100, 3}}},
      {"a load onto stored rows, typed", true, {{70000}, {65536}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    load_columnar(dir.path(), {uuid_array(1, 2)}, {});
    // Runs on across chunks and loads, so that no edge UUID is used twice within a case.
    int64_t total = 0;
    for (const auto& load : c.loads) {
      // Each load opens a new builder, which therefore has to take the next edge id from what the
      // earlier load stored.
      auto builder = TopologyBuilder::open(dir.path(), c.typed, 7).value();
      const auto stored = read_node_id_index(dir.path()).value();
      ColumnarEdgeGroup group;
      group.rel_type = "KNOWS";
      for (const int64_t n : load) {
        // Makes total + n identities and keeps the last n, so the chunk follows on from the
        // earlier ones. With {65536, 70000, 1} the third chunk is row 135536 of 135537. The slice
        // also has a nonzero offset into its buffer, which the writer must respect.
        auto uuids = counted_uuids(9, total + n)->Slice(total, n);
        group.edge_uuids.push_back(uuids);
        arrow::FixedSizeBinaryBuilder src(arrow::fixed_size_binary(16));
        arrow::FixedSizeBinaryBuilder dst(arrow::fixed_size_binary(16));
        for (int64_t i = 0; i < n; ++i) {
          // Every edge runs from node 1 to node 2; the endpoints do not matter to this test, they
          // just have to resolve.
          ASSERT_TRUE(src.Append(uuid_of(1).data()).ok());
          ASSERT_TRUE(dst.Append(uuid_of(2).data()).ok());
        }
        group.src_uuids.push_back(src.Finish().ValueOrDie());
        group.dst_uuids.push_back(dst.Finish().ValueOrDie());
        total += n;
      }
      ASSERT_TRUE(builder.add_columnar_edges(std::move(group), stored));
      ASSERT_TRUE(flush_topology_builder(builder));
    }
    const auto edges = read_edge_batches(dir.path(), "KNOWS", c.typed).value();
    int64_t rows = 0;
    // Not reset between batches, so the ids must be free of gaps and in stored order over the
    // whole table, including the seam between two loads.
    uint64_t next_id = 1;
    for (const auto& batch : edges) {
      const auto& ids = static_cast<const arrow::UInt64Array&>(*batch->GetColumnByName("edge_id"));
      const auto& stamps =
          static_cast<const arrow::TimestampArray&>(*batch->GetColumnByName("created_at"));
      const auto names = batch->GetColumnByName("rel_type_name");
      // The type name column must be there for the shared table and absent from a typed one.
      ASSERT_EQ(names != nullptr, !c.typed);
      // Counts cannot be negative, so a sum of 0 means that neither column has a null.
      EXPECT_EQ(ids.null_count() + stamps.null_count(), 0);
      for (int64_t r = 0; r < batch->num_rows(); ++r, ++next_id) {
        // ASSERT ends the test at the first wrong row; EXPECT could print a failure for each of
        // many thousand rows.
        ASSERT_EQ(ids.Value(r), next_id) << r;
        // The 7 is the write time passed to TopologyBuilder::open above.
        ASSERT_EQ(stamps.Value(r), 7) << r;
        if (names) {
          ASSERT_EQ(static_cast<const arrow::StringArray&>(*names).GetView(r), "KNOWS") << r;
        }
      }
      rows += batch->num_rows();
    }
    // The loop above passes on an empty result, so the row count is what proves that all rows were
    // read. The case {40000}, {65636, 3} must give 105639.
    EXPECT_EQ(rows, total);
  }
}

// Endpoint ids a caller already found are taken only where every row of a chunk has one; any
// other chunk is resolved, and a node known only to this builder still gets its id.
TEST(ColumnarWriterTest, GivenEndpointIdsAreTakenOnlyWhenWhole) {
  struct Case {
    std::string name;
    std::vector<ArrayPtr> src_ids;
    // The source ids expected in the edge table, as JSON.
    std::string written_src;
  };
  const auto ids = [](const std::string& json) { return json_array(arrow::uint64(), json); };
  // The given ids 3 and 9 differ on purpose from the resolved ones, 1 and 4, so the written column
  // tells which road was taken. No node has id 9, so a whole chunk is taken as it stands and not
  // compared with the nodes.
  const std::vector<Case> cases = {
      {"none given", {}, "[1, 4]"},
      {"whole chunk given", {ids("[3, 9]")}, "[3, 9]"},
      {"a row without an id", {ids("[3, 0]")}, "[1, 4]"},
      {"a null id", {ids("[3, null]")}, "[1, 4]"},
      {"chunk of another length", {ids("[3]")}, "[1, 4]"},
      {"another type", {json_array(arrow::int64(), "[3, 9]")}, "[1, 4]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    load_columnar(dir.path(), {uuid_array(1, 3)}, {});
    auto builder = TopologyBuilder::open(dir.path(), true, 7).value();
    const auto stored = read_node_id_index(dir.path()).value();
    // Added after the index was read and not flushed yet, so node 4 is missing from the stored
    // index and can be found through the builder alone. It follows the three stored nodes, hence
    // id 4.
    ASSERT_EQ(builder.add_topology_node(uuid_of(4), 0), 4u);
    ColumnarEdgeGroup group;
    group.rel_type = "KNOWS";
    group.edge_uuids = {uuid_array(50, 2)};
    // The sources 1 and 4 are not consecutive, so uuid_array cannot make them.
    arrow::FixedSizeBinaryBuilder sources(arrow::fixed_size_binary(16));
    ASSERT_TRUE(sources.Append(uuid_of(1).data()).ok());
    ASSERT_TRUE(sources.Append(uuid_of(4).data()).ok());
    group.src_uuids = {sources.Finish().ValueOrDie()};
    group.dst_uuids = {uuid_array(2, 2)};
    // The destination ids are left out, so that side is resolved in each case, whatever happens to
    // the sources.
    group.src_ids = c.src_ids;
    ASSERT_TRUE(builder.add_columnar_edges(std::move(group), stored));
    ASSERT_TRUE(flush_topology_builder(builder));
    const auto edges = read_edge_batches(dir.path(), "KNOWS", true).value();
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_TRUE(edges[0]->GetColumnByName("src_id")->Equals(*ids(c.written_src)))
        << edges[0]->GetColumnByName("src_id")->ToString();
    EXPECT_TRUE(edges[0]->GetColumnByName("dst_id")->Equals(*ids("[2, 3]")));
  }
}

TEST(ColumnarWriterTest, RefusesUnalignedOrUnsafeInput) {
  struct Case {
    std::string name;
    ColumnarNodeGroup group;
  };
  std::vector<Case> cases;
  // The label becomes a file name, and this one would lead out of the property directory.
  cases.push_back({"label that is not a plain file stem",
                   {"../x", 1, {uuid_array(1, 1)}, {}, 0}});
  // Two identities against one value: the second row would have no cell to read.
  cases.push_back({"property chunk of another length",
                   {"P", 1, {uuid_array(1, 2)}, {{"a", {json_array(arrow::int64(), "[1]")}}}, 0}});
  cases.push_back({"null identity",
                   {"P", 1, {json_array(arrow::fixed_size_binary(16), "[null]")}, {}, 0}});
  // Not const, because each group is moved into the call.
  for (auto& c : cases) {
    TempDir dir;
    auto builder = TopologyBuilder::open(dir.path(), true, 7).value();
    EXPECT_FALSE(builder.add_columnar_nodes(std::move(c.group))) << c.name;
    // A refused group uses no id, so the count still stands at its first value.
    EXPECT_EQ(builder.next_node_id(), 1u) << c.name;
  }
}

// A group's topology and property tables are written at the same time, yet staged in the order
// one write after the other stages them; a failure is the one met first in that order, and no
// temporary file is left outside the staged list.
TEST(ColumnarWriterTest, AGroupsTwoTablesStageInOrderAndFailAsOneAfterTheOther) {
  struct Case {
    std::string name;
    bool link_topology;
    bool link_properties;
    // Relative to the workspace root. With both directories linked it is the topology one, as that
    // table comes first in the order.
    std::string failing_dir;  // empty: no failure
    // The number of entries in the list after the call. If the property table fails, the topology
    // table before it stays staged; if the topology table fails, nothing does, even when the
    // property table was written meanwhile.
    size_t staged;
  };
  const std::vector<Case> cases = {
      {"both written", false, false, "", 2},
      {"topology directory is a link", true, false, "topology/edges", 0},
      {"property directory is a link", false, true, "edge_properties", 1},
      {"both directories are links", true, true, "topology/edges", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto root = dir.path() / "workspace";
    const auto elsewhere = dir.path() / "elsewhere";
    // Creates topology but not topology/edges, so that a link can be put under that name.
    std::filesystem::create_directories(root / "topology");
    std::filesystem::create_directories(elsewhere / "a");
    std::filesystem::create_directories(elsewhere / "b");
    namespace fs = std::filesystem;
    if (c.link_topology) fs::create_directory_symlink(elsewhere / "a", root / "topology/edges");
    if (c.link_properties) fs::create_directory_symlink(elsewhere / "b", root / "edge_properties");
    ColumnarEdgeGroup group;
    group.rel_type = "KNOWS";
    group.edge_uuids = {uuid_array(50, 3)};
    group.src_uuids = {uuid_array(1, 3)};
    group.dst_uuids = {uuid_array(2, 3)};
    // Both sides carry whole id chunks, which is why a workspace without any stored nodes is
    // enough here.
    group.src_ids = {json_array(arrow::uint64(), "[1, 2, 3]")};
    group.dst_ids = {json_array(arrow::uint64(), "[2, 3, 4]")};
    group.properties = {{"w", {json_array(arrow::int64(), "[7, null, 9]")}}};
    std::vector<ColumnarEdgeGroup> groups;
    groups.push_back(std::move(group));
    StagedList staged;
    const auto written = write_columnar_edges(root, true, 7, std::move(groups), staged, nullptr);
    if (c.failing_dir.empty()) {
      ASSERT_TRUE(written) << written.error().to_string();
    } else {
      ASSERT_FALSE(written);
      EXPECT_NE(written.error().message().find((root / c.failing_dir).string() +
                                               ": a symbolic link is not followed"),
                std::string::npos)
          << written.error().message();
    }
    const std::vector<std::filesystem::path> order = {root / "topology/edges/KNOWS.parquet",
                                                      root / "edge_properties/KNOWS.parquet"};
    // Must hold before the loop below, which indexes both the entries and the expected order by
    // it.
    ASSERT_EQ(staged.entries().size(), c.staged);
    std::set<std::filesystem::path> temps;
    for (size_t i = 0; i < c.staged; ++i) {
      EXPECT_EQ(staged.entries()[i].target, order[i]) << i;
      temps.insert(staged.entries()[i].temp);
    }
    // Both trees are searched, because a writer that followed a link would leave its temporary
    // file under elsewhere. The iterator does not enter linked directories, so each file is met
    // under its real path.
    for (const auto& d : {root, elsewhere}) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(d)) {
        if (entry.path().extension() != ".tmp") continue;
        // A staged temporary file may have been named through the linked property directory. It is
        // then found under elsewhere/b but listed under root/edge_properties, so the file name is
        // looked up at that place too.
        const bool listed = temps.contains(entry.path()) ||
                            (c.link_properties && temps.contains(root / "edge_properties" /
                                                                 entry.path().filename()));
        EXPECT_TRUE(listed) << entry.path();
      }
    }
  }
}

// A group over stored tables grows both of them, staged as growing one and then the other
// stages them: a table that cannot be read fails the write, and what the other table's growth
// wrote meanwhile is not left behind.
TEST(ColumnarWriterTest, GrownTablesStageInOrderAndFailAsOneAfterTheOther) {
  struct Case {
    std::string name;
    bool damage_topology;
    bool damage_properties;
    // As above, entries before the failing table stay: 1 if the property table is damaged, 0 if
    // the topology table is.
    size_t staged;
  };
  const std::vector<Case> cases = {
      {"both grown", false, false, 2},
      {"stored topology table damaged", true, false, 0},
      {"stored property table damaged", false, true, 1},
      {"both damaged", true, true, 0},
  };
  // Makes three edges whose UUIDs and first edge id follow from one number: 10 gives the UUIDs 10
  // to 12, 50 gives 50 to 52. The two groups share no edge, so growing adds three rows and
  // replaces none.
  const auto group_of = [](uint8_t first, bool grown) {
    ColumnarEdgeGroup group;
    group.rel_type = "KNOWS";
    group.edge_uuids = {uuid_array(first, 3)};
    group.src_uuids = {uuid_array(1, 3)};
    group.dst_uuids = {uuid_array(2, 3)};
    group.src_ids = {json_array(arrow::uint64(), "[1, 2, 3]")};
    group.dst_ids = {json_array(arrow::uint64(), "[2, 3, 4]")};
    group.properties = {{"w", {json_array(arrow::int64(), "[7, null, 9]")}}};
    group.first_edge_id = first;
    group.grown_as_rows = grown;
    return group;
  };
  const auto one = [](ColumnarEdgeGroup group) {
    std::vector<ColumnarEdgeGroup> groups;
    groups.push_back(std::move(group));
    return groups;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto root = dir.path() / "workspace";
    std::filesystem::create_directories(root / "topology");
    StagedList stored;
    ASSERT_TRUE(write_columnar_edges(root, true, 7, one(group_of(10, false)), stored, nullptr));
    // The first group has to be committed, not just staged, so that the second finds stored tables
    // to grow.
    ASSERT_TRUE(commit_staged_files(std::move(stored)));
    const std::vector<std::filesystem::path> order = {root / "topology/edges/KNOWS.parquet",
                                                      root / "edge_properties/KNOWS.parquet"};
    // Pairs each flag with the table it damages; order[0] is the topology table and order[1] the
    // property table.
    for (const auto& [damaged, path] : {std::pair{c.damage_topology, order[0]},
                                        std::pair{c.damage_properties, order[1]}}) {
      if (!damaged) continue;
      // A Parquet file ends with a 4-byte footer length and a 4-byte magic. Without these 8 bytes
      // it cannot be opened, although the row data is still there.
      std::filesystem::resize_file(path, std::filesystem::file_size(path) - 8);
    }
    StagedList staged;
    const auto written = write_columnar_edges(root, true, 7, one(group_of(50, true)), staged,
                                              nullptr);
    // One damaged table is enough to fail the whole write.
    EXPECT_EQ(written.has_value(), !c.damage_topology && !c.damage_properties);
    ASSERT_EQ(staged.entries().size(), c.staged);
    std::set<std::filesystem::path> temps;
    for (size_t i = 0; i < c.staged; ++i) {
      EXPECT_EQ(staged.entries()[i].target, order[i]) << i;
      temps.insert(staged.entries()[i].temp);
    }
    // Whatever the other table's growth had written must be gone or staged. Here a temporary file
    // can lie within the workspace only, so one tree is enough.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (entry.path().extension() == ".tmp") {
        EXPECT_TRUE(temps.contains(entry.path())) << entry.path();
      }
    }
    // A failed write leaves nothing to commit or count.
    if (!written) continue;
    ASSERT_TRUE(commit_staged_files(std::move(staged)));
    const auto edges = read_parquet_if_exists(order[0]).value();
    const auto properties = read_parquet_if_exists(order[1]).value();
    ASSERT_TRUE(edges && properties);
    // Three stored rows and three new ones, in both tables.
    EXPECT_EQ((*edges)->num_rows(), 6);
    EXPECT_EQ((*properties)->num_rows(), 6);
  }
}

// Lookups of many UUIDs at once answer what single lookups answer, at every length around the
// prefetch distance, present and absent UUIDs mixed.
TEST(NodeIdIndexTest, BatchLookupsMatchSingleLookups) {
  NodeIdIndex index;
  for (uint64_t i = 0; i < 3000; ++i) {
    EntityUuid u{};
    u[0] = 0x01;
    u[6] = 0x70;
    // Spreads the number over the last seven bytes, highest first: 300 is 0x012C, so u[14] is 1
    // and u[15] is 44. The keys built below must follow the same layout, fixed bytes included, or
    // no lookup would hit.
    for (int b = 0; b < 7; ++b) u[9 + b] = static_cast<uint8_t>(i >> (48 - 8 * b));
    // Leaves out the multiples of 3, which are 1000 of the 3000 numbers, so 2000 stay. Storing i +
    // 1 keeps 0 free to mean that a UUID is absent.
    if (i % 3 != 0) index.insert(u, i + 1);
  }
  EXPECT_EQ(index.size(), 2000u);
  // An empty batch, a single key, the lengths just below, at and above 16, and one long run over
  // the whole range.
  for (const size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{3000}}) {
    // The keys lie back to back, 16 bytes each, which is the stride passed to find_many.
    std::vector<uint8_t> keys(n * 16);
    for (size_t i = 0; i < n; ++i) {
      keys[i * 16] = 0x01;
      keys[i * 16 + 6] = 0x70;
      for (int b = 0; b < 7; ++b) keys[i * 16 + 9 + b] = static_cast<uint8_t>(i >> (48 - 8 * b));
    }
    // Filled with 99 so that a slot the call fails to write does not pass for an absent UUID,
    // which must read 0.
    std::vector<uint64_t> found(n, 99);
    index.find_many(keys.data(), n, 16, found.data());
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(found[i], index.find(keys.data() + i * 16)) << n << " #" << i;
      // Checked against the known answer as well, since both lookups could be wrong in the same
      // way.
      EXPECT_EQ(found[i], i % 3 == 0 ? 0 : i + 1) << n << " #" << i;
    }
  }
}

}  // namespace
}  // namespace kw::storage::columnar_writer_test
