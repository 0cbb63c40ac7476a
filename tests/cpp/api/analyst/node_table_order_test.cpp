// A node with a row in its label's table and one in "_untyped" that hold one property, as
// different kinds or one of them null: every reader of its properties answers what
// `MATCH (n:L) RETURN n.p` answers for it.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/framework/property_materialization.h"
#include "api/analyst/analyst_verbs.h"
#include "api/analyst/paths_verb.h"
#include "api/query/statement_entry.h"
#include "api/search/find_result_table.h"
#include "storage/catalog/parquet_file_write.h"
#include "storage/properties/property_table.h"
#include "storage/text/text_rows.h"

namespace kw::api::node_table_order_test {
namespace {

using storage::PropertyValue;
using UuidBytes = std::array<uint8_t, 16>;

// A cell as "kind:value" ("null" for none) over the forms a property column takes: plain
// integers and texts, the readable union of mixed kinds, and the stored struct of mixed kinds.
std::string cell(const arrow::Array& column, int64_t row) {
  if (column.IsNull(row)) return "null";
  switch (column.type_id()) {
    case arrow::Type::INT64:
      return "int:" + std::to_string(static_cast<const arrow::Int64Array&>(column).Value(row));
    case arrow::Type::STRING:
      return "string:" + std::string(static_cast<const arrow::StringArray&>(column).GetView(row));
    case arrow::Type::DENSE_UNION: {
      const auto& unions = static_cast<const arrow::DenseUnionArray&>(column);
      return cell(*unions.field(unions.child_id(row)), unions.value_offset(row));
    }
    case arrow::Type::STRUCT: {
      const auto& het = static_cast<const arrow::StructArray&>(column);
      const int8_t tag = static_cast<const arrow::Int8Array&>(*het.field(0)).Value(row);
      return cell(*het.field(tag + 1), row);
    }
    default:
      return "other:" + column.type()->ToString();
  }
}

// Per node, the value of `name` in the batch's rows.
std::map<UuidBytes, std::string> cells_by_uuid(const arrow::RecordBatch& batch,
                                               const std::string& name) {
  std::map<UuidBytes, std::string> out;
  const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(
      *batch.GetColumnByName(batch.schema()->GetFieldIndex("node_uuid") >= 0 ? "node_uuid" : "u"));
  const auto column = batch.GetColumnByName(name);
  for (int64_t row = 0; row < batch.num_rows(); ++row) {
    UuidBytes uuid;
    std::memcpy(uuid.data(), uuids.GetValue(row), 16);
    out[uuid] = column ? cell(*column, row) : "null";
  }
  return out;
}

struct Graph {
  KnotWright engine;
  std::map<int64_t, UuidBytes> nodes;  // by `i`

