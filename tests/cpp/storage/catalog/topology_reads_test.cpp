/*
 * Checks how topology and property tables are read from a workspace directory, using files built
 * by the shared fixture in a fresh temporary directory per test. Missing, damaged, legacy and
 * mixed tables are covered, along with table listings, the largest edge id and path spelling. The
 * main distinction is between a missing table, which reads as empty, and an unreadable one, which
 * is an error. The last test covers the column and uuid accessors that work on batches in memory.
 */
#include <gtest/gtest.h>

#include "storage/catalog/file_utils.h"
#include "storage/catalog/topology_reads.h"
#include "storage/catalog/workspace_fixture.h"
#include "storage/topology/table_schemas.h"

namespace kw::storage::topology_reads_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(TopologyReadsTest, MissingTablesReadAsEmptyTablesOfTheirSchema) {
  TempDir ws;
  const auto root = ws.path();
  struct Case {
    std::string name;
    Result<BatchList> read;
    std::shared_ptr<arrow::Schema> schema;
  };
  // The reads run while this array is built, against a workspace with no files. The flag picks the
  // typed or the exploratory layout, and "*" gives the union schema even with the flag set to
  // true.
  const Case cases[] = {
      {"nodes", read_topology_nodes(root), topology_node_schema()},
      {"typed", read_edge_batches(root, "KNOWS", true), topology_edge_schema()},
      {"exploratory", read_edge_batches(root, "KNOWS", false), topology_union_edge_schema()},
      {"union", read_edge_batches(root, "*", true), topology_union_edge_schema()},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.read.has_value()) << c.name << ": " << c.read.error();
    // An empty table is one batch of zero rows, not an empty list, so callers can take the schema
    // from the first batch.
    ASSERT_EQ(c.read->size(), 1u) << c.name;
    EXPECT_EQ((*c.read)[0]->num_rows(), 0) << c.name;
    EXPECT_TRUE((*c.read)[0]->schema()->Equals(*c.schema)) << c.name;
  }
  // A property table has no fixed schema to fall back on here: a missing one gives an empty list,
  // without a zero-row batch.
  EXPECT_TRUE(read_property_file(root, "Person")->empty());
  EXPECT_EQ(*max_edge_id(root), 0u);
}

// A table that exists but cannot be read must never pass for an empty one: a writer would
// rewrite it with only its new rows, and edge ids could be handed out twice.
TEST(TopologyReadsTest, DamagedTablesAreErrorsNotEmptyTables) {
  TempDir ws;
  const auto root = ws.path();
  // The text starts with the Parquet magic but has no footer, so the leading bytes alone must not
  // make the file pass.
  testing::write_text(topology_nodes_path(root), "PAR1 but not really");
  testing::write_text(topology_edges_dir(root) / "KNOWS.parquet", "junk");
  testing::write_text(root / "properties" / "Person.parquet", "junk");
  EXPECT_FALSE(read_topology_nodes(root).has_value());
  EXPECT_FALSE(read_edge_batches(root, "KNOWS", true).has_value());
  EXPECT_FALSE(read_edge_batches(root, "*", true).has_value());
  EXPECT_FALSE(read_property_file(root, "Person").has_value());
  // The damaged KNOWS file might hold any id, so the answer has to be an error and not the 0 that
  // a workspace without edges gives.
  const auto max = max_edge_id(root);
  EXPECT_FALSE(max.has_value());
  EXPECT_EQ(max.error().code(), "KW_IO");
}

TEST(TopologyReadsTest, FilesReadWholeInOneBatch) {
  TempDir ws;
  const auto root = ws.path();
  // 30 rows at 10 per row group make three groups, which the read must join into one batch with
  // the row order kept.
  testing::write_nodes(topology_nodes_path(root), topology_node_schema(),
                       testing::iota_ids(1, 30), {.row_group_rows = 10});
  const auto nodes = read_topology_nodes(root);
  ASSERT_TRUE(nodes.has_value()) << nodes.error();
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ(testing::column_values(*nodes, "node_id"), testing::iota_ids(1, 30));

  // A file without row groups keeps its own schema, not the fallback.
  const auto own = arrow::schema({arrow::field("edge_id", arrow::uint64(), false)});
  ASSERT_TRUE(write_parquet_layout(topology_edges_dir(root) / "EMPTY.parquet", own, BatchList{}, 10));
  const auto empty = read_edge_batches(root, "EMPTY", true);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE((*empty)[0]->schema()->Equals(*own));
}

