/*
 * Pins the exact text that debug_float, debug_quoted and debug_text return, from single floats and
 * strings up to whole plans. Most tests walk a local table whose rows pair an input with its
 * expected text, compare the two for full equality and print the expected text when a row fails.
 * The levels build on each other: float and quoting rules reappear inside literals, literals
 * inside expressions and operations, and those inside plans. A change to a low-level rule, such as
 * when an exponent is used, can therefore fail several tests at once. The tests share no state and
 * can run in any order.
 */
#include "ir/debug_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kw::ir::debug_text_test {
namespace {

using LV = LiteralValue;

TEST(DebugTextTest, Floats) {
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {
      {1.5, "1.5"},
      {123.0, "123.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.0001, "0.0001"},
      {1e-5, "1e-5"},
      {1.5e-5, "1.5e-5"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {-2e20, "-2e20"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  // Comparing texts instead of numbers lets NaN be an ordinary row, since NaN never equals itself,
  // and tells "-0.0" from "0.0", which are equal as doubles.
  for (const Case& c : cases) EXPECT_EQ(debug_float(c.value), c.text) << c.text;
}

TEST(DebugTextTest, QuotedTexts) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // The NUL row passes its length, 5, because a plain const char* would end at the NUL and leave
  // just "nul". Expected values in raw strings hold their backslashes literally, so R"("a\"b")" is
  // six characters long. In the ordinary literals a hex escape takes in every hex digit that
  // follows it, so the character after one must not be a digit or a letter from a to f.
  const std::vector<Case> cases = {
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("nul\0!", 5), R"("nul\0!")"},
      {"it's", R"("it's")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},  // printable
      {"e\xCC\x81", R"("e\u{301}")"},          // combining mark: Grapheme_Extend
      {"\xC2\xA0", R"("\u{a0}")"},              // no-break space: a separator
      {"\xE2\x80\x8B", R"("\u{200b}")"},        // zero-width space: a format character
      {"\x07", R"("\u{7}")"},                   // control
      {"\xF3\xA0\x80\x81", R"("\u{e0001}")"},  // tag: format character
      {"bad\xFF", R"("bad\x{ff}")"},            // not UTF-8
      {"", R"("")"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quoted(c.text), c.quoted) << c.quoted;
}

// A kind with one unnamed payload is written as Name(value), one with named fields as Name {
// field: value }, and Null as the bare word. The two ZonedDateTime rows differ just in the zone,
// to show an optional both as Some("UTC") and as None.
TEST(DebugTextTest, Literals) {
  struct Case {
    LV value;
    std::string text;
  };
  // Brace depth matters in the containers: for a List the outer pair builds the literal and the
  // inner pair its elements, while a Map needs a further pair around each key and value. A map is
  // printed as a list of pairs, not in the braces used for named fields.
  const std::vector<Case> cases = {
      {LV::Null{}, "Null"},
      {LV::Bool{true}, "Bool(true)"},
      {LV::Int{-3}, "Int(-3)"},
      {LV::Float{1.5}, "Float(1.5)"},
      {LV::Str{"a\"b"}, R"(Str("a\"b"))"},
      {LV::Uuid{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255}},
       "Uuid([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255])"},
      {LV::Duration{1, -2, 3, 4}, "Duration { months: 1, days: -2, seconds: 3, nanos: 4 }"},
      {LV::DateTime{7}, "DateTime(7)"},
      {LV::Date{8}, "Date(8)"},
      {LV::LocalDateTime{1, 2}, "LocalDateTime { days: 1, nanos: 2 }"},
      {LV::Time{9}, "Time(9)"},
      {LV::ZonedTime{9, -60}, "ZonedTime { nanos: 9, offset: -60 }"},
      {LV::ZonedDateTime{1, 2, 3, "UTC"},
       R"(ZonedDateTime { days: 1, nanos: 2, offset: 3, zone: Some("UTC") })"},
      {LV::ZonedDateTime{1, 2, 3, std::nullopt},
       "ZonedDateTime { days: 1, nanos: 2, offset: 3, zone: None }"},
      {LV::List{}, "List([])"},
      {LV::List{{LV::Int{1}, LV::List{{LV::Null{}}}}}, "List([Int(1), List([Null])])"},
      {LV::Map{{{"x", LV::Int{1}}}}, R"(Map([("x", Int(1))]))"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_text(c.value), c.text) << c.text;
  // Wrapping the map in an IrExpr selects the expression form of debug_text, which puts
  // Literal(...) around the text the literal has by itself.
  EXPECT_EQ(debug_text(IrExpr(IrExpr::Literal{LV::Map{{{"x", LV::Int{1}}}}})),
            R"(Literal(Map([("x", Int(1))])))");
}

// Operands are printed as ids and are not followed. No plan is passed in, so a row may name
// ExprId{3} although no such node exists. Operator and quantifier names appear without their k
// prefix, as in kStartsWith and StartsWith.
TEST(DebugTextTest, Expressions) {
  struct Case {
    IrExpr expr;
    std::string text;
  };
  // Ids within a row differ where two fields have the same type, so printing them in the wrong
  // order would show: Quantifier has list 0 and predicate 2. Case and ListComprehension each leave
  // one optional unset and set another, which covers None and Some side by side.
  const std::vector<Case> cases = {
      {IrExpr::VarRef{VarId{3}}, "VarRef(VarId(3))"},
      {IrExpr::PropertyAccess{ExprId{0}, PropId{4}},
       "PropertyAccess { base: ExprId(0), prop: PropId(4) }"},
      {IrExpr::BinaryOp{BinaryOperator::kStartsWith, ExprId{1}, ExprId{2}},
       "BinaryOp { op: StartsWith, left: ExprId(1), right: ExprId(2) }"},
      {IrExpr::UnaryOp{UnaryOperator::kIsNotNull, ExprId{1}},
       "UnaryOp { op: IsNotNull, expr: ExprId(1) }"},
      {IrExpr::FunctionCall{"_node_struct", {ExprId{0}}},
       R"(FunctionCall { name: "_node_struct", args: [ExprId(0)] })"},
      {IrExpr::Parameter{"p"}, R"(Parameter("p"))"},
      {IrExpr::Case{std::nullopt, {CaseArm{ExprId{1}, ExprId{2}}}, ExprId{3}},
       "Case { operand: None, arms: [CaseArm { when: ExprId(1), then: ExprId(2) }], "
       "else_expr: Some(ExprId(3)) }"},
      {IrExpr::ListLiteral{{ExprId{0}, ExprId{1}}}, "ListLiteral([ExprId(0), ExprId(1)])"},
      {IrExpr::MapLiteral{{{"a", ExprId{0}}}}, R"(MapLiteral([("a", ExprId(0))]))"},
      {IrExpr::Quantifier{QuantifierKind::kSingle, VarId{1}, ExprId{0}, ExprId{2}},
       "Quantifier { kind: Single, loop_var: VarId(1), list: ExprId(0), predicate: ExprId(2) }"},
      {IrExpr::ListComprehension{VarId{1}, ExprId{0}, std::nullopt, ExprId{2}},
       "ListComprehension { loop_var: VarId(1), list: ExprId(0), filter: None, "
       "projection: Some(ExprId(2)) }"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_text(c.expr), c.text) << c.text;
}

// The dialect is the one value supplied here; the rest are the defaults of a new plan. The dialect
// is a string and so is quoted, while the ontology mode is an enum and is written bare.
TEST(DebugTextTest, FreshPlan) {
  EXPECT_EQ(debug_text(GraphPlan("openCypher")),
            "GraphPlan { ir_version: IrVersion { major: 0, minor: 3, patch: 0 }, dialect: "
            "\"openCypher\", ontology_version: None, ontology_mode: Exploratory, "
            "feature_flags: [], ops: [], exprs: ExprArena { nodes: [] } }");
}

TEST(DebugTextTest, Operations) {
  struct Case {
    GraphOp op;
    std::string text;
  };
  // TypeId 2147483648 is 2^31, one more than a signed 32-bit integer can hold, so printing it
  // through such a type would not give this text. In the Merge row, property and map items are
  // wrapped as Property(...) and Map(...), but AddLabels stands alone. The unset last member of
  // SetMapItem leaves no trace in the text, unlike the unset percentile of AggExpr, which prints
  // None.
  const std::vector<Case> cases = {
      {GraphOp::Filter{ExprId{2}}, "Filter { predicate: ExprId(2) }"},
      {GraphOp::Expand{VarId{0}, VarId{1}, VarId{2}, TypeId{2147483648u}, Direction::kOut, 1, 1},
       "Expand { src: VarId(0), edge: VarId(1), dst: VarId(2), rel_ty: Some(TypeId(2147483648)), "
       "dir: Out, min_hops: 1, max_hops: Some(1) }"},
      {GraphOp::Aggregate{{ExprId{0}}, {"k"}, {std::nullopt},
                          {AggExpr{AggFunc::kCountDistinct, ExprId{1}, std::nullopt, "n",
                                   VarId{4}}}},
       R"(Aggregate { group_by: [ExprId(0)], group_aliases: [Some("k")], )"
       R"(group_vars: [None], aggs: [AggExpr { func: CountDistinct, arg: Some(ExprId(1)), )"
       R"(percentile: None, alias: "n", out_var: Some(VarId(4)) }] })"},
      {GraphOp::Merge{CreatePattern{{CreateNodeSpec{VarId{0}, {TypeId{5}}, std::nullopt, false}},
                                    {}},
                      {SetPropItem{VarId{0}, PropId{1}, "name", ExprId{0}}},
                      {SetMapItem{VarId{0}, ExprId{1}, true, std::nullopt},
                       MergeAction::AddLabels{VarId{0}, {TypeId{6}}}}},
       "Merge { pattern: CreatePattern { nodes: [CreateNodeSpec { var: VarId(0), labels: "
       "[TypeId(5)], properties: None, is_reference: false }], edges: [] }, on_create: "
       R"([Property(SetPropItem { target: VarId(0), prop: PropId(1), prop_name: "name", )"
       "value: ExprId(0) })], on_match: [Map(SetMapItem { target: VarId(0), map: ExprId(1), "
       "replace: true }), AddLabels { target: VarId(0), labels: [TypeId(6)] }] }"},
      {GraphOp::Call{ProcedureDefinition{"db.labels",
                                         {},
                                         {ProcedureField{"label", "Utf8", false}},
                                         {{LV::Str{"A"}}}},
                     {},
                     {ProcedureYield{"label", "label", VarId{0}}}},
       R"(Call { procedure: ProcedureDefinition { name: "db.labels", inputs: [], outputs: )"
       R"([ProcedureField { name: "label", type_name: "Utf8", nullable: false }], rows: )"
       R"([[Str("A")]] }, args: [], yields: [ProcedureYield { field: "label", alias: "label", )"
       "var: VarId(0) }] }"},
      {GraphOp::Delete{{VarId{0}, VarId{2}}, {}, true},
       "Delete { vars: [VarId(0), VarId(2)], exprs: [], detach: true }"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_text(c.op), c.text) << c.text;
}

// A nested plan is printed in full, with its own header and arena, wherever it occurs. The same
// child goes into an Optional and a Union, so one expected child text serves for both places.
TEST(DebugTextTest, NestedPlansAreWrittenInline) {
  GraphPlan child;
  child.push_op(GraphOp::NodeScan{VarId{0}, std::nullopt});
  GraphPlan plan;
  // Only the outer plan gets a version and the strict mode. The child text still expects None and
  // Exploratory, which shows that a nested header is printed from the child's own fields and not
  // taken from its parent.
  plan.ontology_version = OntologyVersion{"3:abc"};
  plan.ontology_mode = OntologyMode::kStrict;
  plan.push_expr(IrExpr::Literal{LV::Float{1e-5}});
  // The child is passed without a move because the Union on the next line needs it again.
  plan.push_op(GraphOp::Optional{Box<GraphPlan>(child)});
  plan.push_op(GraphOp::Union{true, {child}});
  const std::string child_text =
      "GraphPlan { ir_version: IrVersion { major: 0, minor: 3, patch: 0 }, dialect: "
      "\"openCypher\", ontology_version: None, ontology_mode: Exploratory, feature_flags: [], "
      "ops: [NodeScan { var: VarId(0), ty: None }], exprs: ExprArena { nodes: [] } }";
  EXPECT_EQ(debug_text(plan),
            "GraphPlan { ir_version: IrVersion { major: 0, minor: 3, patch: 0 }, dialect: "
            "\"openCypher\", ontology_version: Some(OntologyVersion(\"3:abc\")), ontology_mode: "
            "Strict, feature_flags: [], ops: [Optional { child: " +
                child_text + " }, Union { all: true, inputs: [" + child_text +
                "] }], exprs: ExprArena { nodes: [Literal(Float(1e-5))] } }");
}

}  // namespace
}  // namespace kw::ir::debug_text_test
