#include "rel/expr/lower_expr.h"

#include <arrow/api.h>
#include <pthread.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>

#include "runtime/side_thread.h"

#include <system_error>
#include "rel/expr/expr_lowerers.h"
#include "rel/expr/operand_probes.h"
#include "rel/expr/per_call_functions.h"
#include "rel/expr/value_shapes.h"
#include "rel/functions/cypher_functions.h"
#include "rel/temporal/temporal_components.h"
#include "rel/temporal/temporal_struct_arrays.h"
#include "rel/values/het_value.h"
#include "rel/values/value_kind.h"
#include "relational/functions/function.h"

namespace kw::rel {

using relational::Expr;

Expr column_from_name(std::string_view name) {
  return relational::col(relational::Column::from_qualified_name(name));
}

Expr qualified_column(std::string relation, std::string name) {
  return relational::col(relational::Column(std::move(relation), std::move(name)));
}

Expr case_when_else(Expr condition, Expr value) {
  return relational::case_when(std::nullopt, {{std::move(condition), std::move(value)}},
                               relational::lit(std::make_shared<arrow::NullScalar>()));
}

LowerResult<Expr> call_registered(std::string_view name, std::vector<Expr> args) {
  auto func = cypher_scalar_function(name);
  if (!func) func = relational::builtin_scalar(name);
  if (!func) {
    return lower_fail(LowerError::unsupported(std::string(name) + " is not available"));
  }
  return relational::call(std::move(func), std::move(args));
}

LowerResult<Expr> call_builtin_fn(std::string_view name, std::vector<Expr> args) {
  auto call = relational::call_builtin(name, std::move(args));
  if (!call) return lower_fail(LowerError::from_engine(call.error()));
  return std::move(*call);
}

namespace {

// The single field the schema resolves a bare name to: the only field of that name, or the
// only unqualified one among several.
std::optional<size_t> single_field(const relational::PlanSchema& schema, std::string_view name) {
  std::optional<size_t> any;
  std::optional<size_t> unqualified;
  size_t count = 0;
  size_t unqualified_count = 0;
  for (size_t i = 0; i < schema.size(); ++i) {
    if (schema.field_name(i) != name) continue;
    ++count;
    any = i;
    if (!schema.at(i).qualifier) {
      ++unqualified_count;
      unqualified = i;
    }
  }
  if (count == 1) return any;
  if (unqualified_count == 1) return unqualified;
  return std::nullopt;
}

// An entity or path taken apart from a list element, put back together from its columns in
// their order: the value it had in the list, null where the element was null.
std::optional<LowerResult<Expr>> entity_value_of(const relational::PlanSchema& schema,
                                                 const std::string& alias) {
  std::vector<Expr> args;
  std::optional<Expr> identity;
  for (size_t i = 0; i < schema.size(); ++i) {
    const auto& q = schema.at(i).qualifier;
    if (!q || *q != alias) continue;
    const std::string field(schema.field_name(i));
    Expr column = relational::col(schema.column(i));
    if (!identity && (field == "node_uuid" || field == "edge_uuid" || field == "nodes")) {
      identity = column;
    }
    args.push_back(relational::lit_str(field));
    args.push_back(std::move(column));
  }
  if (!identity) return std::nullopt;
  auto value = call_builtin_fn("named_struct", std::move(args));
  if (!value) return lower_fail(value.error());
  return case_when_else(relational::is_not_null(std::move(*identity)), std::move(*value));
}

// A path a list element held, taken apart into its node and relationship lists.
bool is_unwound_path(const LowerContext& ctx, ir::VarId var, const std::string& alias) {
  if (!ctx.input_schema || !ctx.entity_values.contains(var)) return false;
  const auto& schema = *ctx.input_schema;
  return schema.index_of(alias, "nodes") && schema.index_of(alias, "relationships") &&
         !schema.index_of(alias, "node_uuid") && !schema.index_of(alias, "edge_uuid");
}

LowerResult<Expr> lower_var_ref(const LowerContext& ctx, ir::VarId var) {
  const std::string* name = ctx.var_name(var);
  if (name == nullptr) return lower_fail(LowerError::unbound_variable(var));
  if (ctx.input_schema) {
    if (single_field(*ctx.input_schema, *name)) {
      return relational::col(relational::Column(std::nullopt, *name));
    }
    if (ctx.entity_values.contains(var)) {
      if (auto value = entity_value_of(*ctx.input_schema, *name)) return std::move(*value);
    }
    if (ctx.input_schema->index_of(*name, "node_uuid")) {
      return column_from_name(*name + ".node_uuid");
    }
    if (ctx.input_schema->index_of(*name, "edge_uuid")) {
      return column_from_name(*name + ".edge_uuid");
    }
  }
  return column_from_name(*name);
}

std::string prop_text(const LowerContext& ctx, ir::PropId prop) {
  const std::string* name = ctx.prop_name(prop);
  return name != nullptr ? *name : "prop_" + std::to_string(prop.value);
}

// A component read of a temporal value, or a field of a plain map, from a value of `type`.
std::optional<LowerResult<Expr>> lower_value_component(const Expr& value,
                                                       const arrow::DataType& type,
                                                       const std::string& p) {
  const Expr key = relational::lit_str(p);
  if (is_date_field_name(p) && is_date_struct_type(type)) {
    return call_registered("cypher_date_component", {value, key});
  }
  if (is_duration_struct_type(type) && duration_component(Duration{}, p)) {
    return call_registered("cypher_duration_component", {value, key});
  }
  if (is_temporal_component_access(type, p)) {
    if (p == "offset" || p == "timezone") {
      return call_registered("cypher_temporal_zone_str", {value, key});
    }
    return call_registered("cypher_temporal_component", {value, key});
  }
  if (is_plain_map_struct(type)) return call_builtin_fn("get_field", {value, key});
  return std::nullopt;
}

// Component reads of a temporal or map value held by a projected column.
std::optional<LowerResult<Expr>> lower_value_column_property(const LowerContext& ctx,
                                                             const std::string& v,
                                                             const std::string& p) {
  if (!ctx.input_schema) return std::nullopt;
  const auto index = single_field(*ctx.input_schema, v);
  if (!index) return std::nullopt;
  const auto& type = *ctx.input_schema->field(*index)->type();
  auto component = lower_value_component(column_from_name(v), type, p);
  // A temporal value has no other component, as none among values of mixed kinds has.
  if (!component && is_temporal_struct_type(type)) {
    return relational::lit(std::make_shared<arrow::NullScalar>());
  }
  return component;
}

LowerResult<Expr> lower_property_access(const LowerContext& ctx, ir::ExprId base,
                                        ir::PropId prop) {
  if (const auto* ref = ctx.arena[base].get_if<ir::IrExpr::VarRef>()) {
    const std::string* v = ctx.var_name(ref->var);
    if (v != nullptr && is_unwound_path(ctx, ref->var, *v)) {
      return lower_fail(LowerError::semantic("property access is not valid on a path value"));
    }
  }
  if (const std::string* name = ctx.prop_name(prop)) {
    auto handled = lower_static_property_access(ctx, base, *name);
    if (handled) return std::move(*handled);
  }
  const auto* ref = ctx.arena[base].get_if<ir::IrExpr::VarRef>();
  // An element of a constant list of nulls is null, whatever type its column shows.
  if (ref != nullptr && ctx.null_values.values.contains(ref->var)) {
    return relational::lit(std::make_shared<arrow::NullScalar>());
  }
  const std::string p = prop_text(ctx, prop);
  if (ctx.strict_shapes && ref != nullptr) {
    const auto shape = ctx.node_shapes.find(ref->var);
    if (shape != ctx.node_shapes.end() && !is_topology_node_field(p) &&
        std::ranges::find(shape->second, p) == shape->second.end()) {
      return relational::lit(std::make_shared<arrow::NullScalar>());
    }
  }
  const std::string* v = ref != nullptr ? ctx.var_name(ref->var) : nullptr;
  if (v != nullptr && ctx.prop_name(prop) != nullptr) {
    if (auto handled = lower_value_column_property(ctx, *v, p)) return std::move(*handled);
  }
  Expr e;
  if (ref != nullptr) {
    if (v == nullptr) return lower_fail(LowerError::unbound_variable(ref->var));
    e = column_from_name(*v);
  } else {
    KW_ASSIGN_OR_RETURN(e, lower_expr(ctx, base));
  }
  const auto type = (e.is<relational::Literal>() || ctx.input_schema) ? lowered_expr_type(ctx, e)
                                                                       : nullptr;
  // A temporal value computed by the expression itself (date().year, time(t).offset).
  if (ref == nullptr && type && (type->id() == arrow::Type::TIME64 || is_date_struct_type(*type) ||
                                 is_duration_struct_type(*type) ||
                                 is_temporal_component_access(*type, p))) {
    if (auto handled = lower_value_component(e, *type, p)) return std::move(*handled);
  }
  // A path held by a value (passed on by WITH, or chosen by coalesce) has no properties either.
  if (type && is_path_type(*type)) {
    return lower_fail(LowerError::semantic("property access is not valid on a path value"));
  }
  if (type && type->id() != arrow::Type::NA && type->id() != arrow::Type::STRUCT) {
    // An element taken from a list or map is typed by its container, yet the element a row
    // takes may be null, which has no property to refuse: the rows decide, so that a list
    // written out and the same list passed answer alike.
    const auto* call = ctx.arena[base].get_if<ir::IrExpr::FunctionCall>();
    if (call != nullptr && call->name == "_subscript") return call_static_value_access(e, p);
    return lower_fail(LowerError::invalid_argument_type("property access `" + p +
                                                        "` requires a map or graph element"));
  }
  if (const auto* column = e.as<relational::Column>()) {
    if (!ctx.is_struct_variable(column->name)) {
      return qualified_column(column->name, p);
    }
  }
  // A temporal value's layout fields are how it is carried, never a component it answers.
  // A key the map does not hold reads as null.
  if (type && (is_temporal_struct_type(*type) ||
               (is_plain_map_struct(*type) && !has_field(*type, p)))) {
    return relational::lit(std::make_shared<arrow::NullScalar>());
  }
  return call_builtin_fn("get_field", {e, relational::lit_str(p)});
}

// `-1.5` is written as a negation of its literal; folded, it is the constant it reads as, so a
// list of such items is a constant list as when each item is written plainly (or lifted). An
// integer that has no negation (the least one) is left to the operator, which refuses it.
std::shared_ptr<arrow::Scalar> negated_literal(const Expr& operand) {
  const auto* literal = operand.unalias().as<relational::Literal>();
  if (literal == nullptr || !literal->value->is_valid) return nullptr;
  const auto& value = *literal->value;
  if (value.type->id() == arrow::Type::DOUBLE) {
    const double v = static_cast<const arrow::DoubleScalar&>(value).value;
    return std::make_shared<arrow::DoubleScalar>(-v);
  }
  if (value.type->id() == arrow::Type::INT64) {
    const int64_t v = static_cast<const arrow::Int64Scalar&>(value).value;
    if (v == std::numeric_limits<int64_t>::min()) return nullptr;
    return std::make_shared<arrow::Int64Scalar>(-v);
  }
  return nullptr;
}

LowerResult<Expr> lower_unary(const LowerContext& ctx, const ir::IrExpr::UnaryOp& op) {
  KW_ASSIGN_OR_RETURN(Expr operand, lower_expr(ctx, op.expr));
  switch (op.op) {
    case ir::UnaryOperator::kNot:
      if (is_known_non_boolean(ctx, operand)) {
        return lower_fail(LowerError::invalid_argument_type("NOT requires a boolean operand"));
      }
      return relational::not_(std::move(operand));
    case ir::UnaryOperator::kNeg:
      if (auto folded = negated_literal(operand)) return relational::lit(std::move(folded));
      if (is_known_non_numeric(ctx, operand)) {
        return lower_fail(
            LowerError::invalid_argument_type("unary minus requires a numeric operand"));
      }
      if (const auto t = lowered_expr_type(ctx, operand); t && is_het_value_type(*t)) {
        return call_registered("cypher_negate", {std::move(operand)});
      }
      return relational::negative(std::move(operand));
    case ir::UnaryOperator::kIsNull:
      return relational::is_null(std::move(operand));
    case ir::UnaryOperator::kIsNotNull:
      return relational::is_not_null(std::move(operand));
  }
  return lower_fail(LowerError::unsupported("unary operator"));
}

LowerResult<Expr> lower_map_literal(const LowerContext& ctx, const ir::IrExpr::MapLiteral& map) {
  if (map.entries.empty()) {
    return relational::lit(
        std::make_shared<arrow::StructScalar>(arrow::ScalarVector{}, arrow::struct_({})));
  }
  std::vector<Expr> args;
  for (const auto& [key, value] : map.entries) {
    args.push_back(relational::lit_str(key));
    KW_ASSIGN_OR_RETURN(Expr lowered, lower_value_expr(ctx, value));
    args.push_back(std::move(lowered));
  }
  return call_registered("cypher_map", std::move(args));
}

LowerResult<Expr> lower_list_literal_node(const LowerContext& ctx,
                                          const ir::IrExpr::ListLiteral& list) {
  std::vector<Expr> items;
  items.reserve(list.items.size());
  for (const auto item : list.items) {
    KW_ASSIGN_OR_RETURN(Expr lowered, lower_value_expr(ctx, item));
    items.push_back(std::move(lowered));
  }
  return lower_list_literal(ctx, std::move(items));
}

}  // namespace

namespace {

// Expressions nested deeper than this are lowered on a thread with a stack of its own: the
// caller's thread may have a small one (a Python thread can run on 256 KiB), and the parser
// accepts nesting far deeper than such a stack can recurse through.
constexpr size_t kDeepExpression = 64;
constexpr size_t kDeepStackBytes = size_t{256} << 20;
thread_local size_t lowering_depth = 0;

std::vector<ir::ExprId> child_ids(const ir::IrExpr& node) {
  return std::visit(
      [](const auto& v) -> std::vector<ir::ExprId> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ir::IrExpr::PropertyAccess>) {
          return {v.base};
        } else if constexpr (std::is_same_v<T, ir::IrExpr::BinaryOp>) {
          return {v.left, v.right};
        } else if constexpr (std::is_same_v<T, ir::IrExpr::UnaryOp>) {
          return {v.expr};
        } else if constexpr (std::is_same_v<T, ir::IrExpr::FunctionCall>) {
          return v.args;
        } else if constexpr (std::is_same_v<T, ir::IrExpr::Case>) {
          std::vector<ir::ExprId> out;
          if (v.operand) out.push_back(*v.operand);
          for (const auto& arm : v.arms) {
            out.push_back(arm.when);
            out.push_back(arm.then);
          }
          if (v.else_expr) out.push_back(*v.else_expr);
          return out;
        } else if constexpr (std::is_same_v<T, ir::IrExpr::ListLiteral>) {
          return v.items;
        } else if constexpr (std::is_same_v<T, ir::IrExpr::MapLiteral>) {
          std::vector<ir::ExprId> out;
          for (const auto& [key, value] : v.entries) out.push_back(value);
          return out;
        } else if constexpr (std::is_same_v<T, ir::IrExpr::Quantifier>) {
          return {v.list, v.predicate};
        } else if constexpr (std::is_same_v<T, ir::IrExpr::ListComprehension>) {
          std::vector<ir::ExprId> out{v.list};
          if (v.filter) out.push_back(*v.filter);
          if (v.projection) out.push_back(*v.projection);
          return out;
        } else {
          return {};
        }
      },
      node.value);
}

