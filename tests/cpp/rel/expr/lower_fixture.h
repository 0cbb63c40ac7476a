/*
 * Support for the lowering tests: IR expressions are assembled in an arena, lowered against a
 * LowerContext and turned into text that a test can compare. IrBuilder hands out ids, so operands
 * have to be built before the expression that holds them, and its arena and names then go into the
 * context. lowered_text stops at the lowered expression, while evaluated_text also runs it through
 * evaluate_scalar. Both report a failure as text beginning with "error: ".
 */
#pragma once

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/expr_arena.h"
#include "rel/expr/lower_context.h"
#include "rel/expr/lower_expr.h"
#include "relational/plan_schema.h"

namespace kw::rel::testing {

// Builds IR expressions and lowers them against an optional input schema.
struct IrBuilder {
  ir::ExprArena arena;
  // Names are filed by variable id; var() fills this map, while unbound() leaves it as it is.
  VarNames vars;

  ir::ExprId push(ir::IrExpr e) { return arena.push(std::move(e)); }
  ir::ExprId lit(ir::LiteralValue v) { return push(ir::IrExpr::Literal{std::move(v)}); }
  ir::ExprId i(int64_t v) { return lit(ir::LiteralValue::Int{v}); }
  ir::ExprId f(double v) { return lit(ir::LiteralValue::Float{v}); }
  ir::ExprId s(std::string v) { return lit(ir::LiteralValue::Str{std::move(v)}); }
  ir::ExprId b(bool v) { return lit(ir::LiteralValue::Bool{v}); }
  ir::ExprId null() { return lit(ir::LiteralValue::Null{}); }
  // A variable with the given id and name.
  ir::ExprId var(uint32_t id, std::string name) {
    // A repeated id replaces the earlier name, so all references to one id share the last name
    // given.
    vars[ir::VarId{id}] = std::move(name);
    return push(ir::IrExpr::VarRef{ir::VarId{id}});
  }
  // Refers to a variable without recording a name, so the id stays nameless unless var() was also
  // given it.
  ir::ExprId unbound(uint32_t id) { return push(ir::IrExpr::VarRef{ir::VarId{id}}); }
  ir::ExprId bin(ir::BinaryOperator op, ir::ExprId l, ir::ExprId r) {
    return push(ir::IrExpr::BinaryOp{op, l, r});
  }
  ir::ExprId un(ir::UnaryOperator op, ir::ExprId e) { return push(ir::IrExpr::UnaryOp{op, e}); }
  ir::ExprId call(std::string name, std::vector<ir::ExprId> args) {
    return push(ir::IrExpr::FunctionCall{std::move(name), std::move(args)});
  }
  ir::ExprId list(std::vector<ir::ExprId> items) {
    return push(ir::IrExpr::ListLiteral{std::move(items)});
  }
  ir::ExprId map(std::vector<std::pair<std::string, ir::ExprId>> entries) {
    return push(ir::IrExpr::MapLiteral{std::move(entries)});
  }
  ir::ExprId prop(ir::ExprId base, uint32_t prop) {
    return push(ir::IrExpr::PropertyAccess{base, ir::PropId{prop}});
  }
  ir::ExprId param(std::string name) { return push(ir::IrExpr::Parameter{std::move(name)}); }
};

inline relational::SchemaPtr schema(
    std::vector<std::tuple<std::optional<std::string>, std::string,
                           std::shared_ptr<arrow::DataType>>> fields) {
  std::vector<relational::QualifiedField> out;
  for (auto& [q, n, t] : fields) out.push_back({q, arrow::field(n, t)});
  auto s = relational::PlanSchema::make(std::move(out));
  EXPECT_TRUE(s.has_value());
  return *s;
}

// The display form of the lowered expression, or "error: <display text>".
inline std::string lowered_text(const LowerContext& ctx, ir::ExprId id) {
  auto e = lower_expr(ctx, id);
  if (!e) return "error: " + e.error().to_string();
  return e->to_string();
}

}  // namespace kw::rel::testing

#include "relational/logical_plan.h"
#include "relational/session.h"

namespace kw::rel::testing {

// Evaluates a lowered expression over one empty row; the value of that row as an engine
// scalar, or the failure text.
inline std::expected<std::shared_ptr<arrow::Scalar>, std::string> evaluate_scalar(
    const relational::Expr& e) {
  // The plan starts from a single empty row, so the expression has no input columns to read. The
  // result is fetched by position, not by its alias.
  auto plan = relational::LogicalPlanBuilder::empty(true).project({e.alias("v")}).build();
  if (!plan) return std::unexpected(plan.error().to_string());
  relational::SessionContext session;
  auto batches = session.collect(*plan);
  if (!batches) return std::unexpected(batches.error().to_string());
  for (const auto& batch : *batches) {
    // Batches without rows are passed over, so the value is row 0 of the first batch that has one.
    if (batch->num_rows() == 0) continue;
    auto s = batch->column(0)->GetScalar(0);
    if (!s.ok()) return std::unexpected(s.status().ToString());
    return *s;
  }
  return std::unexpected(std::string("no row"));
}

// Lowers and evaluates; the value's engine rendering, "null", or "error: …".
inline std::string evaluated_text(const LowerContext& ctx, ir::ExprId id) {
  auto e = lower_expr(ctx, id);
  if (!e) return "error: " + e.error().to_string();
  auto v = evaluate_scalar(*e);
  if (!v) return "error: " + v.error();
  // An invalid scalar is a typed null; testing is_valid first gives the same text for nulls of
  // every type.
  return (*v)->is_valid ? (*v)->ToString() : "null";
}

}  // namespace kw::rel::testing
