/*
 * Checks how node and edge creation turns labels, property maps and node handles into a
 * parameterised CREATE statement, and how the result of that statement is read back. Names are
 * written into the text between backticks and so must pass validation, while values travel as
 * parameters. The result decoder gets hand-made Arrow batches, so malformed outcomes can be tried
 * without an engine. The edge tests run against in-memory engines and pin down which refusal wins
 * when several apply.
 */
#include "api/write/construction.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>


namespace kw::api::construction_test {
namespace {

// EXPECT is used since ASSERT returns without a value and does not compile in a function that
// returns one.
KnotWright open_memory() {
  auto engine = KnotWright::open_with_defaults(std::nullopt);
  EXPECT_TRUE(engine.has_value());
  return std::move(*engine);
}

// Keys sort by byte value, so uppercase Z (0x5A) comes before lowercase a (0x61): Zeta gets number
// 0, age 1 and name 2. The null value keeps its key and takes a parameter like the others.
TEST(ConstructionTest, NodeStatementSortsPropertiesAndQuotesNames) {
  KnotWright engine = open_memory();
  PropertyValueMap props;
  props.emplace("name", ir::LiteralValue::Str{"ada"});
  props.emplace("age", ir::LiteralValue::Int{36});
  props.emplace("Zeta", ir::LiteralValue::Null{});
  auto statement = build_node_create(engine, "Person", props);
  ASSERT_TRUE(statement.has_value()) << statement.error();
  EXPECT_EQ(statement->text,
            "CREATE (node:`Person` {`Zeta`: $kw_add_node_0, `age`: $kw_add_node_1, "
            "`name`: $kw_add_node_2}) RETURN node");
  EXPECT_EQ(statement->params.at("kw_add_node_1"), ir::LiteralValue(ir::LiteralValue::Int{36}));
  auto bare = build_node_create(engine, "Person", {});
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->text, "CREATE (node:`Person`) RETURN node");
  EXPECT_TRUE(bare->params.empty());
}

TEST(ConstructionTest, NodeRefusals) {
  KnotWright engine = open_memory();
  struct Case {
    std::string label;
    // Empty means the statement is built without properties, so the label alone is at fault.
    std::string property;
    std::string message;
  };
  // A backtick in a name would end the quoting early in the statement text, so it is refused in
  // labels and property keys alike. The reserved names are valid identifiers and get a message of
  // their own.
  const Case cases[] = {
      {"Per`son", "", "invalid node label \"Per`son\""},
      {"1abc", "", "invalid node label \"1abc\""},
      {"", "", "invalid node label \"\""},
      {"Person", "a b", "invalid node property \"a b\""},
      {"Person", "x`y", "invalid node property \"x`y\""},
      {"Person", "node_uuid", "property \"node_uuid\" is a reserved node topology field"},
      {"Person", "node_id", "property \"node_id\" is a reserved node topology field"},
      {"Person", "type_id", "property \"type_id\" is a reserved node topology field"},
      {"Person", "type_ids", "property \"type_ids\" is a reserved node topology field"},
  };
  for (const Case& c : cases) {
    PropertyValueMap props;
    if (!c.property.empty()) props.emplace(c.property, ir::LiteralValue::Int{1});
    auto statement = build_node_create(engine, c.label, props);
    ASSERT_FALSE(statement.has_value()) << c.label << " " << c.property;
    EXPECT_EQ(statement.error().kind(), KwError::Kind::kValidation);
    EXPECT_EQ(statement.error().message(), c.message);
  }
}

TEST(ConstructionTest, UnicodeIdentifiersAreAccepted) {
  // Superscript two is numeric (No): it may follow the first character.
  for (const char* name : {"Person", "_x1", "Ärger", "Ünïcode", "名前", "x²", "_"}) {
    EXPECT_TRUE(validate_graph_identifier("label", name)) << name;
  }
  // The superscript two is refused as a first character, and the lone byte 0xFF is not valid
  // UTF-8.
  for (const char* name : {"", "9a", "1abc", "²x", "a-b", "a b", "a`b", "\xff"}) {
    EXPECT_FALSE(is_graph_identifier(name)) << name;
  }
  const auto refused = validate_graph_identifier("relationship type", "KNOWS-AT");
  ASSERT_FALSE(refused);
  // The word node is part of the fixed wording, so it appears for a relationship type too.
  EXPECT_EQ(refused.error().message(), "invalid node relationship type \"KNOWS-AT\"");
}

// The CREATE outcome of add_node, shaped by hand: every malformed part has its own message.
TEST(ConstructionTest, DecodeAddNodeResult) {
  const auto uuid_field = arrow::field("node_uuid", arrow::fixed_size_binary(16));
  // Builds the shape the decoder accepts: one struct column with the UUID as its child. The column
  // name is a parameter so that one case can get it wrong.
  auto node_batch = [&](std::shared_ptr<arrow::Array> uuids, std::string column = "node") {
    auto node = arrow::StructArray::Make({uuids}, {uuid_field}).ValueOrDie();
    return arrow::RecordBatch::Make(arrow::schema({arrow::field(column, node->type())}),
                                    node->length(), {node});
  };
  auto uuids_of = [](std::vector<std::optional<std::string>> values) {
    arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(16));
    for (const auto& v : values) {
      EXPECT_TRUE((v ? b.Append(*v) : b.AppendNull()).ok());
    }
    return b.Finish().ValueOrDie();
  };
  const std::string id(16, '\x07');
  // The created count is set apart from the rows in the batches, so the two can disagree.
  auto outcome = [](std::vector<std::shared_ptr<arrow::RecordBatch>> batches, uint64_t created,
                    bool summary = true) {
    QueryResult r;
    for (const auto& b : batches) r.row_count += b->num_rows();
    r.batches = std::move(batches);
    if (summary) {
      r.summary = WriteSummary{};
      r.summary->nodes_created = created;
    }
    return r;
  };
  struct Case {
    std::string name;
    QueryResult result;
    std::string error;  // empty: decodes
  };
  // A missing summary, a row count other than one and a created count other than one share one
  // message. The last two cases have the right counts and fail on the column name and on the null
  // UUID.
  const std::vector<Case> cases = {
      {"one node", outcome({node_batch(uuids_of({id}))}, 1), ""},
      {"no summary", outcome({node_batch(uuids_of({id}))}, 1, false),
       "add_node CREATE did not produce exactly one node"},
      {"two rows", outcome({node_batch(uuids_of({id, id}))}, 1),
       "add_node CREATE did not produce exactly one node"},
      {"two created", outcome({node_batch(uuids_of({id}))}, 2),
       "add_node CREATE did not produce exactly one node"},
      {"no batch", outcome({}, 1), "add_node CREATE did not produce exactly one node"},
      {"another column", outcome({node_batch(uuids_of({id}), "n")}, 1),
       "add_node CREATE returned malformed node data"},
      {"null UUID", outcome({node_batch(uuids_of({std::nullopt}))}, 1),
       "add_node CREATE returned malformed UUID data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_add_node_result(c.result);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << decoded.error().to_string();
      EXPECT_EQ(decoded->bytes()[0], 7);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().kind(), KwError::Kind::kExecution);
      EXPECT_EQ(decoded.error().message(), c.error);
    }
  }
}

