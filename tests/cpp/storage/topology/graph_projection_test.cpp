/*
 * Builds a small four-node graph on disk and checks what project_graph copies out of it, which
 * requests it refuses, and how the fingerprint of a graph directory reacts to change. Each test
 * makes its own temporary directory and fills it through build_graph, so no state passes between
 * tests. Results are checked twice: in the returned projection, and in the written files through
 * rows_of. The fingerprint returned by a projection must equal the one computed from its directory
 * afterwards.
 */
#include "storage/topology/graph_projection.h"

#include <fstream>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "contract/hashing/fingerprint.h"
#include "ir/runtime_catalog.h"
#include "storage/catalog/parquet_io.h"
#include "storage/topology/graph_fingerprint.h"
#include "storage/topology/runtime_catalog_projection.h"
#include "storage/topology/test_workspace.h"
#include "storage/topology/topology_writer.h"

namespace kw::storage::graph_projection_test {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Writes the high four bits first, in lower case, to match the form of the pinned digest: the byte
// 0x2c becomes "2c".
std::string hex(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// Gives -1 when the read fails or yields no table, so an expected 0 means a table that is there
// but has no rows.
int64_t rows_of(const fs::path& path) {
  auto read = read_parquet_if_exists(path);
  return read && *read ? (**read)->num_rows() : -1;
}

// Persons A, B, C, D; A-KNOWS->B, B-KNOWS->C, C-LIKES->D; properties on every node and on the
// KNOWS edges; a runtime catalog naming the labels, types and properties.
void build_graph(const fs::path& root) {
  ir::RuntimeCatalog catalog;
  // The ids handed back here are stored in the node rows below, so the labels must be interned
  // before the nodes are added.
  const uint32_t person = *catalog.intern_label_at("Person", 1);
  const uint32_t robot = *catalog.intern_label_at("Robot", 1);
  ASSERT_TRUE(catalog.intern_relation_type_at("KNOWS", 1));
  ASSERT_TRUE(catalog.intern_relation_type_at("LIKES", 1));
  ASSERT_TRUE(catalog.intern_property_at("name", "Person", 1));
  ASSERT_TRUE(catalog.intern_property_at("since", "KNOWS", 1));
  ASSERT_TRUE(catalog.intern_property_at("serial", "Robot", 1));

  auto builder = TopologyBuilder::open(root, true, 1700000000000000);
  ASSERT_TRUE(builder.has_value());
  // Ids 1 to 4 stand for the letters A to D: i = 4 gives 'A' + 3, which is "D". Only node 4 is a
  // Robot, with "serial" in place of "name", so a selection that leaves it out leaves a whole
  // label unused.
  for (uint8_t i = 1; i <= 4; ++i) {
    builder->add_topology_node_with_types(uuid_of(i), i == 4 ? std::vector<uint32_t>{robot}
                                                              : std::vector<uint32_t>{person});
    const std::string letter(1, static_cast<char>('A' + i - 1));
    ASSERT_TRUE(builder->add_node_properties(uuid_of(i), i == 4 ? "Robot" : "Person",
                                             {{i == 4 ? "serial" : "name", str_v(letter)}}));
  }
  // Edge ids start at 11, clear of the node ids 1 to 4, so a mix-up of the two kinds would show.
  // Edge 13 gets no properties.
  ASSERT_TRUE(builder->add_topology_edge(uuid_of(11), "KNOWS", uuid_of(1), uuid_of(2)));
  ASSERT_TRUE(builder->add_topology_edge(uuid_of(12), "KNOWS", uuid_of(2), uuid_of(3)));
  ASSERT_TRUE(builder->add_topology_edge(uuid_of(13), "LIKES", uuid_of(3), uuid_of(4)));
  ASSERT_TRUE(builder->add_edge_properties(uuid_of(11), "KNOWS", {{"since", int_v(2001)}}));
  ASSERT_TRUE(builder->add_edge_properties(uuid_of(12), "KNOWS", {{"since", int_v(2002)}}));
  ASSERT_TRUE(flush_topology_builder(*builder));
  ASSERT_TRUE(write_graph_parquet(root / "topology" / "runtime_catalog.parquet",
                                  catalog.to_record_batch()));
  // Gives the projection an ontology file to carry over. No knotwright.yaml is written, and the
  // projection is expected not to create one.
  std::ofstream(root / "ontology.yaml") << "entity_types: []\n";
}

TEST(GraphProjectionTest, ProjectsTheSelectionWithItsEndpoints) {
  TempDir dir;
  const fs::path source = dir.path() / "source";
  build_graph(source);
  // Edge 12 joins nodes 2 and 3, so both come along although only node 1 was chosen: three nodes,
  // two of them implied. Edge 11 joins nodes 1 and 2, which are both in the result, yet it stays
  // out because it was not selected. That leaves one KNOWS row.
  const GraphSelection selection{{uuid_of(1)}, {uuid_of(12)}};
  auto projected = project_graph(source, dir.path() / "a", selection);
  ASSERT_TRUE(projected.has_value()) << projected.error().to_string();
  EXPECT_EQ(projected->node_uuids, (std::vector{uuid_of(1), uuid_of(2), uuid_of(3)}));
  EXPECT_EQ(projected->edge_uuids, (std::vector{uuid_of(12)}));
  EXPECT_EQ(projected->implied_node_uuids, (std::vector{uuid_of(2), uuid_of(3)}));

  const fs::path a = dir.path() / "a";
  EXPECT_EQ(rows_of(a / "topology" / "nodes.parquet"), 3);
  EXPECT_EQ(rows_of(a / "topology" / "edges" / "KNOWS.parquet"), 1);
  // An unused type still gets its table, with 0 rows; a missing file would give -1.
  EXPECT_EQ(rows_of(a / "topology" / "edges" / "LIKES.parquet"), 0);
  EXPECT_EQ(rows_of(a / "properties" / "Person.parquet"), 3);
  EXPECT_EQ(rows_of(a / "properties" / "Robot.parquet"), 0);
  EXPECT_EQ(rows_of(a / "edge_properties" / "KNOWS.parquet"), 1);
  EXPECT_TRUE(fs::exists(a / "ontology.yaml"));
  EXPECT_FALSE(fs::exists(a / "knotwright.yaml"));

  // Person and the KNOWS and LIKES types (both edge files exist), the properties name and
  // since; Robot and serial are not used by the projected rows.
  auto catalog = read_parquet_if_exists(a / "topology" / "runtime_catalog.parquet");
  ASSERT_TRUE(catalog && *catalog);
  // Comparing the printed column pins the order of the entries as well as the set of names.
  EXPECT_EQ((**catalog)->GetColumnByName("name")->ToString(),
            "[\n  \"Person\",\n  \"KNOWS\",\n  \"LIKES\",\n  \"name\",\n  \"since\"\n]");

  EXPECT_EQ(*graph_projection_fingerprint(a), projected->fingerprint);
  // The same projection elsewhere, and again, names the same content.
  auto again = project_graph(source, dir.path() / "b", selection);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->fingerprint, projected->fingerprint);
  // Two runs of the same code would still agree after a change to the encoding. The fixed digest
  // makes such a change visible.
  EXPECT_EQ(hex(projected->fingerprint),
            "20c14c970f7e169acc08802bc97cc1525eff627072668c5864ff982ef88b1176");
  // A different selection is different content.
  auto other = project_graph(source, dir.path() / "c", GraphSelection{{uuid_of(1)}, {}});
  ASSERT_TRUE(other.has_value()) << other.error().to_string();
  EXPECT_NE(other->fingerprint, projected->fingerprint);
}

TEST(GraphProjectionTest, RefusedProjections) {
  TempDir dir;
  const fs::path source = dir.path() / "source";
  build_graph(source);
  const fs::path busy = dir.path() / "busy";
  build_graph(busy);
  const fs::path stray = dir.path() / "stray";
  fs::create_directories(stray);
  std::ofstream(stray / "notes.txt") << "x";
  const fs::path link = dir.path() / "link";
  // The link's own path lies outside the source, so the overlap shows only once the link is
  // resolved.
  fs::create_directory_symlink(source, link);
  // A graph whose node table holds node 1 twice.
  const fs::path doubled = dir.path() / "doubled";
  build_graph(doubled);
  {
    const fs::path nodes = doubled / "topology" / "nodes.parquet";
    auto batch = **read_parquet_if_exists(nodes);
    // The whole batch followed by its first row again gives five rows in place of four.
    const std::shared_ptr<arrow::RecordBatch> batches[] = {batch, batch->Slice(0, 1)};
    ASSERT_TRUE(write_parquet_file(nodes, batch->schema(), batches, 0));
  }
  struct Case {
    std::string label;
    fs::path target;
    GraphSelection selection;
    std::string message;
    fs::path from = {};  // the source graph when not the plain one
  };
  // Edge 11 starts at node 1, so "duplicate endpoint" reaches the doubled node through an edge,
  // without selecting it directly. The cases with an empty selection must be refused because of
  // their target alone.
  const Case cases[] = {
      {"missing node", dir.path() / "t", {{uuid_of(9)}, {}},
       "graph projection references a missing node UUID"},
      {"missing edge", dir.path() / "t", {{}, {uuid_of(99)}},
       "graph projection references a missing edge UUID"},
      {"duplicate selected node", dir.path() / "t", {{uuid_of(1)}, {}},
       "graph contains a duplicate node_uuid", doubled},
      {"duplicate endpoint", dir.path() / "t", {{}, {uuid_of(11)}},
       "graph contains a duplicate node_uuid", doubled},
      {"target inside source", source / "inner", {},
       "graph projection source and target must be disjoint"},
      {"target through a link", link, {}, "graph projection source and target must be disjoint"},
      {"target with rows", busy, {}, "graph projection target already contains graph rows"},
      {"unrelated file", stray, {},
       "graph projection target contains non-graph or non-empty state"},
  };
  for (const Case& c : cases) {
    const auto result = project_graph(c.from.empty() ? source : c.from, c.target, c.selection);
    // Must be fatal: the lines below read error(), which a successful result does not have.
    ASSERT_FALSE(result.has_value()) << c.label;
    EXPECT_EQ(result.error().code(), "KW_VALIDATION") << c.label;
    EXPECT_EQ(result.error().message(), c.message) << c.label;
  }
  // A refusal must leave the target as it was: the stray file is still there and the busy graph
  // still has its four nodes.
  EXPECT_TRUE(fs::exists(stray / "notes.txt"));
  EXPECT_EQ(rows_of(busy / "topology" / "nodes.parquet"), 4);
}

TEST(GraphFingerprintTest, EmptyDirectoryAndLayoutIndependence) {
  TempDir dir;
  // The expected value is put together by hand from the tag and a zero, so a directory without
  // graph files has a defined fingerprint and not an error.
  CanonicalWriter writer;
  ASSERT_TRUE(writer.put_bytes(std::string_view("KWGP1")));
  ASSERT_TRUE(writer.put_u32(0));
  const auto expected = canonical_fingerprint(FingerprintDomain::kGraphProjection, 1,
                                              writer.payload());
  EXPECT_EQ(*graph_projection_fingerprint(dir.path()), *expected);

  // Rewriting a table with another row-group layout keeps the fingerprint; one more
  // metadata entry changes it.
  build_graph(dir.path() / "g");
  const fs::path table = dir.path() / "g" / "properties" / "Person.parquet";
  const auto before = *graph_projection_fingerprint(dir.path() / "g");
  auto batch = **read_parquet_if_exists(table);
  // Person has three rows, split here into one and two. Rows and their order stay the same; only
  // the grouping differs.
  const std::shared_ptr<arrow::RecordBatch> batches[] = {batch->Slice(0, 1), batch->Slice(1)};
  ASSERT_TRUE(write_parquet_file(table, batch->schema(), batches, 1));
  EXPECT_EQ(*graph_projection_fingerprint(dir.path() / "g"), before);
  // Replacing the metadata drops what was there, so the new entry is merged into a copy of the old
  // ones. The rows are untouched, which leaves the added entry as the only difference.
  const auto tagged = batch->ReplaceSchemaMetadata(
      batch->schema()->metadata()->Copy()->Merge(*arrow::key_value_metadata({"x"}, {"y"})));
  const std::shared_ptr<arrow::RecordBatch> retagged[] = {tagged};
  ASSERT_TRUE(write_parquet_file(table, tagged->schema(), retagged, 0));
  EXPECT_NE(*graph_projection_fingerprint(dir.path() / "g"), before);
}

}  // namespace
}  // namespace kw::storage::graph_projection_test