TEST(TopologyReadsTest, LegacyNodeFilesGainTypeIds) {
  TempDir ws;
  auto legacy_fields = topology_node_schema()->fields();
  // Index 3 is the type_ids list column. With the field gone, node_batch leaves that column out
  // too, which gives a file in the older layout.
  legacy_fields.erase(legacy_fields.begin() + 3);
  testing::write_nodes(topology_nodes_path(ws.path()), arrow::schema(legacy_fields), {1, 2, 3});
  const auto nodes = read_topology_nodes(ws.path());
  ASSERT_TRUE(nodes.has_value()) << nodes.error();
  EXPECT_TRUE((*nodes)[0]->schema()->Equals(*topology_node_schema()));
  const auto lists = std::static_pointer_cast<arrow::ListArray>((*nodes)[0]->column(3));
  // Row 2 is node 3, whose type is 3 % 3 = 0. Its list must still have one entry, so type 0 is not
  // mistaken for a node without a type.
  EXPECT_EQ(lists->value_length(2), 1);
}

TEST(TopologyReadsTest, RelationNamesMustBePlainFileStems) {
  TempDir ws;
  // The workspace is empty, so a valid name would read as an empty table; a failure here can come
  // only from the name.
  for (const std::string name : {"a/b", "..", ".", "", "..\\x"}) {
    const auto read = read_edge_batches(ws.path(), name, true);
    ASSERT_FALSE(read.has_value()) << name;
    // The last name is the four characters ..\x, and the message shows its backslash doubled.
    EXPECT_EQ(read.error().message(), "invalid relation name \"" +
                                          (name == "..\\x" ? std::string("..\\\\x") : name) +
                                          "\": must be a plain file stem");
    // The exploratory layout ignores the name.
    EXPECT_TRUE(read_edge_batches(ws.path(), name, false).has_value());
    EXPECT_FALSE(read_edge_property_file(ws.path(), name).has_value());
    EXPECT_FALSE(read_property_file(ws.path(), name).has_value());
  }
}

TEST(TopologyReadsTest, UnionTagsTypedRowsAndKeepsExploratoryOnes) {
  TempDir ws;
  const auto root = ws.path();
  // Exploratory rows bring their relation names in an eighth column. Typed files have seven
  // columns, so the name for knows.parquet has to come from its file stem.
  testing::write_topology_edges(topology_edges_dir(root) / "_exploratory.parquet",
                                topology_union_edge_schema(), {{1, 0, 1, "A"}, {2, 1, 0, "B"}});
  testing::write_topology_edges(topology_edges_dir(root) / "knows.parquet",
                                topology_edge_schema(), {{3, 2, 2}});
  testing::write_topology_edges(topology_edges_dir(root) / "empty.parquet",
                                topology_edge_schema(), {});
  const auto all = read_union_edges(root);
  ASSERT_TRUE(all.has_value()) << all.error();
  // Three files give two batches, because the typed file without rows adds none.
  ASSERT_EQ(all->size(), 2u);
  std::vector<std::string> rels;
  for (const auto& b : *all) {
    EXPECT_TRUE(b->schema()->Equals(*topology_union_edge_schema()));
    // Column 7 is the relation name, right after the seven columns that the typed layout has.
    const auto names = std::static_pointer_cast<arrow::StringArray>(b->column(7));
    for (int64_t i = 0; i < names->length(); ++i) rels.emplace_back(names->GetView(i));
  }
  EXPECT_EQ(rels, (std::vector<std::string>{"A", "B", "knows"}));
}

