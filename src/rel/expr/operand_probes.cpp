/*
 * Answers questions about the type of a lowered operand and about whether an expression stands for
 * a node or relationship. The type probes mostly go through `lowered_expr_type`, which reads a
 * literal's own type or types the expression against the input schema, and they turn an unknown
 * type into a no. The `is_known_non_*` probes also answer no for the null type, so a yes means the
 * operand certainly has the wrong type. The entity probes start from the expression in the arena
 * instead, because a lowered identity is only bytes. Nothing here changes the context.
 */
#include "rel/expr/operand_probes.h"

#include <arrow/api.h>

#include "rel/expr/builtin_calls.h"
#include "rel/expr/expr_lowerers.h"
#include "rel/temporal/temporal_struct_arrays.h"
#include "rel/values/het_value.h"
#include "rel/values/scalar_values.h"
#include "relational/functions/function.h"

namespace kw::rel {

using relational::Expr;

// A literal is answered first, so constants have a type even without an input schema. A failed
// typing gives null just as a missing schema does, so callers can't tell the two apart and must
// test the pointer.
std::shared_ptr<arrow::DataType> lowered_expr_type(const LowerContext& ctx, const Expr& e) {
  if (const auto* l = e.as<relational::Literal>()) return l->value->type;
  if (!ctx.input_schema) return nullptr;
  auto t = e.get_type(*ctx.input_schema);
  return t ? *t : nullptr;
}

// Recognised by function name, so the known-non probes can answer for a map built in place even
// when there is no schema to type it with.
bool is_struct_constructor_call(const Expr& e) {
  const auto* f = e.as<relational::ScalarFunctionExpr>();
  return f != nullptr && (f->func->name() == "named_struct" || f->func->name() == "cypher_map");
}

bool is_list_literal(const Expr& e) {
  const auto* l = e.as<relational::Literal>();
  return l != nullptr && l->value->type->id() == arrow::Type::LIST;
}

bool is_string_type(const arrow::DataType& type) {
  const auto id = type.id();
  return id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING ||
         id == arrow::Type::STRING_VIEW;
}

bool is_integer_type(const arrow::DataType& type) { return arrow::is_integer(type.id()); }

bool is_numeric_type(const arrow::DataType& type) {
  return arrow::is_integer(type.id()) || arrow::is_floating(type.id()) ||
         arrow::is_decimal(type.id());
}

bool is_list_type(const arrow::DataType& type) {
  const auto id = type.id();
  return id == arrow::Type::LIST || id == arrow::Type::LARGE_LIST ||
         id == arrow::Type::FIXED_SIZE_LIST;
}

bool is_het_value_type(const arrow::DataType& type) { return is_het_value_type(&type); }

namespace {

bool is_null_type(const arrow::DataType& t) { return t.id() == arrow::Type::NA; }

}  // namespace

bool is_string_typed(const LowerContext& ctx, const Expr& e) {
  if (const auto* l = e.as<relational::Literal>()) {
    const auto id = l->value->type->id();
    return id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING;
  }
  // A binary operator is judged by its operator alone: a string concatenation is a string and any
  // other is not, with no typing of the operands and no need of a schema.
  if (const auto* op = e.as<relational::BinaryExpr>()) {
    return op->op == relational::Operator::kStringConcat;
  }
  if (!ctx.input_schema) return false;
  auto t = e.get_type(*ctx.input_schema);
  return t && is_string_type(**t);
}

bool is_duration_typed(const LowerContext& ctx, const Expr& e) {
  const auto t = lowered_expr_type(ctx, e);
  return t && t->id() == arrow::Type::STRUCT && is_duration_struct_type(*t);
}

// Plain times can be TIME64 or a struct, so both forms are tested. Durations are not counted here;
// `is_duration_typed` answers for them.
bool is_temporal_typed(const LowerContext& ctx, const Expr& e) {
  const auto t = lowered_expr_type(ctx, e);
  if (!t) return false;
  if (t->id() == arrow::Type::TIME64) return true;
  return is_date_struct_type(*t) || is_local_datetime_struct_type(*t) || is_time_struct_type(*t) ||
         is_datetime_struct_type(*t);
}

bool is_known_non_boolean(const LowerContext& ctx, const Expr& e) {
  if (is_struct_constructor_call(e) || is_list_literal(e)) return true;
  const auto t = lowered_expr_type(ctx, e);
  // The null type is let through because a null operand fits any expected type: a null literal is
  // not known to be non-boolean, while an INT64 column is.
  return t && !is_null_type(*t) && t->id() != arrow::Type::BOOL;
}

bool is_known_non_string(const LowerContext& ctx, const Expr& e) {
  if (is_struct_constructor_call(e) || is_list_literal(e)) return true;
  const auto t = lowered_expr_type(ctx, e);
  return t && !is_null_type(*t) && !is_string_type(*t);
}

bool is_known_non_numeric(const LowerContext& ctx, const Expr& e) {
  const auto t = lowered_expr_type(ctx, e);
  // A heterogeneous value may hold a number: only its rows can tell.
  return t && !is_null_type(*t) && !is_numeric_type(*t) && !is_het_value_type(*t);
}

// Unlike the boolean and string probes, there is no shortcut for a list literal, since that is the
// very type wanted. A value of mixed kinds is let through because a row of it may hold a list.
bool is_known_non_list(const LowerContext& ctx, const Expr& e) {
  if (is_struct_constructor_call(e)) return true;
  const auto t = lowered_expr_type(ctx, e);
  return t && !is_null_type(*t) && !is_list_type(*t) && !is_het_value_type(*t);
}

bool is_list_typed(const LowerContext& ctx, const Expr& e) {
  if (is_list_literal(e)) return true;
  // Answered before typing, which would walk the whole operator tree for an answer already known.
  if (e.is<relational::BinaryExpr>()) return false;
  if (!ctx.input_schema) return false;
  auto t = e.get_type(*ctx.input_schema);
  return t && is_list_type(**t);
}

bool is_constant_list_of_nulls(const Expr& e) {
  const auto* l = e.as<relational::Literal>();
  // A null list is not a list of nulls, so validity is tested before the items are looked at.
  if (l == nullptr || l->value->type->id() != arrow::Type::LIST || !l->value->is_valid) {
    return false;
  }
  const auto& items = *static_cast<const arrow::ListScalar&>(*l->value).value;
  // [null, null] gives 2 == 2 and [] gives 0 == 0, so both pass; [1, null] gives 1 against 2 and
  // does not.
  return items.null_count() == items.length();
}

bool is_list_of_nulls(const LowerContext& ctx, ir::ExprId list, const Expr& lowered) {
  if (is_constant_list_of_nulls(lowered)) return true;
  // The lowered form of a variable is no longer a literal, so what it was bound to is looked up in
  // the context by its variable id.
  const auto* ref = ctx.arena[list].get_if<ir::IrExpr::VarRef>();
  return ref != nullptr && ctx.null_values.lists.contains(ref->var);
}

std::shared_ptr<arrow::DataType> list_element_type(const LowerContext& ctx, const Expr& e) {
  // Operators never yield lists (list sums lower to calls); typing them again at every level
  // of a long chain of operators would cost time quadratic in its length.
  if (e.is<relational::BinaryExpr>() || e.is<relational::NegativeExpr>() ||
      e.is<relational::NotExpr>() || e.is<relational::IsNullExpr>() ||
      e.is<relational::IsNotNullExpr>()) {
    return nullptr;
  }
  // With an empty schema, an expression that reads no column can still be typed; when typing
  // fails, the result is null.
  const auto& schema = ctx.input_schema ? ctx.input_schema : relational::PlanSchema::empty();
  auto t = e.get_type(*schema);
  if (!t || !is_list_type(**t)) return nullptr;
  // All the list types accepted above keep their item field as child 0.
  return (*t)->field(0)->type();
}

// The exemption is one-sided: a null `type` matches any element, but a null `element` matches only
// a null `type`.
bool type_matches_or_null(const arrow::DataType& element, const arrow::DataType& type) {
  return is_null_type(type) || type.Equals(element);
}

std::optional<EntityIdentity> entity_identity_column(const LowerContext& ctx, ir::ExprId arg) {
  const auto* ref = ctx.arena[arg].get_if<ir::IrExpr::VarRef>();
  if (ref == nullptr) return std::nullopt;
  const std::string* name = ctx.var_name(ref->var);
  if (name == nullptr) return std::nullopt;
  // A node taken from a list has no shape, but its identity column all the same.
  if (ctx.node_shapes.contains(ref->var) ||
      (ctx.entity_values.contains(ref->var) && ctx.input_schema &&
       ctx.input_schema->index_of(*name, "node_uuid"))) {
    return EntityIdentity{EntityKind::kNode, relational::qualified_col(*name, "node_uuid")};
  }
  if (ctx.input_schema && ctx.input_schema->index_of(*name, "edge_uuid")) {
    return EntityIdentity{EntityKind::kRelationship, relational::qualified_col(*name, "edge_uuid")};
  }
  return std::nullopt;
}

namespace {

// Walks down through coalesce arguments and CASE results until it reaches variables. Any other
// expression gives none, and one such result makes the whole answer none.
std::optional<EntityKind> entity_kind_before_lowering(const LowerContext& ctx, ir::ExprId id) {
  std::vector<ir::ExprId> results;
  if (const auto* call = ctx.arena[id].get_if<ir::IrExpr::FunctionCall>()) {
    if (ascii_lower(call->name) != "coalesce") return std::nullopt;
    results = call->args;
  } else if (const auto* c = ctx.arena[id].get_if<ir::IrExpr::Case>()) {
    for (const ir::CaseArm& arm : c->arms) results.push_back(arm.then);
    // CASE conditions are not looked at, and a missing ELSE adds no result, so it does not spoil
    // the kind the other arms share.
    if (c->else_expr) results.push_back(*c->else_expr);
  } else if (const auto* ref = ctx.arena[id].get_if<ir::IrExpr::VarRef>()) {
    // As the value of a variable is built: a node has its shape or its identity column.
    const std::string* name = ctx.var_name(ref->var);
    if (name == nullptr) return std::nullopt;
    if (ctx.node_shapes.contains(ref->var) ||
        (ctx.input_schema && has_node_identity_column(*name, *ctx.input_schema))) {
      return EntityKind::kNode;
    }
    if (has_edge_identity_column(ctx, *name)) return EntityKind::kRelationship;
    return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Starts unset, so a call without arguments yields none. For coalesce(a, b) with a node `a` and
  // a relationship `b`, the second turn finds differing kinds and gives none.
  std::optional<EntityKind> kind;
  for (const ir::ExprId r : results) {
    const auto k = entity_kind_before_lowering(ctx, r);
    if (!k || (kind && *kind != *k)) return std::nullopt;
    kind = k;
  }
  return kind;
}

}  // namespace

// Both tests are needed: the lowered type shows that the value is fixed-size bytes, and the arena
// expression shows that those bytes came from an entity and not from a user's value.
std::optional<EntityKind> identity_entity_kind(const LowerContext& ctx, ir::ExprId id,
                                               const Expr& lowered) {
  const auto t = lowered_expr_type(ctx, lowered);
  if (!t || t->id() != arrow::Type::FIXED_SIZE_BINARY) return std::nullopt;
  return entity_kind_before_lowering(ctx, id);
}

// Narrower than `identity_entity_kind`: a coalesce or CASE of nodes has a kind but is not a
// reference.
bool is_identity_ref(const LowerContext& ctx, ir::ExprId id, const Expr& lowered) {
  return ctx.arena[id].get_if<ir::IrExpr::VarRef>() != nullptr &&
         identity_entity_kind(ctx, id, lowered).has_value();
}

// The name of the struct's single field is what tells a node from a relationship, so it must match
// the identity column names used above.
Expr entity_kind_stand_in(EntityKind kind) {
  const char* field = kind == EntityKind::kNode ? "node_uuid" : "edge_uuid";
  const auto zero = std::make_shared<arrow::FixedSizeBinaryScalar>(
      arrow::Buffer::FromString(std::string(16, '\0')), arrow::fixed_size_binary(16));
  return relational::lit(std::make_shared<arrow::StructScalar>(
      arrow::StructScalar::ValueType{zero},
      arrow::struct_({arrow::field(field, arrow::fixed_size_binary(16))})));
}

std::optional<ir::ExprId> find_timezone_entry(
    const std::vector<std::pair<std::string, ir::ExprId>>& entries) {
  for (const auto& [key, value] : entries) {
    if (key == "timezone") return value;
  }
  return std::nullopt;
}

}  // namespace kw::rel
