#include <arrow/api.h>

#include <algorithm>
#include <map>

#include "rel/expr/expr_builders.h"
#include "rel/expr/expr_lowerers.h"
#include "rel/expr/lower_expr.h"
#include "rel/expr/operand_probes.h"
#include "rel/expr/value_shapes.h"
#include "rel/functions/mixed_value_function.h"
#include "rel/values/map_mark.h"
#include "rel/values/mixed_values.h"
#include "rel/values/scalar_values.h"
#include "rel/values/value_kind.h"
#include "relational/expr_typing.h"

namespace kw::rel {

using relational::Expr;

namespace {

// The kind of a CASE result as the query names it. A node or relationship variable lowers to
// its identity, whose type says nothing of what the query wrote.
std::string result_kind(const LowerContext& ctx, ir::ExprId id, const arrow::DataType& type) {
  const auto* ref = ctx.arena[id].get_if<ir::IrExpr::VarRef>();
  if (ref != nullptr && type.id() == arrow::Type::FIXED_SIZE_BINARY && ctx.input_schema) {
    if (const std::string* name = ctx.var_name(ref->var)) {
      if (ctx.node_shapes.contains(ref->var) ||
          has_node_identity_column(*name, *ctx.input_schema)) {
        return "Node";
      }
      if (has_edge_identity_column(ctx, *name)) return "Relationship";
    }
  }
  return value_kind_text(type);
}

// Relationships (or nodes) whose values carry different properties, as relationships of two
// types do: each becomes a value of the fields of all, null in a field it lacks, and a field
// the values hold in different kinds holds values of mixed kinds. Nothing when the values are
// not all entities of one kind.
std::optional<LowerResult<std::monostate>> join_entity_shapes(
    const std::vector<std::shared_ptr<arrow::DataType>>& types, const std::vector<Expr*>& results) {
  std::optional<bool> nodes;
  std::vector<std::string> names;
  std::map<std::string, std::vector<std::shared_ptr<arrow::DataType>>, std::less<>> kinds;
  for (const auto& t : types) {
    if (t->id() == arrow::Type::NA) continue;
    if (t->id() != arrow::Type::STRUCT || is_user_map_type(*t) || is_path_type(*t)) {
      return std::nullopt;
    }
    const bool node = has_node_marker_field(t->fields());
    if (!node && !has_relationship_marker_field(t->fields())) return std::nullopt;
    if (nodes && *nodes != node) return std::nullopt;
    nodes = node;
    for (const auto& f : t->fields()) {
      auto& held = kinds[f->name()];
      if (held.empty()) names.push_back(f->name());
      held.push_back(f->type());
    }
  }
  if (!nodes) return std::nullopt;
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& t = types[i];
    if (t->id() == arrow::Type::NA) continue;
    std::vector<Expr> args;
    for (const auto& name : names) {
      const auto& held = kinds.at(name);
      const auto shape = mixed_shape(held);
      const auto field = static_cast<const arrow::StructType&>(*t).GetFieldByName(name);
      Expr value;
      if (field == nullptr) {
        value = relational::lit(arrow::MakeNullScalar(shape.type));
      } else {
        auto read = call_builtin_fn("get_field", {*results[i], relational::lit_str(name)});
        if (!read) return lower_fail(read.error());
        value = std::move(*read);
        if (!field->type()->Equals(*shape.type)) {
          value = relational::call(mixed_value_function(held), {std::move(value)});
        }
      }
      args.push_back(relational::lit_str(name));
      args.push_back(std::move(value));
    }
    auto joined = call_builtin_fn("named_struct", std::move(args));
    if (!joined) return lower_fail(joined.error());
    *results[i] = case_when_else(relational::is_not_null(*results[i]), std::move(*joined));
  }
  return std::monostate{};
}

// A bound node or relationship lowers to its identity, an entity read from a list or a map to
// its whole value: beside such a value, each bound one is given as its value too, so that the
// first of them that is not null is answered whole.
LowerResult<std::monostate> entities_as_values(const LowerContext& ctx,
                                               const std::vector<ir::ExprId>& ids,
                                               const std::vector<Expr*>& results) {
  if (!ctx.input_schema || ids.size() != results.size()) return std::monostate{};
  const auto is_entity_value = [&](const Expr& e) {
    const auto t = lowered_expr_type(ctx, e);
    return t && t->id() == arrow::Type::STRUCT && !is_user_map_type(*t) && !is_path_type(*t) &&
           (has_node_marker_field(t->fields()) || has_relationship_marker_field(t->fields()));
  };
  if (std::ranges::none_of(results, [&](const Expr* r) { return is_entity_value(*r); })) {
    return std::monostate{};
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    if (is_identity_ref(ctx, ids[i], *results[i])) {
      KW_ASSIGN_OR_RETURN(*results[i], lower_value_expr(ctx, ids[i]));
    }
  }
  return std::monostate{};
}

}  // namespace

