/*
 * Builds a graph catalog over a temporary workspace and checks which tables it offers, what their
 * scans return and what it refuses. The helpers mirror a query's path: graph_schema fetches the
 * "graph" schema, table looks up a provider in it, and scan_all plans a scan and collects its
 * batches. Table names come from the fixed tables, an ontology or the relation types passed in,
 * while rows come from Parquet files under the workspace root. The later tests write files whose
 * shape differs from the declared one and check what is adapted and what is rejected.
 */
#include <gtest/gtest.h>

#include "relational/session.h"
#include "storage/catalog/graph_catalog.h"
#include "storage/catalog/table_sources.h"
#include "storage/catalog/topology_reads.h"
#include "storage/catalog/workspace_fixture.h"
#include "storage/topology/table_schemas.h"

namespace kw::storage::graph_catalog_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Gives null when the catalog has no "graph" schema or it is of another class. The tests
// dereference the result without a check.
std::shared_ptr<GraphSchema> graph_schema(const std::shared_ptr<GraphCatalog>& catalog) {
  return std::dynamic_pointer_cast<GraphSchema>(catalog->schema("graph"));
}

// A lookup has two ways to come up empty: an error, which is reported here, and a successful
// result holding null for an unknown name, which passes the check. Pass only names that exist,
// since callers use the pointer at once.
relational::TableProviderPtr table(const std::shared_ptr<GraphCatalog>& catalog,
                                   std::string_view name) {
  auto t = graph_schema(catalog)->table(name);
  EXPECT_TRUE(t.has_value());
  return t.value_or(nullptr);
}

// Every row a scan yields, or its error.
relational::RelResult<BatchList> scan_all(const relational::TableProviderPtr& source,
                                          std::optional<std::vector<size_t>> projection = {},
                                          std::optional<size_t> limit = {}) {
  const relational::SessionContext ctx;
  auto plan = source->scan(ctx.state(), projection, {}, limit);
  // A scan can fail while it is planned or while it runs. Both errors leave through the same
  // result type, so a test need not know which stage refused.
  if (!plan) return relational::rel_fail(plan.error());
  return relational::collect(*plan, ctx.task_ctx());
}

int64_t rows_of(const BatchList& batches) {
  int64_t rows = 0;
  for (const auto& b : batches) rows += b->num_rows();
  return rows;
}

TEST(GraphCatalogTest, EmptyWorkspaceWithoutOntology) {
  TempDir ws;
  const auto catalog = build_graph_catalog(ws.path(), nullptr, {});
  EXPECT_EQ(catalog->schema_names(), (std::vector<std::string>{"graph"}));
  const auto schema = graph_schema(catalog);
  // These tables exist without any file behind them. The doubled underscore is the usual "edges_"
  // or "properties_" prefix followed by a name that itself begins with an underscore, as in
  // _exploratory.parquet.
  EXPECT_EQ(schema->table_names(), (std::vector<std::string>{"edges__exploratory",
                                                              "properties__untyped",
                                                              "topology_nodes"}));
  for (const auto& name : schema->table_names()) {
    const auto rows = scan_all(table(catalog, name));
    ASSERT_TRUE(rows.has_value()) << name << ": " << rows.error().to_string();
    EXPECT_EQ(rows_of(*rows), 0) << name;
  }
  // With no property file to take columns from, the untyped table falls back to the bare node_uuid
  // schema.
  EXPECT_TRUE(table(catalog, "properties__untyped")->schema()->Equals(*node_uuid_schema()));
  EXPECT_EQ(catalog->debug_string(), "GraphCatalog { schema_names: [\"graph\"] }");
  EXPECT_EQ(schema->debug_string(),
            "GraphSchema { table_names: [\"edges__exploratory\", \"properties__untyped\", "
            "\"topology_nodes\"] }");
}

