/*
 * Lowers filters, RETURN-style projections and WITH clauses onto a logical plan, and builds the
 * expression context they are lowered in. The context copies what the lowerer knows at that
 * moment, so knowledge recorded later reaches only contexts built after it. WITH is the involved
 * case: it projects its items, filters through a second projection when it has a WHERE, and
 * finally replaces the caller's bindings. An incoming sort order is carried through WITH as extra
 * trailing columns, which input_sort_keys finds again by their name and position.
 */
#include <arrow/api.h>

#include <algorithm>

#include "rel/expr/lower_expr.h"
#include "rel/expr/operand_probes.h"
#include "rel/lowerer/lowering_steps.h"
#include "rel/values/map_mark.h"
#include "relational/functions/function.h"

namespace kw::rel {

using relational::Column;
using relational::Expr;
using relational::LogicalPlanBuilder;
using relational::PlanSchema;

namespace {

// Key i travels in a column named by this prefix and i, such as __kw_input_order_0. lower_with
// writes these names and input_sort_keys tests for them, so both must keep the same form.
constexpr std::string_view kInputOrderPrefix = "__kw_input_order_";
// Names an item's column by its variable id where the alias cannot be used: variable 7 gets
// __kw_with_7.
constexpr std::string_view kWithPrefix = "__kw_with_";

Expr plain_column(const PlanSchema& schema, size_t i) { return relational::col(schema.column(i)); }

// A column without a qualifier is owned by no alias.
bool owned_by(const PlanSchema& schema, size_t i, const std::string& alias) {
  const auto& q = schema.at(i).qualifier;
  return q && *q == alias;
}

// A relationship, or a node whose columns travel under its own name (a node unwound from a list
// has no shape of its own).
bool owns_entity_identity(const PlanSchema& schema, const std::string& alias) {
  return schema.index_of(alias, "edge_uuid").has_value() ||
         schema.index_of(alias, "node_uuid").has_value();
}

// Compares the bare field name and ignores the qualifier, so a column "name" of any relation
// counts as a match.
bool has_column_named(const PlanSchema& schema, std::string_view name) {
  for (size_t i = 0; i < schema.size(); ++i) {
    if (schema.field_name(i) == name) return true;
  }
  return false;
}

// Finds the outputs whose alias is already a column name in the input. With an input column
// n.name, the alias "name" on variable 7 maps to __kw_with_7. Items without an output variable are
// left out, since both the key and the new name come from that variable.
std::map<ir::VarId, std::string> with_renames(const std::vector<ir::ProjectItem>& items,
                                              const LogicalPlan& input) {
  std::map<ir::VarId, std::string> out;
  for (const auto& item : items) {
    if (!item.alias || !item.out_var) continue;
    if (has_column_named(*input.schema(), *item.alias)) {
      out[*item.out_var] = std::string(kWithPrefix) + std::to_string(item.out_var->value);
    }
  }
  return out;
}

// Passed-through entity: the new relation alias and the variable it ends up under.
struct EntityTarget {
  std::string rel;
  ir::VarId cur;
};

// An item whose output variable differs from its source moves to the alias of the new variable:
// source 3 with output 5 gives var_alias(5) and variable 5. With no output variable, or the same
// one, the entity keeps its present binding and its columns need no new qualifier.
EntityTarget entity_target(const ir::ProjectItem& item, ir::VarId v, const std::string& binding) {
  if (item.out_var && *item.out_var != v) return {var_alias(*item.out_var), *item.out_var};
  return {binding, v};
}

}  // namespace

// The pointer leads into the arena's own expression, so it must not outlive it.
const ir::VarId* var_ref(const ir::ExprArena& arena, ir::ExprId id) {
  if (const auto* v = arena[id].get_if<ir::IrExpr::VarRef>()) return &v->var;
  return nullptr;
}

LowerContext build_lower_context(const Lowerer& lowerer, const ir::ExprArena& arena,
                                 const VarNames& bindings) {
  PropNames props;
  LabelNames labels(lowerer.label_names.begin(), lowerer.label_names.end());
  if (lowerer.graph_catalog) {
    // emplace leaves an existing entry alone, so for an id known to both, the lowerer's own label
    // name wins over the catalog's.
    for (const auto& [id, name] : lowerer.graph_catalog->label_names) labels.emplace(id, name);
    for (const auto& [id, name] : lowerer.graph_catalog->property_names) {
      props.emplace(ir::PropId{id}, name);
    }
  }
  LowerContext ctx(arena, bindings, std::move(props));
  ctx.label_names = labels;
  // If two ids share a name, the one visited last is the id the name resolves to.
  for (const auto& [id, name] : labels) ctx.label_ids[name] = id;
  // These three are snapshots: shapes or value kinds added to the lowerer later do not appear in
  // this context. That is why lower_with builds a new one for its WHERE.
  ctx.node_shapes = lowerer.node_shapes();
  ctx.entity_values = lowerer.entity_values();
  ctx.null_values = lowerer.null_values();
  if (lowerer.project_dir) ctx.topology_dir = lowerer.project_dir->dir.string();
  ctx.statement_instant = lowerer.clock;
  ctx.parameter_types = lowerer.parameter_types;
  return ctx;
}

PlanResult lower_filter(LogicalPlan input, ir::ExprId predicate, const LowerContext& ctx) {
  KW_ASSIGN_OR_RETURN(Expr e, lower_expr(ctx, predicate));
  // Taken before the input is moved into the builder, because placing an error needs the schema
  // the predicate was lowered against.
  const relational::SchemaPtr schema = input.schema();
  auto plan = built(LogicalPlanBuilder(std::move(input)).filter(std::move(e)));
  if (!plan) return lower_fail(place_plan_error(ctx, *schema, {predicate}, plan.error()));
  return plan;
}

PlanResult lower_project(const std::vector<ir::ProjectItem>& items, bool distinct,
                         LogicalPlan input, const LowerContext& ctx) {
  std::vector<Expr> exprs;
  std::vector<ir::ExprId> ids;
  for (const auto& item : items) {
    KW_ASSIGN_OR_RETURN(Expr e, lower_expr(ctx, item.expr));
    exprs.push_back(item.alias ? e.alias(*item.alias) : std::move(e));
    ids.push_back(item.expr);
  }
  const relational::SchemaPtr schema = input.schema();
  auto builder = LogicalPlanBuilder(std::move(input)).project(std::move(exprs));
  // Runs after the projection, so rows are compared by the projected items alone.
  if (distinct) builder = std::move(builder).distinct();
  auto plan = built(std::move(builder));
  if (!plan) return lower_fail(place_plan_error(ctx, *schema, ids, plan.error()));
  return plan;
}

// Looks down from the top of the plan for an order that still holds. Filters are passed through, a
// projection counts only if it carried the keys as its last columns, and a sort gives its own
// keys. Any other node ends the search with no keys.
std::vector<relational::SortExpr> input_sort_keys(const LogicalPlan& plan) {
  if (const auto* f = plan.as<relational::Filter>()) return input_sort_keys(f->input);
  if (const auto* p = plan.as<relational::Projection>()) {
    auto keys = input_sort_keys(p->input);
    std::vector<relational::SortExpr> out;
    const auto& schema = *p->schema;
    // The order columns close the projection, one per key, each named for its key (and made
    // longer where a column of the query bears that name).
    if (keys.empty() || schema.size() < keys.size()) return out;
    // With five columns and two keys, first is 3, and columns 3 and 4 must be the order columns
    // for keys 0 and 1.
    const size_t first = schema.size() - keys.size();
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::string& name = schema.field_name(first + i);
      // A prefix test, so a name lengthened with underscores still passes. One mismatch means the
      // projection did not carry the order, and no keys are returned.
      if (!name.starts_with(std::string(kInputOrderPrefix) + std::to_string(i))) return {};
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      // The key is now read from the carried column, since the original expression may name
      // columns the projection dropped. Direction and null placement come from the key below.
      out.push_back({bare_col(schema.field_name(first + i)), keys[i].asc, keys[i].nulls_first});
    }
    return out;
  }
  if (const auto* s = plan.as<relational::Sort>()) return s->exprs;
  return {};
}