// Whether the expression nests deeper than `limit`, found without recursion and without
// looking past that depth.
bool deeper_than(const ir::ExprArena& arena, ir::ExprId root, size_t limit) {
  std::unordered_map<uint32_t, size_t> seen;
  std::vector<std::pair<ir::ExprId, size_t>> stack{{root, 1}};
  while (!stack.empty()) {
    const auto [id, depth] = stack.back();
    stack.pop_back();
    if (depth > limit) return true;
    auto [it, fresh] = seen.try_emplace(id.value, depth);
    if (!fresh) {
      if (it->second >= depth) continue;
      it->second = depth;
    }
    for (const ir::ExprId child : child_ids(arena[id])) stack.emplace_back(child, depth + 1);
  }
  return false;
}

struct DepthGuard {
  DepthGuard() { ++lowering_depth; }
  ~DepthGuard() { --lowering_depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

LowerResult<Expr> lower_node(const LowerContext& ctx, ir::ExprId id);

LowerResult<Expr> lower_on_large_stack(const LowerContext& ctx, ir::ExprId id) {
  std::optional<LowerResult<Expr>> result;
  try {
    runtime::SideThread([&] {
      const DepthGuard guard;
      result = lower_node(ctx, id);
    }, kDeepStackBytes).join();
  } catch (const std::system_error&) {
    const DepthGuard guard;
    return lower_node(ctx, id);
  }
  return std::move(*result);
}

}  // namespace

LowerResult<Expr> lower_expr(const LowerContext& ctx, ir::ExprId id) {
  if (lowering_depth == 0 && deeper_than(ctx.arena, id, kDeepExpression)) {
    return lower_on_large_stack(ctx, id);
  }
  const DepthGuard guard;
  auto lowered = lower_node(ctx, id);
  if (!lowered) {
    const Span span = ctx.arena.span_of(id);
    if (span.end > span.start) return lower_fail(lowered.error().placed_at(span));
  }
  return lowered;
}

namespace {

// Only met on a statement being refused, so lowering a node again for each level is affordable;
// the depth bound keeps it so for deep expressions.
constexpr size_t kPlacementDepth = 64;

std::optional<Span> innermost_untyped(const LowerContext& ctx,
                                      const relational::PlanSchema& schema, ir::ExprId id,
                                      size_t depth) {
  if (depth < kPlacementDepth) {
    for (const ir::ExprId child : child_ids(ctx.arena[id])) {
      if (auto span = innermost_untyped(ctx, schema, child, depth + 1)) return span;
    }
  }
  const Span span = ctx.arena.span_of(id);
  if (span.end <= span.start) return std::nullopt;
  const auto lowered = lower_expr(ctx, id);
  if (!lowered || lowered->get_type(schema)) return std::nullopt;
  return span;
}

}  // namespace

LowerError place_plan_error(const LowerContext& ctx, const relational::PlanSchema& schema,
                            const std::vector<ir::ExprId>& ids, LowerError error) {
  if (error.span().end > error.span().start) return error;
  for (const ir::ExprId id : ids) {
    if (const auto span = innermost_untyped(ctx, schema, id, 0)) return error.placed_at(*span);
  }
  return error;
}

namespace {

LowerResult<Expr> lower_node(const LowerContext& ctx, ir::ExprId id) {
  const ir::IrExpr& node = ctx.arena[id];
  return std::visit(
      [&](const auto& v) -> LowerResult<Expr> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ir::IrExpr::Literal>) {
          return relational::lit(ir_literal_to_arrow(v.value));
        } else if constexpr (std::is_same_v<T, ir::IrExpr::VarRef>) {
          return lower_var_ref(ctx, v.var);
        } else if constexpr (std::is_same_v<T, ir::IrExpr::PropertyAccess>) {
          return lower_property_access(ctx, v.base, v.prop);
        } else if constexpr (std::is_same_v<T, ir::IrExpr::BinaryOp>) {
          return lower_binary_op(ctx, v.op, v.left, v.right);
        } else if constexpr (std::is_same_v<T, ir::IrExpr::UnaryOp>) {
          return lower_unary(ctx, v);
        } else if constexpr (std::is_same_v<T, ir::IrExpr::FunctionCall>) {
          return lower_call(ctx, v.name, v.args);
        } else if constexpr (std::is_same_v<T, ir::IrExpr::Parameter>) {
          return relational::placeholder("$" + v.name, ctx.parameter_type(v.name));
        } else if constexpr (std::is_same_v<T, ir::IrExpr::Case>) {
          return lower_case_expr(ctx, v.operand, v.arms, v.else_expr);
        } else if constexpr (std::is_same_v<T, ir::IrExpr::ListLiteral>) {
          return lower_list_literal_node(ctx, v);
        } else if constexpr (std::is_same_v<T, ir::IrExpr::MapLiteral>) {
          return lower_map_literal(ctx, v);
        } else if constexpr (std::is_same_v<T, ir::IrExpr::Quantifier>) {
          return lower_quantifier(ctx, v.kind, v.loop_var, v.list, v.predicate);
        } else {
          return lower_list_comprehension(ctx, v.loop_var, v.list, v.filter, v.projection);
        }
      },
      node.value);
}

}  // namespace

}  // namespace kw::rel