TEST(GraphCatalogTest, LookupsAndRefusals) {
  TempDir ws;
  const auto catalog = build_graph_catalog(ws.path(), nullptr, {});
  // Schema names match exactly: neither another case nor a trailing blank finds "graph".
  for (const std::string name : {"public", "Graph", "graph "}) {
    EXPECT_EQ(catalog->schema(name), nullptr) << name;
  }
  const auto schema = graph_schema(catalog);
  // An unknown table is not an error: the lookup succeeds and holds null, and table_type answers
  // nullopt. The dereference here is of the result, not of the table.
  EXPECT_EQ(*schema->table("nope"), nullptr);
  EXPECT_FALSE(schema->table_exist("nope"));
  EXPECT_EQ(schema->table_type("topology_nodes"), relational::TableType::kBase);
  EXPECT_EQ(schema->table_type("nope"), std::nullopt);

  const auto registered = schema->register_table("x", nullptr);
  ASSERT_FALSE(registered.has_value());
  EXPECT_EQ(registered.error().message(), "schema provider does not support registering tables");
  EXPECT_EQ(catalog->register_schema("x", nullptr).error().message(),
            "Registering new schemas is not supported");
  const relational::SessionContext ctx;
  // The catalog is read-only. Insert and delete are refused with fixed messages, the insert even
  // though its input is null.
  const auto insert = table(catalog, "topology_nodes")->insert_into(ctx.state(), nullptr);
  ASSERT_FALSE(insert.has_value());
  EXPECT_EQ(insert.error().message(), "Insert into not implemented for this table");
  EXPECT_EQ(table(catalog, "topology_nodes")->delete_from(ctx.state(), {}).error().message(),
            "DELETE not supported for Base table");
}

TEST(GraphCatalogTest, RuntimeRelationTypesNeedTheirFile) {
  TempDir ws;
  testing::write_topology_edges(topology_edges_dir(ws.path()) / "KNOWS.parquet",
                                topology_edge_schema(), {{1, 0, 1}});
  // Three outcomes in one list: KNOWS has a file and gets a table, LIKES has none and is left out
  // without an error, and the name with path separators gets no table either.
  const std::vector<std::string_view> rels = {"KNOWS", "LIKES", "../topology/edges/KNOWS"};
  const auto catalog = build_graph_catalog(ws.path(), nullptr, rels);
  EXPECT_EQ(graph_schema(catalog)->table_names(),
            (std::vector<std::string>{"edges_KNOWS", "edges__exploratory", "properties__untyped",
                                      "topology_nodes"}));
  const auto rows = scan_all(table(catalog, "edges_KNOWS"));
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ(rows_of(*rows), 1);
}

TEST(GraphCatalogTest, OntologyDeclaresTables) {
  TempDir ws;
  // Names declared by an ontology get a table with no file present, unlike relation types passed
  // at run time. They are given unsorted to show that the catalog orders them itself.
  const CatalogOntology ontology{{"B", "A", "a/b"}, {{"Person", {}}}};
  const auto catalog = build_graph_catalog(ws.path(), &ontology, {});
  // The order is by byte value: "_" comes after the capital letters and before the small ones, so
  // edges__exploratory stands between edges_B and edges_a/b. The declared Person table appears and
  // properties__untyped does not.
  EXPECT_EQ(graph_schema(catalog)->table_names(),
            (std::vector<std::string>{"edges_A", "edges_B", "edges__exploratory", "edges_a/b",
                                      "properties_Person", "topology_nodes"}));
  // A declared table whose file is absent scans as empty.
  EXPECT_EQ(rows_of(*scan_all(table(catalog, "edges_A"))), 0);
  // A name that is no plain file stem reads no file at all.
  const auto refused = scan_all(table(catalog, "edges_a/b"));
  ASSERT_FALSE(refused.has_value());
  // The storage error crosses the query engine on its way out. to_kw_error recovers it, and the
  // message must still be the same one the direct reads give.
  EXPECT_EQ(relational::to_kw_error(refused.error()).message(),
            "invalid relation name \"a/b\": must be a plain file stem");
  const auto label = PropertyTable::with_schema(ws.path(), "../../x", node_uuid_schema());
  // A label that would lead out of the properties directory yields no path at all, and the scan
  // then fails instead of passing for an absent table with no rows.
  EXPECT_EQ(label->path(), std::nullopt);
  EXPECT_FALSE(scan_all(label).has_value());
}

