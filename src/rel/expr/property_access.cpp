/*
 * Resolves property reads whose key is known while lowering, by the syntax of the base first and
 * by its type second. `lower_static_key_access` answers nulls, list and map literals and variables
 * from the query and the input schema, then lowers what is left and passes it to
 * `lower_property_on_value`, which decides from the Arrow type. An empty optional means no
 * decision, whereas a null expression is a decision: the key has no value.
 * `lower_entity_properties` gathers all properties of a node or relationship into one map.
 */
#include "rel/expr/property_access.h"

#include <arrow/api.h>

#include <algorithm>

#include "plan/edge_property_names.h"
#include "rel/expr/expr_lowerers.h"
#include "rel/expr/expr_builders.h"
#include "rel/expr/lower_expr.h"
#include "rel/expr/operand_probes.h"
#include "rel/expr/per_call_functions.h"
#include "rel/expr/value_shapes.h"
#include "rel/values/het_value.h"
#include "rel/values/value_kind.h"
#include "relational/functions/function.h"

namespace kw::rel {

using relational::Expr;

namespace {

Expr get_field(Expr value, const std::string& key) {
  return relational::call(relational::builtin_scalar("get_field"),
                          {std::move(value), relational::lit_str(key)});
}

}  // namespace

std::optional<Expr> lower_property_on_value(const LowerContext& ctx, Expr value,
                                            const std::string& key, bool subscript) {
  std::shared_ptr<arrow::DataType> type;
  // A literal knows its type without a schema. For other expressions a missing schema or a failed
  // type lookup counts as an unknown type, not as an error.
  if (const auto* l = value.as<relational::Literal>()) {
    type = l->value->type;
  } else if (ctx.input_schema) {
    auto t = value.get_type(*ctx.input_schema);
    if (t) type = *t;
  }
  if (!type) return std::nullopt;
  if (type->id() == arrow::Type::NA) return untyped_null();
  if (type->id() != arrow::Type::STRUCT) return std::nullopt;
  if (is_het_value_type(*type)) {
    // A call that cannot be built is reported as no decision, so its error is not passed on.
    auto call = call_static_value_access(std::move(value), key, subscript);
    if (!call) return std::nullopt;
    return std::move(*call);
  }
  // A map whose keys happen to be named like an entity's fields (`nodes`, `labels`) is still a
  // map; only a path has no properties to read.
  const bool path = is_path_type(*type);
  // The fields of these structs are fixed by the type, so a missing key is known to be null now.
  // For a map {a: 1}, `a` becomes a field read and `b` the null literal.
  if (is_plain_map_struct(*type) || has_field(*type, "node_uuid") ||
      has_field(*type, "edge_uuid") || (has_entity_marker_fields(*type) && !path)) {
    return has_field(*type, key) ? get_field(std::move(value), key) : untyped_null();
  }
  return std::nullopt;
}

std::optional<LowerResult<Expr>> lower_static_key_access(const LowerContext& ctx,
                                                         ir::ExprId base,
                                                         const std::string& key,
                                                         bool subscript) {
  const ir::IrExpr& node = ctx.arena[base];
  if (const auto* lit = node.get_if<ir::IrExpr::Literal>()) {
    if (std::holds_alternative<ir::LiteralValue::Null>(lit->value.value)) return untyped_null();
  }
  if (const auto* call = node.get_if<ir::IrExpr::FunctionCall>()) {
    // Reads through a subscript of a written list without building the list: in `[{a: 1}, {a:
    // 2}][-1].a` the index -1 becomes 1, and the second map answers 2.
    if (call->name == "_subscript" && call->args.size() == 2) {
      const auto* list = ctx.arena[call->args[0]].get_if<ir::IrExpr::ListLiteral>();
      const auto* index = ctx.arena[call->args[1]].get_if<ir::IrExpr::Literal>();
      const auto* i = index ? std::get_if<ir::LiteralValue::Int>(&index->value.value) : nullptr;
      if (list != nullptr && i != nullptr) {
        const auto n = static_cast<int64_t>(list->items.size());
        const int64_t at = i->value < 0 ? i->value + n : i->value;
        // An index outside the list gives null. With two items both 2 and -3 are outside, since -3
        // + 2 is -1.
        if (at < 0 || at >= n) return untyped_null();
        // If the item allows no decision, the whole subscript expression is lowered further down
        // instead.
        if (auto item = lower_static_key_access(ctx, list->items[static_cast<size_t>(at)], key,
                                                subscript)) {
          return item;
        }
      }
    }
  }
  if (const auto* map = node.get_if<ir::IrExpr::MapLiteral>()) {
    for (const auto& [k, value] : map->entries) {
      // The entry read back is the value the map holds: a node whole, not its identity.
      if (k == key) return lower_value_expr(ctx, value);
    }
    return untyped_null();
  }
  if (const auto* ref = node.get_if<ir::IrExpr::VarRef>()) {
    // Comes before the column lookups, so a variable known to be null stays null whatever columns
    // carry its name.
    if (ctx.null_values.values.contains(ref->var)) return untyped_null();
    if (const std::string* v = ctx.var_name(ref->var)) {
      if (ctx.input_schema) {
        // A relationship's topology columns are not its properties.
        if (ctx.input_schema->index_of(*v, "edge_uuid") && plan::is_topology_edge_field(key)) {
          const auto column = plan::edge_property_column(key);
          if (ctx.input_schema->index_of(*v, column)) return qualified_column(*v, column);
          return untyped_null();
        }
        if (ctx.input_schema->index_of(*v, key)) return qualified_column(*v, key);
        // The identity column shows that the variable is an entity of this row, so a key without a
        // column is a property it lacks.
        if (ctx.input_schema->index_of(*v, "node_uuid") ||
            ctx.input_schema->index_of(*v, "edge_uuid")) {
          return untyped_null();
        }
      }
      // The shape is asked only after the schema gave no answer. A key it does not list is null
      // under `strict_shapes`; otherwise the type of the variable's own column is tried next.
      if (const auto shape = ctx.node_shapes.find(ref->var); shape != ctx.node_shapes.end()) {
        const auto& listed = shape->second;
        if (is_topology_node_field(key) || std::ranges::find(listed, key) != listed.end()) {
          return qualified_column(*v, key);
        }
        if (ctx.strict_shapes) return untyped_null();
      }
      if (auto e = lower_property_on_value(ctx, column_from_name(*v), key, subscript)) {
        return std::move(*e);
      }
    }
  }
  auto lowered = lower_expr(ctx, base);
  // An error is returned inside the optional, because an empty one would send the caller to the
  // generic lowering and hide it.
  if (!lowered) return lower_fail(lowered.error());
  auto e = lower_property_on_value(ctx, std::move(*lowered), key, subscript);
  if (!e) return std::nullopt;
  return std::move(*e);
}

std::optional<LowerResult<relational::Expr>> lower_static_property_access(
    const LowerContext& ctx, ir::ExprId base, const std::string& prop) {
  return lower_static_key_access(ctx, base, prop);
}

// The first source that knows the variable supplies both the property names and a presence test.
// The test guards the result, so an entity missing from a row does not show up as a map of nulls.
std::optional<LowerResult<Expr>> lower_entity_properties(const LowerContext& ctx, ir::VarId var,
                                                        const std::string& name,
                                                        bool as_function) {
  std::vector<std::string> props;
  Expr presence;
  if (const auto shape = ctx.node_shapes.find(var); shape != ctx.node_shapes.end()) {
    props = carried_shape(ctx, name, shape->second);
    // Without a `node_uuid` column there is nothing to test, and the node counts as present on
    // every row.
    presence = ctx.input_schema && ctx.input_schema->index_of(name, "node_uuid")
                   ? relational::is_not_null(column_from_name(name + ".node_uuid"))
                   : relational::lit_bool(true);
  } else if (auto unwound = unwound_node_property_names(ctx, var, name)) {
    props = std::move(*unwound);
    presence = relational::is_not_null(column_from_name(name + ".node_uuid"));
  } else if (has_edge_identity_column(ctx, name)) {
    props = relationship_property_names(ctx, name);
    presence = edge_uuid_present(name);
  } else {
    return std::nullopt;
  }
  std::vector<Expr> pairs;
  for (const auto& p : props) {
    // The key goes through `edge_property_name` while the value is read from the column as named,
    // since a property's name and its column can differ.
    pairs.push_back(relational::lit_str(plan::edge_property_name(p)));
    pairs.push_back(qualified_column(name, p));
  }
  if (as_function) {
    pairs.insert(pairs.begin(), std::move(presence));
    return call_entity_properties(std::move(pairs));
  }
  if (pairs.empty()) return case_when_else(std::move(presence), untyped_null());
  KW_ASSIGN_OR_RETURN(Expr value, call_registered("cypher_map", std::move(pairs)));
  return case_when_else(std::move(presence), std::move(value));
}

}  // namespace kw::rel