// Values of types no one type covers (lists of different item types, a number and a text) each
// become values of mixed kinds, as a list holding such items does. Values of unknown type are
// left to the engine.
LowerResult<std::monostate> bring_to_one_type(const LowerContext& ctx,
                                              const std::vector<ir::ExprId>& ids,
                                              const std::vector<Expr*>& results,
                                              std::string_view what) {
  KW_TRY(entities_as_values(ctx, ids, results));
  std::vector<std::shared_ptr<arrow::DataType>> types;
  std::shared_ptr<arrow::DataType> common = arrow::null();
  for (const Expr* r : results) {
    auto t = lowered_expr_type(ctx, *r);
    if (!t) return std::monostate{};
    if (common) common = relational::common_type(common, t);
    types.push_back(std::move(t));
  }
  // A common type that turns integers into floats would change the values' kind: 2 from one
  // branch and 0.5 from another stay an integer and a float, as they are in a list.
  const auto any_of_kind = [&](bool (*kind)(arrow::Type::type)) {
    return std::ranges::any_of(types, [&](const auto& t) { return kind(t->id()); });
  };
  const bool integers_and_floats = any_of_kind(arrow::is_integer) && any_of_kind(arrow::is_floating);
  if (common && !integers_and_floats) return std::monostate{};
  if (auto joined = join_entity_shapes(types, results)) return std::move(*joined);
  // Maps of different keys that hold an entity join in no one map type; each stays the map it
  // is, as a value of mixed kinds, as it does in a list beside the others.
  const auto shape = mixed_shape(types);
  const bool maps_alone = std::ranges::all_of(types, [](const auto& t) {
    return t->id() == arrow::Type::NA || is_plain_map_struct(*t);
  });
  if (shape.encode || (maps_alone && !shape.variants.empty())) {
    const auto convert = mixed_value_function(types);
    for (Expr* r : results) *r = relational::call(convert, {std::move(*r)});
    return std::monostate{};
  }
  // Values a heterogeneous value cannot hold (entities, byte strings) keep the type error, named
  // at the first value that no earlier one agrees with.
  std::shared_ptr<arrow::DataType> seen = arrow::null();
  std::string seen_kind = "Null";
  for (size_t i = 0; i < types.size(); ++i) {
    const std::string kind = result_kind(ctx, ids[i], *types[i]);
    const auto joined = relational::common_type(seen, types[i]);
    if (!joined) {
      return lower_fail(LowerError::unsupported(std::string(what) + " have incompatible types " +
                                                seen_kind + " and " + kind));
    }
    if (!joined->Equals(*seen)) {
      seen_kind = joined->Equals(*types[i]) ? kind : value_kind_text(*joined);
    }
    seen = joined;
  }
  return std::monostate{};
}

LowerResult<Expr> lower_case_expr(const LowerContext& ctx, const std::optional<ir::ExprId>& operand,
                                  const std::vector<ir::CaseArm>& arms,
                                  const std::optional<ir::ExprId>& else_expr) {
  std::vector<relational::WhenThen> when_then;
  std::vector<ir::ExprId> result_ids;
  for (const auto& arm : arms) result_ids.push_back(arm.then);
  if (else_expr) result_ids.push_back(*else_expr);
  for (const auto& arm : arms) {
    KW_ASSIGN_OR_RETURN(Expr when, lower_expr(ctx, arm.when));
    KW_ASSIGN_OR_RETURN(Expr then, lower_expr(ctx, arm.then));
    when_then.push_back({std::move(when), std::move(then)});
  }
  std::optional<Expr> lowered_else;
  if (else_expr) {
    KW_ASSIGN_OR_RETURN(lowered_else, lower_expr(ctx, *else_expr));
  }
  std::optional<Expr> lowered_operand;
  if (operand) {
    KW_ASSIGN_OR_RETURN(lowered_operand, lower_expr(ctx, *operand));
  }
  std::vector<Expr*> results;
  for (auto& wt : when_then) results.push_back(&wt.then);
  if (lowered_else) results.push_back(&*lowered_else);
  KW_TRY(bring_to_one_type(ctx, result_ids, results, "CASE branches"));
  return relational::case_when(std::move(lowered_operand), std::move(when_then),
                               std::move(lowered_else));
}