TEST(ConstructionTest, EdgeEndpointsMustBelongToTheEngine) {
  KnotWright engine = open_memory();
  KnotWright other = open_memory();
  auto node = add_node(engine, "Person", {});
  ASSERT_TRUE(node.has_value()) << node.error();
  EXPECT_EQ(node->label, "Person");
  EXPECT_EQ(node->to_string(), "Person(uuid=" + node->uuid.to_string() + ")");

  // The UUID is that of a real node, so only the instance token can cause the refusal.
  NodeRef foreign{"Person", other.instance_token, node->uuid};
  auto refused = add_edge(engine, *node, "KNOWS", foreign, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "node handle belongs to another graph instance");

  // Right token, but a new random UUID that no node has: the handle passes the ownership check and
  // fails the lookup.
  NodeRef absent{"Person", engine.instance_token, Uuid::new_v4()};
  auto missing = add_edge(engine, *node, "KNOWS", absent, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "edge endpoint is not present in this graph");

  auto bad_type = add_edge(engine, *node, "KNOWS ME", *node, {});
  ASSERT_FALSE(bad_type.has_value());
  EXPECT_EQ(bad_type.error().message(), "invalid node relationship type \"KNOWS ME\"");

  // Property keys are checked before the endpoints, with the node wording.
  PropertyValueMap bad_key;
  bad_key.emplace("a b", ir::LiteralValue::Int{1});
  auto refused_key = add_edge(engine, *node, "KNOWS", absent, bad_key);
  ASSERT_FALSE(refused_key.has_value());
  EXPECT_EQ(refused_key.error().message(), "invalid node property \"a b\"");

  // The source is not in the graph and the target is foreign. The message is the one for an absent
  // node, so the source goes through both its checks before the target's token is looked at.
  auto source_missing = add_edge(engine, absent, "KNOWS", foreign, {});
  ASSERT_FALSE(source_missing.has_value());
  EXPECT_EQ(source_missing.error().message(), "edge endpoint is not present in this graph");
}

TEST(ConstructionTest, EdgeReservedProperties) {
  KnotWright engine = open_memory();
  auto node = add_node(engine, "Person", {});
  ASSERT_TRUE(node.has_value()) << node.error();
  for (const char* name : {"edge_uuid", "edge_id", "src_id", "dst_id", "src_uuid", "dst_uuid"}) {
    PropertyValueMap props;
    props.emplace(name, ir::LiteralValue::Int{1});
    // Both ends are the same valid node, so the key alone causes the refusal.
    auto edge = add_edge(engine, *node, "KNOWS", *node, props);
    ASSERT_FALSE(edge.has_value()) << name;
    EXPECT_EQ(edge.error().message(),
              "property \"" + std::string(name) + "\" is a reserved edge topology field");
  }
}

}  // namespace
}  // namespace kw::api::construction_test
