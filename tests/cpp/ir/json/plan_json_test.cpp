/*
 * Checks the JSON form of literals, operations and whole plans. Two helpers run one serializer
 * each into a writer and strip the layout, so the table tests can compare complete texts. The plan
 * tests call graph_plan_json instead, and use its indented output where layout matters and a
 * flattened copy where only content does. Together they fix member order, which unset members
 * become null and which are left out, and how ids and special floats are written.
 */
#include "ir/json/plan_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ir/json/json_test_util.h"

namespace kw::ir::json::plan_json_test {
namespace {

using testing::without_layout;

// The serializer returns nothing useful here; its output collects in the writer. Each call makes
// its own writer, so no text carries over from one table row to the next.
std::string literal_json(const LiteralValue& value) {
  PrettyJsonWriter w;
  serialize_literal_value_json(value, w);
  return without_layout(w.str());
}

// No plan is passed along, so the ids in an operation come out as bare numbers and need not refer
// to existing nodes.
std::string op_json(const GraphOp& op) {
  PrettyJsonWriter w;
  serialize_graph_op_json(op, w);
  return without_layout(w.str());
}

// The comparison covers every character: two spaces per level, empty arrays closed on the same
// line and no newline after the last brace. The mode is the one field changed from its default,
// and it is written in lower case.
TEST(PlanJsonTest, HeaderOfAnEmptyPlan) {
  GraphPlan plan;
  plan.ontology_mode = OntologyMode::kAdvisory;
  EXPECT_EQ(graph_plan_json(plan),
            "{\n"
            "  \"ir_version\": {\n"
            "    \"major\": 0,\n"
            "    \"minor\": 3,\n"
            "    \"patch\": 0\n"
            "  },\n"
            "  \"dialect\": \"openCypher\",\n"
            "  \"ontology_version\": null,\n"
            "  \"ontology_mode\": \"advisory\",\n"
            "  \"feature_flags\": [],\n"
            "  \"ops\": [],\n"
            "  \"exprs\": {\n"
            "    \"nodes\": []\n"
            "  }\n"
            "}");
  // Once set, the version changes from null to a plain string, not an object. The search text
  // keeps the space after the colon because this output still has its layout.
  plan.ontology_version = OntologyVersion{"1.2.0:abc"};
  EXPECT_NE(graph_plan_json(plan).find("\"ontology_version\": \"1.2.0:abc\""), std::string::npos);
}

// JSON has no number for NaN or the infinities, so these floats become a "$float" object holding a
// name, in place of the usual type and value. The same form applies inside a list, as the row with
// Int 1 and NaN shows.
TEST(PlanJsonTest, LiteralForms) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    LiteralValue value;
    std::string expected;
  };
  // The smallest int64 has no positive counterpart, so a writer that negated it before printing
  // digits would overflow. Maps are arrays of [key, value] pairs and keep their given order, here
  // b before a; a JSON object would not promise that order to its readers. An unset zone stays as
  // null, so ZonedDateTime has four elements either way.
  const std::vector<Case> cases = {
      {LiteralValue::Null{}, R"({"type":"Null"})"},
      {LiteralValue::Float{kNan}, R"({"$float":"NaN"})"},
      {LiteralValue::Float{kInf}, R"({"$float":"+Infinity"})"},
      {LiteralValue::Float{-kInf}, R"({"$float":"-Infinity"})"},
      {LiteralValue::Float{-0.0}, R"({"type":"Float","value":-0.0})"},
      {LiteralValue::Int{std::numeric_limits<int64_t>::min()},
       R"({"type":"Int","value":-9223372036854775808})"},
      {LiteralValue::List{{LiteralValue::Int{1}, LiteralValue::Float{kNan}}},
       R"({"type":"List","value":[{"type":"Int","value":1},{"$float":"NaN"}]})"},
      {LiteralValue::Map{}, R"({"type":"Map","value":[]})"},
      {LiteralValue::Map{{{"b", LiteralValue::Bool{true}}, {"a", LiteralValue::Str{"x"}}}},
       R"({"type":"Map","value":[["b",{"type":"Bool","value":true}],["a",{"type":"Str","value":"x"}]]})"},
      {LiteralValue::ZonedDateTime{1, 2, 3600, std::nullopt},
       R"({"type":"ZonedDateTime","value":[1,2,3600,null]})"},
      {LiteralValue::ZonedDateTime{1, 2, 3600, "Europe/Paris"},
       R"({"type":"ZonedDateTime","value":[1,2,3600,"Europe/Paris"]})"},
      {LiteralValue::Duration{1, 2, 3, 4}, R"({"type":"Duration","value":[1,2,3,4]})"},
      {LiteralValue::Uuid{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
       R"({"type":"Uuid","value":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(literal_json(c.value), c.expected);
}

TEST(PlanJsonTest, ExpressionNodesByPosition) {
  GraphPlan plan;
  // The first two pushes return ids 0 and 1, and the nodes below refer to them: the Case arm has
  // var as its condition and five as its result, which gives "when":1,"then":0.
  const ExprId five = plan.push_expr(IrExpr::Literal{LiteralValue::Int{5}});
  const ExprId var = plan.push_expr(IrExpr::VarRef{VarId{3}});
  plan.push_expr(IrExpr::Case{std::nullopt, {CaseArm{var, five}}, std::nullopt});
  plan.push_expr(IrExpr::FunctionCall{"rand", {}});
  plan.push_expr(IrExpr::MapLiteral{{{"z", five}, {"a", var}}});
  // The nested indentation is checked on this text, and the flattened copy made afterwards serves
  // the remaining searches.
  const std::string text = graph_plan_json(plan);
  // The first node sits at the arena's indentation, its literal two levels deeper.
  EXPECT_NE(text.find("    \"nodes\": [\n"
                      "      {\n"
                      "        \"Literal\": {\n"
                      "          \"type\": \"Int\",\n"
                      "          \"value\": 5\n"
                      "        }\n"
                      "      },\n"),
            std::string::npos)
      << text;
  const std::string flat = without_layout(text);
  EXPECT_NE(flat.find(R"({"VarRef":3})"), std::string::npos);
  EXPECT_NE(flat.find(R"({"Case":{"operand":null,"arms":[{"when":1,"then":0}],"else_expr":null}})"),
            std::string::npos);
  EXPECT_NE(flat.find(R"({"FunctionCall":{"name":"rand","args":[]}})"), std::string::npos);
  // Entries appear as they were inserted, z before a, with the ids 0 and 1 as bare numbers.
  EXPECT_NE(flat.find(R"({"MapLiteral":[["z",0],["a",1]]})"), std::string::npos);
}

// Each row compares the complete text of one operation, so an extra, missing or reordered member
// fails it.
TEST(PlanJsonTest, OperationMembers) {
  struct Case {
    GraphOp op;
    std::string expected;
  };
  // Unset or empty members follow different rules by operation. With leaves out "distinct" when it
  // is false, while Project writes it. Aggregate drops empty group_aliases and group_vars but
  // keeps an empty group_by. Delete drops empty exprs but keeps vars, and Merge drops an empty
  // on_create. In AggExpr an unset arg is null, whereas an unset percentile or out_var disappears.
  // Changing one of these rules changes the JSON for plans that don't use the member at all.
  const std::vector<Case> cases = {
      {GraphOp::NodeScan{VarId{0}, std::nullopt}, R"({"NodeScan":{"var":0,"ty":null}})"},
      {GraphOp::Expand{VarId{0}, VarId{1}, VarId{2}, TypeId{4}, Direction::kIn, 1, std::nullopt},
       R"({"Expand":{"src":0,"edge":1,"dst":2,"rel_ty":4,"dir":"In","min_hops":1,"max_hops":null}})"},
      {GraphOp::Project{{ProjectItem{ExprId{0}, std::nullopt, std::nullopt}}, false},
       R"({"Project":{"items":[{"expr":0,"alias":null,"out_var":null}],"distinct":false}})"},
      {GraphOp::With{{}, false, std::nullopt}, R"({"With":{"items":[],"where_predicate":null}})"},
      {GraphOp::With{{}, true, ExprId{2}},
       R"({"With":{"items":[],"distinct":true,"where_predicate":2}})"},
      {GraphOp::Aggregate{{}, {}, {}, {AggExpr{AggFunc::kCount, std::nullopt, std::nullopt, "c",
                                               std::nullopt}}},
       R"({"Aggregate":{"group_by":[],"aggs":[{"func":"Count","arg":null,"alias":"c"}]}})"},
      {GraphOp::Aggregate{{ExprId{0}}, {std::nullopt}, {VarId{1}}, {}},
       R"({"Aggregate":{"group_by":[0],"group_aliases":[null],"group_vars":[1],"aggs":[]}})"},
      {GraphOp::Sort{{SortKey{ExprId{1}, SortOrder::kDesc, true}}},
       R"({"Sort":{"keys":[{"expr":1,"order":"Desc","nulls_first":true}]}})"},
      {GraphOp::Delete{{}, {}, true}, R"({"Delete":{"vars":[],"detach":true}})"},
      {GraphOp::Set{{SetPropItem{VarId{0}, PropId{1}, "n\"ame", ExprId{2}}}, {}, {}},
       R"({"Set":{"items":[{"target":0,"prop":1,"prop_name":"n\"ame","value":2}]}})"},
      {GraphOp::Remove{{}, {LabelItem{VarId{0}, {TypeId{1}}}}},
       R"({"Remove":{"items":[],"label_items":[{"target":0,"labels":[1]}]}})"},
      {GraphOp::Create{CreatePattern{{CreateNodeSpec{VarId{0}, {}, std::nullopt, false}}, {}}},
       R"({"Create":{"pattern":{"nodes":[{"var":0,"labels":[],"properties":null,"is_reference":false}],"edges":[]}}})"},
      {GraphOp::Merge{CreatePattern{},
                      {},
                      {MergeAction{MergeAction::AddLabels{VarId{0}, {TypeId{2}}}}}},
       R"({"Merge":{"pattern":{"nodes":[],"edges":[]},"on_match":[{"AddLabels":{"target":0,"labels":[2]}}]}})"},
      {GraphOp::Call{ProcedureDefinition{"db.labels", {}, {ProcedureField{"label", "STRING", false}},
                                         {{}, {LiteralValue::Str{"A"}}}},
                     {},
                     {ProcedureYield{"label", "l", VarId{0}}}},
       R"({"Call":{"procedure":{"name":"db.labels","inputs":[],"outputs":[{"name":"label","type_name":"STRING","nullable":false}],"rows":[[],[{"type":"Str","value":"A"}]]},"args":[],"yields":[{"field":"label","alias":"l","var":0}]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(op_json(c.op), c.expected);
}

// A child plan is written with its complete header and its own arena, even where these equal the
// parent's defaults.
TEST(PlanJsonTest, NestedPlansAreWrittenWhole) {
  GraphPlan child;
  child.push_op(GraphOp::Limit{3});
  GraphPlan plan;
  plan.push_op(GraphOp::Optional{Box<GraphPlan>(child)});
  const std::string flat = without_layout(graph_plan_json(plan));
  // The fragment runs from the parent's "ops" to the bracket that closes that array, so it also
  // shows that the Optional is the only operation there. The four closing braces before the
  // bracket end, in turn, the arena, the child, the Optional's members and the operation object.
  EXPECT_NE(flat.find(R"("ops":[{"Optional":{"child":{"ir_version":{"major":0,"minor":3,"patch":0},"dialect":"openCypher","ontology_version":null,"ontology_mode":"exploratory","feature_flags":[],"ops":[{"Limit":{"count":3}}],"exprs":{"nodes":[]}}}}])"),
            std::string::npos)
      << flat;
}

}  // namespace
}  // namespace kw::ir::json::plan_json_test