bool has_node_identity_column(const std::string& name, const relational::PlanSchema& schema) {
  return schema.index_of(name, "node_uuid").has_value();
}

std::vector<std::string> carried_shape(const LowerContext& ctx, const std::string& name,
                                       const std::vector<std::string>& shape) {
  if (!ctx.input_schema || !has_node_identity_column(name, *ctx.input_schema)) return shape;
  std::vector<std::string> out;
  for (const auto& p : shape) {
    if (ctx.input_schema->index_of(name, p)) out.push_back(p);
  }
  return out;
}

bool has_edge_identity_column(const LowerContext& ctx, const std::string& name) {
  return ctx.input_schema && ctx.input_schema->index_of(name, "edge_uuid").has_value();
}

std::vector<std::string> relationship_property_names(const LowerContext& ctx,
                                                     const std::string& name) {
  // A relationship taken from a list carries its type as `rel_type`; a property of that name
  // travels under a shadowed column name.
  static constexpr std::array<std::string_view, 9> kReserved = {
      "src_id", "dst_id", "edge_id", "src_uuid", "dst_uuid", "edge_uuid", "created_at",
      "rel_type_name", "rel_type"};
  std::vector<std::string> out;
  if (!ctx.input_schema) return out;
  const auto& schema = *ctx.input_schema;
  for (size_t i = 0; i < schema.size(); ++i) {
    if (schema.at(i).qualifier != name) continue;
    const auto& field = schema.field(i);
    if (field->type()->id() == arrow::Type::NA) continue;
    if (std::ranges::find(kReserved, field->name()) != kReserved.end()) continue;
    out.push_back(field->name());
  }
  return out;
}

std::optional<std::vector<std::string>> unwound_node_property_names(const LowerContext& ctx,
                                                                    ir::VarId var,
                                                                    const std::string& name) {
  if (!ctx.entity_values.contains(var) || !ctx.input_schema ||
      !ctx.input_schema->index_of(name, "node_uuid")) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  const auto& schema = *ctx.input_schema;
  for (size_t i = 0; i < schema.size(); ++i) {
    if (schema.at(i).qualifier != name) continue;
    const std::string field(schema.field_name(i));
    if (field != "node_uuid" && field != "labels") out.push_back(field);
  }
  return out;
}

LowerResult<Expr> lower_value_expr(const LowerContext& ctx, ir::ExprId id) {
  const auto* ref = ctx.arena[id].get_if<ir::IrExpr::VarRef>();
  // A value taken from a list is read back whole as it was.
  if (ref == nullptr || ctx.entity_values.contains(ref->var)) return lower_expr(ctx, id);
  const std::string* name = ctx.var_name(ref->var);
  if (name == nullptr) return lower_fail(LowerError::unbound_variable(ref->var));
  const auto shape = ctx.node_shapes.find(ref->var);
  if (shape != ctx.node_shapes.end() ||
      (ctx.input_schema && has_node_identity_column(*name, *ctx.input_schema))) {
    const std::vector<std::string> props = shape != ctx.node_shapes.end()
                                               ? carried_shape(ctx, *name, shape->second)
                                               : std::vector<std::string>{};
    KW_ASSIGN_OR_RETURN(Expr labels, labels_list_expr(*name, std::nullopt, ctx.label_names));
    return build_node_value_struct(*name, std::move(labels), props);
  }
  if (has_edge_identity_column(ctx, *name)) {
    KW_ASSIGN_OR_RETURN(Expr value,
                        build_relationship_value_struct(*name,
                                                        qualified_column(*name, "rel_type_name"),
                                                        relationship_property_names(ctx, *name)));
    return case_when_else(relational::is_not_null(qualified_column(*name, "edge_uuid")),
                          std::move(value));
  }
  return lower_expr(ctx, id);
}

}  // namespace kw::rel
