/*
 * Checks the plan data model: header defaults, expression numbering, copying, the search for
 * aggregates and literal equality. Plans are built with push_expr, which returns the id of the new
 * node, and push_op, then inspected through their members or compared whole with ==. Operations
 * hold nested plans either in a Box or in a list, and both copying and the aggregate search are
 * tested for both.
 */
#include "ir/graph_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kw::ir::graph_plan_test {
namespace {

using LV = LiteralValue;

TEST(GraphPlanTest, FreshPlanHeader) {
  const GraphPlan plan("openCypher");
  EXPECT_EQ(plan.ir_version, (IrVersion{0, 3, 0}));
  EXPECT_EQ(plan.ir_version.to_string(), "0.3.0");
  EXPECT_EQ(plan.dialect, "openCypher");
  EXPECT_FALSE(plan.ontology_version.has_value());
  EXPECT_EQ(plan.ontology_mode, OntologyMode::kExploratory);
  EXPECT_TRUE(plan.feature_flags.empty());
  EXPECT_TRUE(plan.ops.empty());
  EXPECT_TRUE(plan.exprs.empty());
  // A plan built without arguments equals one built with "openCypher", so that is the default
  // dialect.
  EXPECT_EQ(GraphPlan(), plan);
  EXPECT_EQ((IrVersion{1, 20, 300}).to_string(), "1.20.300");
}

// Ids count from 0 in every plan, so ExprId{0} is a VarRef in the outer plan and a Parameter in
// the child. An id therefore has meaning only together with the plan that issued it.
TEST(GraphPlanTest, NestedPlansNumberTheirOwnExpressions) {
  GraphPlan outer;
  EXPECT_EQ(outer.push_expr(IrExpr::VarRef{VarId{0}}), ExprId{0});
  EXPECT_EQ(outer.push_expr(IrExpr::Literal{LV::Int{1}}), ExprId{1});
  GraphPlan child;
  EXPECT_EQ(child.push_expr(IrExpr::Parameter{"p"}), ExprId{0});
  child.push_op(GraphOp::Filter{ExprId{0}});
  // The child is moved into the operation, so from here on it is read through exists->child.
  outer.push_op(GraphOp::Exists{Box<GraphPlan>(std::move(child)), true});
  const auto* exists = outer.ops[0].get_if<GraphOp::Exists>();
  ASSERT_NE(exists, nullptr);
  EXPECT_EQ(exists->child->exprs.size(), 1u);
  EXPECT_EQ(outer.exprs.size(), 2u);
  EXPECT_EQ(outer.exprs[ExprId{1}], IrExpr(IrExpr::Literal{LV::Int{1}}));
}

TEST(GraphPlanTest, CopiesAreDeep) {
  GraphPlan child;
  child.push_op(GraphOp::NodeScan{VarId{0}, std::nullopt});
  GraphPlan plan;
  plan.push_op(GraphOp::Optional{Box<GraphPlan>(child)});
  plan.push_op(GraphOp::Union{true, {child, child}});

  GraphPlan copy = plan;
  EXPECT_EQ(copy, plan);
  // One change goes through the Box and the next through the Union's list. If either were shared
  // with the original, the op counts checked below would be 2 instead of 1.
  std::get<GraphOp::Optional>(copy.ops[0].value).child->push_op(GraphOp::Limit{1});
  std::get<GraphOp::Union>(copy.ops[1].value).inputs[1].push_op(GraphOp::Skip{2});
  EXPECT_NE(copy, plan);
  EXPECT_EQ(std::get<GraphOp::Optional>(plan.ops[0].value).child->ops.size(), 1u);
  EXPECT_EQ(std::get<GraphOp::Union>(plan.ops[1].value).inputs[1].ops.size(), 1u);
}

TEST(GraphPlanTest, AggregateFoundAtAnyDepth) {
  GraphPlan aggregating;
  aggregating.push_op(GraphOp::Aggregate{});
  GraphPlan plain;
  plain.push_op(GraphOp::Filter{ExprId{0}});

  struct Case {
    std::string label;
    GraphOp op;
    bool expected;
  };
  // The first union row puts the aggregating plan second, so a search that stopped after the first
  // input would miss it. The plain rows show that nesting alone does not count as an aggregate.
  const std::vector<Case> cases = {
      {"own", GraphOp::Aggregate{}, true},
      {"optional", GraphOp::Optional{Box<GraphPlan>(aggregating)}, true},
      {"exists", GraphOp::Exists{Box<GraphPlan>(aggregating), false}, true},
      {"comprehension", GraphOp::PatternComprehension{Box<GraphPlan>(aggregating), VarId{1}},
       true},
      {"list comprehension",
       GraphOp::ListElementPatternComprehension{ExprId{0}, VarId{1}, Box<GraphPlan>(aggregating),
                                                VarId{2}, std::nullopt, std::nullopt, VarId{3}},
       true},
      {"union", GraphOp::Union{false, {plain, aggregating}}, true},
      {"plain child", GraphOp::Optional{Box<GraphPlan>(plain)}, false},
      {"plain union", GraphOp::Union{false, {plain, plain}}, false},
  };
  for (const Case& c : cases) {
    GraphPlan plan;
    plan.push_op(c.op);
    EXPECT_EQ(plan_has_aggregate(plan), c.expected) << c.label;
  }
}

// The kind must match as well as the payload: Int 1 differs from Float 1.0, and Date 5 from
// DateTime 5. Floats compare as numbers, so 0.0 equals -0.0. Lists and maps compare in order, so a
// map with entries a, b differs from one with b, a.
TEST(LiteralValueTest, EqualityIsVariantAndPayload) {
  struct Case {
    LV a;
    LV b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {LV::Int{1}, LV::Float{1.0}, false},
      {LV::Float{0.0}, LV::Float{-0.0}, true},
      {LV::Duration{1, 2, 3, 4}, LV::Duration{1, 2, 3, 4}, true},
      {LV::Duration{1, 2, 3, 4}, LV::Duration{1, 2, 3, 5}, false},
      {LV::ZonedDateTime{1, 2, 3, std::nullopt}, LV::ZonedDateTime{1, 2, 3, "UTC"}, false},
      {LV::Null{}, LV::Null{}, true},
      {LV::Str{"a"}, LV::Str{"A"}, false},
      {LV::List{{LV::Int{1}, LV::Null{}}}, LV::List{{LV::Int{1}, LV::Null{}}}, true},
      {LV::List{{LV::Int{1}, LV::Null{}}}, LV::List{{LV::Null{}, LV::Int{1}}}, false},
      {LV::Map{{{"a", LV::Int{1}}, {"b", LV::Int{2}}}},
       LV::Map{{{"b", LV::Int{2}}, {"a", LV::Int{1}}}}, false},
      {LV::Date{5}, LV::DateTime{5}, false},
  };
  // The index, counted from 0, identifies a failing row; 4 is the ZonedDateTime pair.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].a == cases[i].b, cases[i].equal) << i;
  }
}

}  // namespace
}  // namespace kw::ir::graph_plan_test