TEST(GraphCatalogTest, ScansServeProjectionAndLimit) {
  TempDir ws;
  testing::write_nodes(topology_nodes_path(ws.path()), topology_node_schema(),
                       testing::iota_ids(1, 5));
  const auto catalog = build_graph_catalog(ws.path(), nullptr, {});
  const auto nodes = table(catalog, "topology_nodes");
  // The projection holds column positions, not names: 0 is node_uuid. All 5 rows stay, only the
  // columns shrink.
  const auto projected = scan_all(nodes, std::vector<size_t>{0});
  ASSERT_TRUE(projected.has_value()) << projected.error().to_string();
  ASSERT_FALSE(projected->empty());
  EXPECT_EQ((*projected)[0]->num_columns(), 1);
  EXPECT_EQ((*projected)[0]->schema()->field(0)->name(), "node_uuid");
  EXPECT_EQ(rows_of(*projected), 5);
  const auto limited = scan_all(nodes, std::nullopt, 1);
  ASSERT_TRUE(limited.has_value());
  // The limit of 1 is treated as a hint. The check accepts up to the whole table, so it does not
  // pin down where the scan stops.
  EXPECT_LE(rows_of(*limited), 5);
  // One answer is due for each filter asked about, so two expressions give two entries.
  // kUnsupported is the answer for both.
  EXPECT_EQ(std::vector<relational::FilterPushDown>(
                nodes->supports_filters_pushdown(std::vector<relational::Expr>(2))),
            std::vector<relational::FilterPushDown>(2, relational::FilterPushDown::kUnsupported));

  // Edge files of another shape are refused by the engine's own check.
  auto other = arrow::schema({arrow::field("edge_id", arrow::uint64(), false)});
  // The catalog was built before this file was written, so the scan reads what is on disk when it
  // runs. The file has only edge_id, while the table keeps the full union schema.
  ASSERT_TRUE(write_parquet_layout(topology_edges_dir(ws.path()) / "_exploratory.parquet", other,
                                   BatchList{arrow::RecordBatch::Make(
                                       other, 1, {testing::u64_array({1})})},
                                   10));
  const auto mismatch = scan_all(table(catalog, "edges__exploratory"));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message(), "Mismatch between schema and batches");
}

