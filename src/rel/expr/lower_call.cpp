#include <arrow/api.h>

#include <algorithm>

#include "rel/expr/builtin_calls.h"
#include "rel/expr/entity_calls.h"
#include "rel/expr/expr_lowerers.h"
#include "rel/expr/lower_expr.h"
#include "rel/expr/operand_probes.h"
#include "rel/expr/path_nodes.h"
#include "rel/expr/temporal_lowering.h"
#include "rel/expr/value_shapes.h"
#include "rel/functions/path_part_of_value.h"
#include "rel/values/het_value.h"
#include "rel/values/value_kind.h"
#include "rel/values/map_mark.h"
#include "relational/functions/function.h"

namespace kw::rel {

using relational::Expr;

namespace {

LowerResult<Expr> lower_path_call(const LowerContext& ctx, const std::string& name,
                                  const std::vector<ir::ExprId>& args) {
  if (args.size() != 1) {
    return lower_fail(LowerError::invalid_argument_type(name + "() expects one path argument"));
  }
  KW_ASSIGN_OR_RETURN(Expr path, lower_expr(ctx, args[0]));
  const auto t = lowered_expr_type(ctx, path);
  // A path among values of mixed kinds is read row by row; the other rows are refused.
  if (t && is_het_value_type(t.get()) && path_part_type(t, name)) {
    return relational::call(path_part_of_value_function(name), {std::move(path)});
  }
  // A user's map with a key of that name is no path, nor is a node, a relationship or a value
  // of another kind.
  if (t && t->id() != arrow::Type::NA && !is_path_type(*t) && !is_het_value_type(t.get())) {
    return lower_fail(LowerError::invalid_argument_type(name + "() expects one path argument"));
  }
  return call_builtin_fn("get_field", {std::move(path), relational::lit_str(name)});
}

// A path variable names its own struct column, not an entity.
LowerResult<Expr> lower_variable_as_column(const LowerContext& ctx, ir::ExprId id) {
  if (const auto* ref = ctx.arena[id].get_if<ir::IrExpr::VarRef>()) {
    const std::string* name = ctx.var_name(ref->var);
    if (name == nullptr) return lower_fail(LowerError::unbound_variable(ref->var));
    return column_from_name(*name);
  }
  return lower_expr(ctx, id);
}

bool is_known_text(const LowerContext& ctx, const Expr& e) {
  const auto t = lowered_expr_type(ctx, e);
  return t && is_string_type(*t);
}

LowerResult<Expr> lower_reverse(const LowerContext& ctx, Expr arg) {
  const char* engine = nullptr;
  if (is_known_text(ctx, arg)) {
    engine = "reverse";
  } else if (is_list_literal(arg) || (lowered_expr_type(ctx, arg) &&
                                      is_list_type(*lowered_expr_type(ctx, arg)))) {
    engine = "array_reverse";
  }
  if (engine == nullptr) return call_registered("cypher_reverse", {std::move(arg)});
  return call_builtin_fn(engine, {std::move(arg)});
}

// Built-in functions that take no node or relationship and would read an identity's bytes, per
// row, as a number or a text.
bool refuses_entities_per_row(std::string_view lower) {
  static constexpr std::string_view kNames[] = {"range",     "tointeger", "tofloat",
                                                "toboolean", "tostring",  "reverse"};
  return std::ranges::find(kNames, lower) != std::ranges::end(kNames);
}

// An entity argument as a value its function refuses by kind: a variable's whole value, any other
// entity expression (coalesce, CASE) a stand-in of its kind, null where it is null.
LowerResult<Expr> entity_argument_value(const LowerContext& ctx, ir::ExprId id, EntityKind kind,
                                        Expr identity) {
  Expr value = entity_kind_stand_in(kind);
  if (ctx.arena[id].get_if<ir::IrExpr::VarRef>() != nullptr) {
    KW_ASSIGN_OR_RETURN(value, lower_value_expr(ctx, id));
  }
  return case_when_else(relational::is_not_null(std::move(identity)), std::move(value));
}

// A node or relationship carried as its identity has no kind of its own to be refused by. A
// function that never takes one is given the entity's value, so that its refusal per row names
// no identity's bytes. Any other call refused over identities, while lowered or typed, is tried
// once more over the entities' values, and when that is refused too its refusal, which names
// them as Node or Relationship, is the one given; a call the values would pass keeps its own
// answer or refusal.
LowerResult<Expr> lower_over_entities(const LowerContext& ctx, const std::string& name,
                                      const std::string& lower,
                                      const std::vector<ir::ExprId>& args,
                                      std::vector<Expr> lowered) {
  std::vector<std::pair<size_t, EntityKind>> identities;
  if (ctx.input_schema) {
    for (size_t i = 0; i < args.size() && i < lowered.size(); ++i) {
      if (const auto kind = identity_entity_kind(ctx, args[i], lowered[i])) {
        identities.emplace_back(i, *kind);
      }
    }
  }
  const auto over_values = [&](std::vector<Expr> values) -> LowerResult<std::vector<Expr>> {
    for (const auto& [i, kind] : identities) {
      KW_ASSIGN_OR_RETURN(values[i], entity_argument_value(ctx, args[i], kind, values[i]));
    }
    return values;
  };
  if (!identities.empty() && refuses_entities_per_row(lower)) {
    KW_ASSIGN_OR_RETURN(lowered, over_values(std::move(lowered)));
    if (name == "reverse" && lowered.size() == 1) return lower_reverse(ctx, std::move(lowered[0]));
  }
  if (identities.empty() || refuses_entities_per_row(lower)) {
    if (auto e = lower_builtin_call(ctx, name, std::move(lowered))) return std::move(*e);
    return lower_fail(LowerError::unknown_function(name));
  }
  // Copied only here: most calls hold no entity.
  std::vector<Expr> as_lowered = lowered;
  auto built = lower_builtin_call(ctx, name, std::move(lowered));
  if (!built) return lower_fail(LowerError::unknown_function(name));
  if (*built && (*built)->get_type(*ctx.input_schema)) return std::move(*built);
  auto values = over_values(std::move(as_lowered));
  if (!values) return std::move(*built);
  auto again = lower_builtin_call(ctx, name, std::move(*values));
  if (!again) return std::move(*built);
  if (!*again) return lower_fail(std::move(again->error()));
  auto typed = (*again)->get_type(*ctx.input_schema);
  if (!typed) return lower_fail(LowerError::from_engine(typed.error()));
  return std::move(*built);
}

}  // namespace

LowerResult<Expr> lower_call(const LowerContext& ctx, const std::string& name,
                             const std::vector<ir::ExprId>& args) {
  if (name == "keys") return lower_keys_call(ctx, args);
  if (name == "labels") return lower_labels_call(ctx, args);
  if (name == "properties") return lower_properties_call(ctx, args);
  if (name == "_subscript") return lower_subscript(ctx, args);
  if (name == "_node_struct") return lower_node_struct(ctx, args);
  if (name == "_rel_struct") return lower_rel_struct(ctx, args);
  if (name == "_rel_starts_at") return lower_rel_end_test(ctx, true, args);
  if (name == "_rel_ends_at") return lower_rel_end_test(ctx, false, args);
  if (name == "_node_struct_list") return lower_node_struct_list(ctx, args);
  if (name == "_rel_struct_list") return lower_rel_struct_list(ctx, args);
  if (const std::string end = ascii_lower(name); end == "startnode" || end == "endnode") {
    return lower_relationship_end(ctx, end == "startnode", args);
  }
  if (name == ir::kEntityIdentityCall) return lower_entity_identity(ctx, args);
  if (is_temporal_constructor_name(name)) return lower_function_call(ctx, name, args);
  if (auto truncation = lower_temporal_named_call(ctx, name, args)) return std::move(*truncation);
  if (name == "nodes" || name == "relationships") return lower_path_call(ctx, name, args);

  if (is_temporal_clock_function(name)) {
    if (is_single_null_argument(ctx, args)) {
      return relational::lit(typed_null_for_temporal_function(name));
    }
    return lower_fail(LowerError::unsupported(
        name + ": temporal clock functions are not supported in a deterministic query context"));
  }
  const std::string lower = ascii_lower(name);
  if (lower == "duration.indays" || lower == "duration.between" || lower == "duration.inmonths" ||
      lower == "duration.inseconds") {
    return lower_duration_between(ctx, lower, args);
  }
  std::vector<Expr> lowered;
  lowered.reserve(args.size());
  const bool path_call = is_internal_path_function(name);
  for (const auto arg : args) {
    KW_ASSIGN_OR_RETURN(Expr e,
                        path_call ? lower_variable_as_column(ctx, arg) : lower_expr(ctx, arg));
    lowered.push_back(std::move(e));
  }
  if (lower == "coalesce") {
    std::vector<Expr*> values;
    for (auto& e : lowered) values.push_back(&e);
    KW_TRY(bring_to_one_type(ctx, args, values, "coalesce arguments"));
  }
  if (lower == "type" && lowered.size() == 1) {
    KW_TRY(refuse_non_entity(ctx, lowered[0], "type", false));
  }
  if (name == "reverse" && lowered.size() == 1 &&
      !(ctx.input_schema && identity_entity_kind(ctx, args[0], lowered[0]))) {
    return lower_reverse(ctx, std::move(lowered[0]));
  }
  return lower_over_entities(ctx, name, lower, args, std::move(lowered));
}

}  // namespace kw::rel