  // Keyed by the nodes' `i`, so a failure names them.
  std::map<int64_t, std::string> numbered(const std::map<UuidBytes, std::string>& by_uuid) const {
    std::map<int64_t, std::string> out;
    for (const auto& [uuid, value] : by_uuid) {
      int64_t number = 0;
      for (const auto& [i, u] : nodes) {
        if (u == uuid) number = i;
      }
      out[number] = value;
    }
    return out;
  }
  std::map<int64_t, std::string> cells_by_node(const arrow::RecordBatch& batch,
                                               const std::string& name) const {
    return numbered(cells_by_uuid(batch, name));
  }
};

// Nodes 1..4 of L stored in "_untyped" with texts of `p` (node 4 without one); then a row in L's
// table for nodes 1, 2 and 4, as one stored before an ontology was adopted gets for what is
// written after: node 1's `p` an integer there, node 2's a null, node 4's an integer.
Graph split_graph() {
  auto engine = KnotWright::open_with_defaults(std::nullopt);
  EXPECT_TRUE(engine) << engine.error().to_string();
  Graph g{std::move(*engine), {}};
  EXPECT_TRUE(execute(g.engine, "CREATE (:L {i: 1, p: 'one'}), (:L {i: 2, p: 'two'}), "
                                "(:L {i: 3, p: 'three'}), (:L {i: 4})"));
  auto ids = execute(g.engine, "MATCH (n:L) RETURN n.i AS i, n.node_uuid AS u");
  EXPECT_TRUE(ids) << ids.error().to_string();
  for (const auto& batch : ids->batches) {
    const auto& is = static_cast<const arrow::Int64Array&>(*batch->GetColumnByName("i"));
    const auto& us = static_cast<const arrow::FixedSizeBinaryArray&>(*batch->GetColumnByName("u"));
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      std::memcpy(g.nodes[is.Value(row)].data(), us.GetValue(row), 16);
    }
  }
  std::vector<storage::PropertyRow> rows;
  for (const auto& [i, p] : std::vector<std::pair<int64_t, std::optional<int64_t>>>{
           {1, 10}, {2, std::nullopt}, {4, 40}}) {
    storage::PropertyRow row{g.nodes.at(i), {{"x", PropertyValue::integer(i)}}};
    if (p) row.properties.emplace("p", PropertyValue::integer(*p));
    rows.push_back(std::move(row));
  }
  auto built = storage::build_node_property_table("L", rows);
  EXPECT_TRUE(built) << built.error().to_string();
  const auto batch = arrow::RecordBatch::Make(built->schema, static_cast<int64_t>(rows.size()),
                                              built->columns);
  EXPECT_TRUE(storage::write_parquet_layout(
      g.engine.graph_workspace_path / "properties" / "L.parquet", built->schema, {batch}, 1 << 20));
  return g;
}

TEST(NodeTableOrderTest, EveryReaderAnswersWhatCypherAnswers) {
  Graph g = split_graph();
  const auto& ws = g.engine.graph_workspace_path;
  auto read = execute(g.engine, "MATCH (n:L) RETURN n.node_uuid AS u, n.p AS p");
  ASSERT_TRUE(read) << read.error().to_string();
  ASSERT_EQ(read->batches.size(), 1u);
  const auto cypher = g.cells_by_node(*read->batches[0], "p");
  // The label's integer over the untyped text; the untyped text where the label's row is null.
  ASSERT_EQ(cypher, (std::map<int64_t, std::string>{
                        {1, "int:10"}, {2, "string:two"}, {3, "string:three"}, {4, "int:40"}}));
  auto label = resolve_algorithm_label(g.engine, "L", "test");
  ASSERT_TRUE(label) << label.error().to_string();

  // Text rows: a node's text is its value where that value is a text, and none otherwise.
  const std::vector<std::string> selection{"p"};
  auto text = storage::text_source_rows(ws, label->label_id, selection, storage::TextLimits{});
  ASSERT_TRUE(text) << text.error().to_string();
  std::map<UuidBytes, std::string> texts;
  for (const auto& doc : text->documents) {
    if (const auto found = doc.values.find("p"); found != doc.values.end()) {
      texts[doc.node_uuid] = "string:" + found->second;
    }
  }
  std::map<int64_t, std::string> cypher_texts;
  for (const auto& [uuid, value] : cypher) {
    if (value.starts_with("string:")) cypher_texts.emplace(uuid, value);
  }
  EXPECT_EQ(g.numbered(texts), cypher_texts);

  // The find table and the verbs' attached properties, over every node.
  std::vector<FindHit> hits;
  arrow::FixedSizeBinaryBuilder uuids(arrow::fixed_size_binary(16));
  for (const auto& [i, uuid] : g.nodes) {
    hits.push_back(FindHit{uuid, 1.0 / static_cast<double>(i), MatchedOn::kText});
    ASSERT_TRUE(uuids.Append(uuid.data()).ok());
  }
  auto found = build_search_result_batch(ws, label->label_id, hits);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(g.cells_by_node(**found, "p"), cypher);
  const auto result = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("node_uuid", arrow::fixed_size_binary(16), false)}),
      static_cast<int64_t>(g.nodes.size()), {uuids.Finish().ValueOrDie()});
  auto attached = algorithms::materialize_algorithm_property(ws, label->tables, result);
  ASSERT_TRUE(attached) << attached.error().message();
  EXPECT_EQ(g.cells_by_node(**attached, "p"), cypher);

  // Node selectors find a node by the value Cypher reads, never by one it stands over.
  struct Case {
    ir::LiteralValue value;
    std::optional<int64_t> node;  // none: no node matches
  };
  const Case cases[] = {{ir::LiteralValue::Int{10}, 1},  {ir::LiteralValue::Str{"one"}, {}},
                        {ir::LiteralValue::Str{"two"}, 2}, {ir::LiteralValue::Int{40}, 4},
                        {ir::LiteralValue::Str{"three"}, 3}};
  for (const auto& c : cases) {
    const auto selected =
        resolve_node_selector(g.engine, NodePropertySelector{"L", "p", c.value});
    if (c.node) {
      ASSERT_TRUE(selected) << *c.node << ": " << selected.error().to_string();
      EXPECT_EQ(selected->bytes(), g.nodes[*c.node]);
    } else {
      ASSERT_FALSE(selected);
      EXPECT_EQ(selected.error().message(), "node selector matched no nodes");
    }
  }
}

}  // namespace
}  // namespace kw::api::node_table_order_test