// Without a WHERE there is one projection, straight to the final names. With one, the first
// projection holds the input columns beside the new items, the filter runs over both, and a second
// projection keeps just the items. The bindings are replaced at the very end, so a failure leaves
// the caller's map as it was.
PlanResult lower_with(const Lowerer& lowerer, const ir::GraphOp::With& with, LogicalPlan input,
                      const ir::ExprArena& arena, VarNames& bindings) {
  const auto keys = input_sort_keys(input);
  const VarNames bindings_copy = bindings;
  const NodeShapes shapes = lowerer.node_shapes();
  const auto renames = with_renames(with.items, input);
  const auto& in_schema = *input.schema();
  const bool has_where = with.where_predicate.has_value();

  std::vector<Expr> projection;
  // final_bindings holds the names variables have after the whole WITH, first_bindings those they
  // have after the first projection, where the WHERE reads them. For alias total on variable 7
  // with a WHERE and no name clash, the first is total and the second __kw_with_7.
  std::vector<std::pair<ir::VarId, std::string>> final_bindings;
  std::vector<std::pair<ir::VarId, std::string>> first_bindings;
  std::vector<std::pair<ir::VarId, std::vector<std::string>>> new_shapes;
  std::vector<bool> unpacked_node(with.items.size(), false);

  // The WHERE may read variables the WITH does not pass on, and the second projection evaluates
  // items again, so all input columns must survive the first one.
  if (has_where) {
    for (size_t i = 0; i < in_schema.size(); ++i) projection.push_back(plain_column(in_schema, i));
  }
  auto ctx = build_lower_context(lowerer, arena, bindings);
  ctx.with_shared(input.schema());

  for (size_t idx = 0; idx < with.items.size(); ++idx) {
    const auto& item = with.items[idx];
    if (!item.alias) return lower_fail(LowerError::unsupported("WITH item without an alias"));
    const ir::VarId* ref = var_ref(arena, item.expr);
    if (ref) {
      auto it = bindings.find(*ref);
      if (it == bindings.end()) return lower_fail(LowerError::unbound_variable(*ref));
      const std::string binding = it->second;
      // An entity spans several columns and is passed on column by column; other references go on
      // as a single value below.
      const bool entity = owns_entity_identity(in_schema, binding) || shapes.contains(*ref);
      if (entity) {
        auto target = entity_target(item, *ref, binding);
        // Under a new variable the shape and the entity mark must be recorded again, as both are
        // kept by variable id.
        if (target.rel != binding) {
          auto s = shapes.find(*ref);
          if (s != shapes.end()) new_shapes.emplace_back(target.cur, s->second);
          if (ctx.entity_values.contains(*ref)) lowerer.add_entity_value(target.cur);
        }
        // With a WHERE, the columns of an entity that keeps its name are already in the projection
        // from the loop above; adding them again would duplicate them.
        if (!(has_where && target.rel == binding)) {
          for (size_t i = 0; i < in_schema.size(); ++i) {
            if (!owned_by(in_schema, i, binding)) continue;
            if (target.rel == binding) {
              projection.push_back(plain_column(in_schema, i));
            } else {
              projection.push_back(
                  plain_column(in_schema, i).alias_qualified(target.rel, in_schema.field_name(i)));
            }
          }
        }
        final_bindings.emplace_back(target.cur, target.rel);
        first_bindings.emplace_back(target.cur, target.rel);
        continue;
      }
    }
    std::string column;
    // The input columns stay in this projection, so items take prefixed names to avoid clashing
    // with them. The alias is given by the second projection.
    if (has_where) {
      column = item.out_var ? std::string(kWithPrefix) + std::to_string(item.out_var->value)
                            : std::string(kWithPrefix) + std::to_string(first_bindings.size());
    } else if (item.out_var && renames.contains(*item.out_var)) {
      column = renames.at(*item.out_var);
    } else {
      column = *item.alias;
    }
    KW_ASSIGN_OR_RETURN(Expr value, lower_expr(ctx, item.expr));
    // A plain reference to a variable known to be null passes that knowledge to its new variable.
    if (ref && item.out_var && ctx.null_values.values.contains(*ref)) {
      lowerer.add_null_value(*item.out_var);
    }
    if (item.out_var && is_list_of_nulls(ctx, item.expr, value)) {
      lowerer.add_null_list(*item.out_var);
    }
    if (!ref && item.out_var) {
      // If the type cannot be determined, the item is treated as an ordinary value and not
      // unpacked.
      auto type = value.get_type(in_schema);
      // A user's map keyed like an entity is still a map.
      const auto* fields =
          type && (*type)->id() == arrow::Type::STRUCT && !rel::is_user_map_type(**type)
              ? &static_cast<const arrow::StructType&>(**type)
              : nullptr;
      const bool node = fields != nullptr && fields->GetFieldByName("node_uuid") != nullptr;
      // A CASE or coalesce of relationships is one after WITH: its columns, the type under the
      // name a bound relationship keeps it, so that it is read and written as one. Any other
      // relationship value (read from a list, a path or a map) travels as an unwound one does:
      // its own fields as columns, read back whole as the value it was.
      const auto* call = arena[item.expr].get_if<ir::IrExpr::FunctionCall>();
      const bool chosen = arena[item.expr].get_if<ir::IrExpr::Case>() != nullptr ||
                          (call != nullptr && call->name == "coalesce");
      const bool relationship = fields != nullptr && !node &&
                                fields->GetFieldByName("edge_uuid") != nullptr &&
                                fields->GetFieldByName("rel_type") != nullptr;
      if (node || relationship) {
        const std::string rel = var_alias(*item.out_var);
        std::vector<std::string> props;
        for (const auto& f : fields->fields()) {
          KW_ASSIGN_OR_RETURN(Expr field,
                              engine(relational::call_builtin(
                                  "get_field", {value, relational::lit_str(f->name())})));
          // For a chosen relationship the type is projected twice, as rel_type_name here and as
          // rel_type below.
          if (relationship && chosen && f->name() == "rel_type") {
            projection.push_back(field.alias_qualified(rel, "rel_type_name"));
          }
          projection.push_back(field.alias_qualified(rel, f->name()));
          // The identity and the labels are not properties, so they stay out of the shape.
          if (f->name() != "node_uuid" && f->name() != "labels") props.push_back(f->name());
        }
        final_bindings.emplace_back(*item.out_var, rel);
        first_bindings.emplace_back(*item.out_var, rel);
        if (node) {
          // The node's properties, so that the whole node is read back with them.
          new_shapes.emplace_back(*item.out_var, std::move(props));
          lowerer.add_entity_value(*item.out_var);
        } else if (!chosen) {
          lowerer.add_entity_value(*item.out_var);
        }
        // Tells the second projection to copy this item's columns by qualifier instead of lowering
        // its expression again.
        unpacked_node[idx] = true;
        continue;
      }
    }
    projection.push_back(value.alias(column));
    if (item.out_var) {
      auto r = renames.find(*item.out_var);
      final_bindings.emplace_back(*item.out_var, r != renames.end() ? r->second : *item.alias);
      first_bindings.emplace_back(*item.out_var, column);
    }
  }

  // A column the query named like an order column keeps its name; the order column steps aside.
  std::vector<std::string> order_names;
  // Under DISTINCT the order columns are left out: rows equal in every item but different in a
  // sort key would otherwise all remain.
  if (!with.distinct) {
    for (size_t i = 0; i < keys.size(); ++i) {
      // If the projection already has __kw_input_order_0, the order column becomes
      // __kw_input_order_0_, which input_sort_keys still accepts.
      std::string name = std::string(kInputOrderPrefix) + std::to_string(i);
      const auto taken = [&](const std::string& candidate) {
        return std::ranges::any_of(projection, [&](const Expr& e) {
          if (const auto* a = e.as<relational::AliasExpr>()) return a->name == candidate;
          const auto* c = e.as<relational::Column>();
          return c != nullptr && c->name == candidate;
        });
      };
      while (taken(name)) name += "_";
      order_names.push_back(name);
    }
    // Appended last and in key order, the position input_sort_keys relies on.
    for (size_t i = 0; i < keys.size(); ++i) {
      projection.push_back(keys[i].expr.alias(order_names[i]));
    }
  }
  // The input is copied here, not moved, because in_schema refers to its schema and error
  // placement reads it again.
  auto projected = built(LogicalPlanBuilder(input).project(std::move(projection)));
  if (!projected) {
    std::vector<ir::ExprId> ids;
    for (const auto& item : with.items) ids.push_back(item.expr);
    return lower_fail(place_plan_error(ctx, *input.schema(), ids, projected.error()));
  }
  LogicalPlan result = std::move(*projected);
  // Must come before the WHERE is lowered, whose context takes its copy of the shapes from the
  // lowerer.
  for (auto& [var, shape] : new_shapes) lowerer.set_node_shape(var, shape);

  if (has_where) {
    // Starts from the old bindings and lays the new ones over them, so the predicate sees both and
    // an output wins over an input with the same variable.
    VarNames predicate_bindings = bindings_copy;
    for (const auto& [var, name] : first_bindings) predicate_bindings[var] = name;
    auto pctx = build_lower_context(lowerer, arena, predicate_bindings);
    pctx.with_shared(result.schema());
    KW_ASSIGN_OR_RETURN(Expr predicate, lower_expr(pctx, *with.where_predicate));
    KW_ASSIGN_OR_RETURN(LogicalPlan filtered,
                        built(LogicalPlanBuilder(std::move(result)).filter(std::move(predicate))));
    const auto fresh_shapes = lowerer.node_shapes();
    // Uses the bindings from before the WITH, since items are lowered again from the input columns
    // kept by the first projection.
    auto ctx2 = build_lower_context(lowerer, arena, bindings);
    ctx2.with_shared(filtered.schema());
    const auto& fs = *filtered.schema();
    std::vector<Expr> final_list;
    for (size_t idx = 0; idx < with.items.size(); ++idx) {
      const auto& item = with.items[idx];
      const ir::VarId* ref = var_ref(arena, item.expr);
      if (ref) {
        auto it = bindings.find(*ref);
        if (it == bindings.end()) return lower_fail(LowerError::unbound_variable(*ref));
        const std::string binding = it->second;
        if (owns_entity_identity(fs, binding) || fresh_shapes.contains(*ref)) {
          const auto target = entity_target(item, *ref, binding);
          for (size_t i = 0; i < fs.size(); ++i) {
            // Selects by the target alias, under which the first projection placed the columns,
            // whether renamed or not.
            if (owned_by(fs, i, target.rel)) final_list.push_back(plain_column(fs, i));
          }
          continue;
        }
      }
      if (unpacked_node[idx]) {
        const std::string rel = var_alias(*item.out_var);
        for (size_t i = 0; i < fs.size(); ++i) {
          if (owned_by(fs, i, rel)) final_list.push_back(plain_column(fs, i));
        }
        continue;
      }
      KW_ASSIGN_OR_RETURN(Expr value, lower_expr(ctx2, item.expr));
      std::string name = *item.alias;
      if (item.out_var) {
        // Must choose the same name as final_bindings did, or the variable would be bound to a
        // column that does not exist.
        if (auto r = renames.find(*item.out_var); r != renames.end()) name = r->second;
      }
      final_list.push_back(value.alias(name));
    }
    if (!with.distinct) {
      // Again the last columns, so the order can be followed through this projection, the filter
      // and the first projection.
      for (const auto& name : order_names) final_list.push_back(bare_col(name));
    }
    KW_ASSIGN_OR_RETURN(result,
                        built(LogicalPlanBuilder(std::move(filtered))
                                  .project(std::move(final_list))));
  }
  if (with.distinct) {
    KW_ASSIGN_OR_RETURN(result, built(LogicalPlanBuilder(std::move(result)).distinct()));
  }
  // Variables the WITH did not list go out of scope here. This has to wait until both projections
  // are built, as they look up source variables in the old map.
  bindings.clear();
  for (auto& [var, name] : final_bindings) bindings[var] = std::move(name);
  return result;
}

}  // namespace kw::rel