// The writer derives property columns from the values it stored (all nullable, its own order
// and types); a typed table of the ontology still scans, in the declared shape.
TEST(GraphCatalogTest, DeclaredPropertyTablesReadWhatTheWriterWrote) {
  TempDir ws;
  // The first flag says whether the property may be null: only age is declared non-null, which
  // decides the refusal at the end of the test.
  const std::vector<PropertyDef> defs = {
      {"Person", "name", PropertyValueType::kUtf8, true, false, std::nullopt},
      {"Person", "tags", PropertyValueType::kList, true, false, std::nullopt},
      {"Person", "age", PropertyValueType::kInt64, false, false, std::nullopt},
  };
  arrow::ListBuilder tags(arrow::default_memory_pool(), std::make_shared<arrow::StringBuilder>());
  // The list builder owns the string builder, so this pointer is good only as long as tags lives.
  auto* tag_values = static_cast<arrow::StringBuilder*>(tags.value_builder());
  // Append() opens a list, and the values added next belong to it. Called after the values it
  // would leave them outside the first row. The second row is a null list.
  ASSERT_TRUE(tags.Append().ok());
  ASSERT_TRUE(tag_values->AppendValues({"a", "b"}).ok());
  ASSERT_TRUE(tags.AppendNull().ok());
  arrow::Int64Builder ages;
  ASSERT_TRUE(ages.AppendValues({41, 7}).ok());
  // Differs from the declaration in several ways: age comes before tags, name is missing, nickname
  // is not declared, age is nullable, and tags is a real list.
  auto stored = arrow::schema({arrow::field("node_uuid", arrow::fixed_size_binary(16), false),
                               arrow::field("age", arrow::int64()),
                               arrow::field("tags", arrow::list(arrow::utf8())),
                               arrow::field("nickname", arrow::utf8())});
  auto batch = arrow::RecordBatch::Make(
      stored, 2,
      {testing::uuid_array({1, 2}), ages.Finish().ValueOrDie(), tags.Finish().ValueOrDie(),
       testing::utf8_array({"x", "y"})});
  const fs::path file = ws.path() / "properties" / "Person.parquet";
  ASSERT_TRUE(write_parquet_layout(file, stored, BatchList{batch}, 10));

  const CatalogOntology ontology{{}, {{"Person", defs}}};
  const auto catalog = build_graph_catalog(ws.path(), &ontology, {});
  const auto rows = scan_all(table(catalog, "properties_Person"));
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 1u);
  const auto& out = (*rows)[0];
  // The output has the declared columns in the declared order, so nickname is dropped and age
  // moves behind tags.
  EXPECT_TRUE(out->schema()->Equals(*property_table_schema("Person", defs)));
  EXPECT_EQ(out->column(1)->null_count(), 2);  // name: not stored
  // The stored list is served as large-string text: ["a", "b"] becomes "[a,b]". A null list stays
  // null and does not turn into "[]".
  const auto text = std::static_pointer_cast<arrow::LargeStringArray>(out->column(2));
  EXPECT_EQ(text->GetView(0), "[a,b]");
  EXPECT_TRUE(text->IsNull(1));

  // A declared non-null property that is missing cannot be served.
  ASSERT_TRUE(write_parquet_layout(
      file, arrow::schema({stored->field(0)}),
      BatchList{arrow::RecordBatch::Make(arrow::schema({stored->field(0)}), 2,
                                         {testing::uuid_array({1, 2})})},
      10));
  // Scans through the catalog built for the first file, so the rewritten file is picked up without
  // a rebuild. name and tags are missing too, but both may be null; age is the column that cannot
  // be filled in.
  const auto refused = scan_all(table(catalog, "properties_Person"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(relational::to_kw_error(refused.error()).message().find(
                "Mismatch between schema and batches"),
            std::string::npos);
}

TEST(TableSourcesTest, PropertyTablesTakeTheFileSchema) {
  TempDir ws;
  auto stored = arrow::schema({arrow::field("edge_uuid", arrow::fixed_size_binary(16), false),
                               arrow::field("weight", arrow::float64())});
  arrow::DoubleBuilder w;
  ASSERT_TRUE(w.Append(0.5).ok());
  ASSERT_TRUE(write_parquet_layout(
      ws.path() / "edge_properties" / "KNOWS.parquet", stored,
      BatchList{arrow::RecordBatch::Make(stored, 1, {testing::uuid_array({1}),
                                                     w.Finish().ValueOrDie()})},
      10));
  // No ontology is involved: the table takes its schema from the file when it is opened, weight
  // column included.
  const auto knows = EdgePropertyTable::open(ws.path(), "KNOWS");
  EXPECT_TRUE(knows->schema()->Equals(*stored));
  EXPECT_EQ(rows_of(*scan_all(knows)), 1);
  // Without a file the table still opens, with the bare edge_uuid schema and no rows.
  const auto missing = EdgePropertyTable::open(ws.path(), "LIKES");
  EXPECT_TRUE(missing->schema()->Equals(*edge_uuid_schema()));
  EXPECT_EQ(rows_of(*scan_all(missing)), 0);
  // ".." is no usable file name, so the table has no path. That is distinct from LIKES above,
  // whose file is merely absent.
  EXPECT_EQ(EdgePropertyTable::open(ws.path(), "..")->path(), std::nullopt);

  // The union table's schema is fixed and needs no edge file in the workspace.
  const UnionEdgeTable all(ws.path());
  EXPECT_TRUE(all.schema()->Equals(*topology_union_edge_schema()));
}

}  // namespace
}  // namespace kw::storage::graph_catalog_test