TEST(TopologyReadsTest, ListingsAndLargestEdgeId) {
  TempDir ws;
  const auto root = ws.path();
  // Zero-byte files are enough because listing goes by name and does not need readable tables. The
  // extension must match in case, so Company.PARQUET is left out.
  for (const char* name : {"Person.parquet", "_untyped.parquet", "notes.txt", "Company.PARQUET"}) {
    testing::write_text(root / "properties" / name, "");
  }
  // The result is compared unsorted, so the listing itself must be in byte order: P comes before
  // the underscore.
  EXPECT_EQ(*list_property_tables(root), (std::vector<std::string>{"Person", "_untyped"}));
  EXPECT_TRUE(list_edge_property_tables(root)->empty());

  testing::write_edges(topology_edges_dir(root) / "a.parquet", {{3, 0, 0}});
  // The largest id is 2^64 - 1, followed by a smaller one. Compared as signed it would be -1 and
  // lose to 7, and taking the last row would also give 7.
  testing::write_edges(topology_edges_dir(root) / "b.parquet",
                       {{18446744073709551615ull, 0, 0}, {7, 0, 0}});
  EXPECT_EQ(*max_edge_id(root), 18446744073709551615ull);

  // A directory whose name ends in .parquet is listed as well: entries are picked by name, not by
  // kind.
  fs::create_directories(root / "listing" / "old.parquet");
  testing::write_text(root / "listing" / "knows.parquet", "");
  testing::write_text(root / "listing" / "likes.PARQUET", "");
  testing::write_text(root / "listing" / "notes.txt", "");
  // Directory order is not fixed, so the paths are sorted before they are compared.
  auto files = list_parquet_files(root, "listing").value();
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<fs::path>{root / "listing" / "knows.parquet",
                                          root / "listing" / "old.parquet"}));
  EXPECT_TRUE(list_parquet_files(root, "missing")->empty());
}

// The topology paths are spelled as one string; they must name what joining the parts names,
// whatever the root looks like.
TEST(TopologyReadsTest, TopologyPathsJoinLikePathParts) {
  // An empty root must give a relative path, "ws/" must not gain a second slash, and "/srv/ws//"
  // must keep the two it has.
  for (const std::string root : {"", "/", "ws", "ws/", "/srv/ws", "/srv/ws//", "ws/.", "//"}) {
    // Path equality compares components and would accept a doubled separator, so native() is
    // compared for the exact spelling. The plain comparison further down checks the parsed
    // components too.
    EXPECT_EQ(topology_nodes_path(root).native(),
              (fs::path(root) / "topology" / "nodes.parquet").native())
        << root;
    EXPECT_EQ(topology_edges_dir(root).native(), (fs::path(root) / "topology" / "edges").native())
        << root;
    EXPECT_EQ(topology_nodes_path(root), fs::path(root) / "topology" / "nodes.parquet") << root;
    // In "a.b" the extension must be appended, giving a.b.parquet; replacing what follows the dot
    // would give a.parquet.
    for (const std::string stem : {"KNOWS", "_exploratory", "a.b"}) {
      EXPECT_EQ(topology_edge_file(root, stem).native(),
                (topology_edges_dir(root) / (stem + ".parquet")).native())
          << root << " " << stem;
    }
  }
}

TEST(FileUtilsTest, Uint64ColumnRefusesOtherTypes) {
  arrow::Int64Builder b;
  ASSERT_TRUE(b.Append(1).ok());
  auto signed_batch = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("node_id", arrow::int64())}), 1, {b.Finish().ValueOrDie()});
  // "node_id" exists but is signed, and "absent" does not exist. Both get the same message, and
  // the signed column is not converted.
  for (const std::string name : {"node_id", "absent"}) {
    const auto column = uint64_column(*signed_batch, name);
    ASSERT_FALSE(column.has_value());
    EXPECT_EQ(column.error().message(), "column " + name + " missing or not UInt64");
  }
  const auto uuids = std::static_pointer_cast<arrow::FixedSizeBinaryArray>(
      testing::uuid_array({0x0102}));
  // uuid_array stores the id big-endian at the end of the 16 bytes, so 0x0102 puts 0x01 in byte 14
  // and 0x02 in byte 15.
  const auto bytes = uuid_at(*uuids, 0);
  EXPECT_EQ(bytes[14], 0x01);
  EXPECT_EQ(bytes[15], 0x02);
}

}  // namespace
}  // namespace kw::storage::topology_reads_test
