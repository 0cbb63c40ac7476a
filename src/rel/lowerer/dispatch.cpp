/*
 * Extends a relational plan by one graph operator at a time. lower_op receives the plan built so
 * far and the variable bindings, which map a variable to the alias or column name that holds it,
 * and returns the new plan. Before a step that adds graph columns it may rename scalar columns,
 * then it picks the lowering routine by operator kind. Many of those routines change the bindings
 * in place, so operators must be lowered in their plan order with the same bindings. The small
 * helpers at the top build column expressions and turn engine failures into lowering errors, and
 * order_bound_sort_keys is a separate pass over a finished plan.
 */
#include <arrow/api.h>

#include <algorithm>
#include <map>

#include "contract/overloaded.h"
#include "ir/debug_text.h"
#include "rel/expr/lower_expr.h"
#include "rel/lowerer/lowering_steps.h"

namespace kw::rel {

using relational::Column;
using relational::Expr;
using relational::LogicalPlanBuilder;

LowerError engine_error(const relational::EngineError& error) {
  return LowerError::from_engine(error);
}

// Bridges the engine's result type to the one used for lowering, so that callers can hand over a
// builder chain and propagate failure with KW_ASSIGN_OR_RETURN. The builder overload below runs
// build() and ends up here.
PlanResult built(relational::RelResult<LogicalPlan> plan) {
  if (!plan) return lower_fail(engine_error(plan.error()));
  return std::move(*plan);
}
PlanResult built(LogicalPlanBuilder&& builder) { return built(std::move(builder).build()); }

// The alias depends on the id alone, so variable 7 gives "var_7" wherever it is asked for.
std::string var_alias(ir::VarId var) { return "var_" + std::to_string(var.value); }

Expr qcol(const std::string& relation, const std::string& name) {
  return relational::qualified_col(relation, name);
}

Expr col_text(const std::string& text) { return relational::col(text); }

// Builds the column with an explicitly empty relation, so the name is taken whole and refers to an
// unqualified column.
Expr bare_col(std::string name) { return relational::col(Column(std::nullopt, std::move(name))); }

// Keeps schema order and qualifiers. Projecting this list passes a plan's columns through
// unchanged, and callers append to it to add a column or use an earlier schema's list to drop
// helper columns.
std::vector<Expr> columns_of(const relational::PlanSchema& schema) {
  std::vector<Expr> out;
  out.reserve(schema.size());
  for (size_t i = 0; i < schema.size(); ++i) out.push_back(relational::col(schema.column(i)));
  return out;
}

bool has_qualified(const relational::PlanSchema& schema, const std::string& alias,
                   std::string_view name) {
  return schema.index_of(alias, name).has_value();
}

namespace {

LowerError not_lowered(const ir::GraphOp& op) {
  return LowerError::unsupported("operator not yet lowered (deferred to #577+): " +
                                 ir::debug_text(op));
}

// The order key of a value that plain comparison cannot order. A null value's key is null, not
// the text that ranks it above every value, so a descending sort still puts nulls last, as it
// does for a column of one kind.
LowerResult<Expr> order_key_of(Expr e) {
  // Built before the call below moves e away; swapping the two lines would test a moved-from
  // expression.
  Expr present = relational::is_not_null(e);
  KW_ASSIGN_OR_RETURN(Expr k, call_registered("cypher_order_key", {std::move(e)}));
  return case_when_else(std::move(present), std::move(k));
}

// Lowers one ORDER BY key and wraps it when its type needs an order key. A key whose type cannot
// be determined against the plan's schema is wrapped too, since plain comparison is not known to
// suit it.
LowerResult<Expr> sort_key_expr(const ir::SortKey& key, const LogicalPlan& plan,
                                const LowerContext& ctx) {
  KW_ASSIGN_OR_RETURN(Expr e, lower_expr(ctx, key.expr));
  auto type = e.get_type(*plan.schema());
  if (!type || needs_order_key(**type)) return order_key_of(std::move(e));
  return e;
}

}  // namespace

// Visits the plan bottom-up and rewrites the keys of Sort nodes whose types need an order key.
// Returning nullopt from the callback means the node stays as it is, which covers other node kinds
// and sorts with no key to wrap.
Result<LogicalPlan> order_bound_sort_keys(const LogicalPlan& plan) {
  auto out = relational::transform_plan_up(
      plan, [](const LogicalPlan& p) -> relational::RelResult<std::optional<LogicalPlan>> {
        const auto* sort = p.as<relational::Sort>();
        if (sort == nullptr) return std::nullopt;
        auto keys = p.expressions();
        bool changed = false;
        for (auto& key : keys) {
          auto type = key.get_type(*sort->input.schema());
          // Unlike sort_key_expr, a key whose type cannot be resolved is left alone here.
          if (!type || !needs_order_key(**type)) continue;
          auto wrapped = order_key_of(key);
          if (!wrapped) {
            // The callback must answer with an engine error. A lowering error that carries another
            // error is passed on as an external one, and the rest are reduced to their text.
            return relational::rel_fail(
                wrapped.error().carried_error()
                    ? relational::EngineError::external(wrapped.error().to_kw_error())
                    : relational::EngineError::plan(wrapped.error().to_string()));
          }
          key = std::move(*wrapped);
          changed = true;
        }
        if (!changed) return std::nullopt;
        KW_ASSIGN_OR_RETURN(auto rebuilt, p.with_new_exprs(std::move(keys), p.inputs()));
        return rebuilt;
      });
  if (!out) return fail(KwError::plan(relational::statement_message(out.error())));
  return std::move(*out);
}

namespace {

// Filters, projections without bound outputs, sorts, limits and skips.
PlanResult lower_relational_op(const ir::GraphOp& op, LogicalPlan plan, const LowerContext& ctx) {
  if (const auto* f = op.get_if<ir::GraphOp::Filter>()) {
    return lower_filter(std::move(plan), f->predicate, ctx);
  }
  if (const auto* p = op.get_if<ir::GraphOp::Project>()) {
    return lower_project(p->items, p->distinct, std::move(plan), ctx);
  }
  if (const auto* s = op.get_if<ir::GraphOp::Sort>()) {
    std::vector<relational::SortExpr> exprs;
    // Runs parallel to exprs: ids[i] is the source expression of exprs[i], which lets a failed
    // sort be related to the query's own expressions.
    std::vector<ir::ExprId> ids;
    for (const auto& key : s->keys) {
      KW_ASSIGN_OR_RETURN(Expr e, sort_key_expr(key, plan, ctx));
      exprs.push_back({std::move(e), key.order == ir::SortOrder::kAsc, key.nulls_first});
      ids.push_back(key.expr);
    }
    // Taken before the plan is moved into the builder, because the error path below still needs
    // the input schema.
    const relational::SchemaPtr schema = plan.schema();
    auto sorted = built(LogicalPlanBuilder(std::move(plan)).sort(std::move(exprs)));
    if (!sorted) return lower_fail(place_plan_error(ctx, *schema, ids, sorted.error()));
    return sorted;
  }
  if (const auto* l = op.get_if<ir::GraphOp::Limit>()) {
    // The arguments are rows to skip and rows to keep. A Skip of 5 becomes limit(5, nullopt) and a
    // Limit of 10 above it becomes limit(0, 10), which together give rows 6 to 15.
    return built(LogicalPlanBuilder(std::move(plan)).limit(0, static_cast<size_t>(l->count)));
  }
  if (const auto* s = op.get_if<ir::GraphOp::Skip>()) {
    return built(
        LogicalPlanBuilder(std::move(plan)).limit(static_cast<size_t>(s->count), std::nullopt));
  }
  return lower_fail(not_lowered(op));
}

// Columns that a graph scan or expansion adds are qualified by their variable and named after
// properties, so an unqualified scalar column of the same name (a WITH or UNWIND alias) would make
// the joined schema ambiguous. Before such a step every scalar variable's column moves to an
// internal name that no property can take; the variables keep pointing at their columns.
PlanResult shelter_scalar_columns(LogicalPlan plan, VarNames& bindings) {
  const auto& schema = *plan.schema();
  std::map<std::string, uint32_t> first_var;  // the smallest variable id names the column
  for (const auto& [var, name] : bindings) {
    // Names already moved keep their internal name on later passes, and variables without an
    // unqualified column of their name, such as entities known by a qualifier, have nothing to
    // move.
    if (name.starts_with("__kw_") || !schema.index_of(std::nullopt, name)) continue;
    auto [it, fresh] = first_var.emplace(name, var.value);
    // Several variables may share one column. If variables 9 and 4 both point at "x", the column
    // becomes "__kw_with_4" whatever order the bindings are walked in, and both variables are
    // pointed at it below.
    if (!fresh) it->second = std::min(it->second, var.value);
  }
  std::map<std::string, std::string> moved;
  for (const auto& [name, var] : first_var) moved.emplace(name, "__kw_with_" + std::to_string(var));
  if (moved.empty()) return plan;
  std::vector<Expr> projection;
  projection.reserve(schema.size());
  for (size_t i = 0; i < schema.size(); ++i) {
    Expr column = relational::col(schema.column(i));
    // A qualified column keeps its name even when it equals a moved one, because its qualifier
    // already tells them apart.
    if (!schema.at(i).qualifier) {
      if (auto it = moved.find(schema.field_name(i)); it != moved.end()) {
        projection.push_back(std::move(column).alias(it->second));
        continue;
      }
    }
    projection.push_back(std::move(column));
  }
  KW_ASSIGN_OR_RETURN(LogicalPlan out,
                      built(LogicalPlanBuilder(std::move(plan)).project(std::move(projection))));
  // Runs after the projection has been built, so a failure above leaves the bindings matching the
  // old columns.
  for (auto& [var, name] : bindings) {
    if (auto it = moved.find(name); it != moved.end()) name = it->second;
  }
  return out;
}

PlanResult lower_bound_project(const Lowerer& lowerer, const ir::GraphOp::Project& p,
                               LogicalPlan plan, const ir::ExprArena& arena, VarNames& bindings) {
  auto ctx = build_lower_context(lowerer, arena, bindings);
  ctx.with_shared(plan.schema());
  KW_ASSIGN_OR_RETURN(LogicalPlan out, lower_project(p.items, p.distinct, std::move(plan), ctx));
  // Bindings change after the items are lowered, so the items' expressions still see the names
  // that held before the projection. An item needs both an alias and an output variable to be
  // bound.
  for (const auto& item : p.items) {
    if (item.alias && item.out_var) bindings[*item.out_var] = *item.alias;
  }
  return out;
}

}  // namespace

PlanResult lower_op(const Lowerer& lowerer, const ir::GraphOp& op, LogicalPlan plan,
                    const ir::ExprArena& arena, VarNames& bindings, bool more_after_create,
                    bool in_range, const std::shared_ptr<arrow::RecordBatch>& bound_rows) {
  // Handles operators that leave the bindings alone. It captures the plan by reference, so it sees
  // the plan after any renaming below, and it moves the plan out, so it may run once at most.
  auto generic = [&]() -> PlanResult {
    auto ctx = build_lower_context(lowerer, arena, bindings);
    ctx.with_shared(plan.schema());
    return lower_relational_op(op, std::move(plan), ctx);
  };
  const bool adds_graph_columns =
      op.get_if<ir::GraphOp::NodeScan>() != nullptr ||
      op.get_if<ir::GraphOp::EdgeScan>() != nullptr ||
      op.get_if<ir::GraphOp::TypedEdgeScan>() != nullptr ||
      op.get_if<ir::GraphOp::Expand>() != nullptr || op.get_if<ir::GraphOp::Optional>() != nullptr ||
      // Unwinding nodes or relationships gives their fields columns qualified by the variable.
      op.get_if<ir::GraphOp::Unwind>() != nullptr;
  // Rows bound by the write driver keep their column names: the driver reads them back through
  // its own bindings and renames shadowed scalars itself.
  if (adds_graph_columns && !in_range) {
    // Replaces the plan and updates the bindings together. Lowering contexts are built after this
    // point, inside the branches; one built earlier could hold stale column names.
    KW_ASSIGN_OR_RETURN(plan, shelter_scalar_columns(std::move(plan), bindings));
  }
  // One branch runs per call, which is why each may move the plan. The Union branch ignores the
  // incoming plan and lowers its inputs by themselves. Kinds without a branch of their own fall to
  // the last one, where lower_relational_op handles filters, sorts, limits and skips and reports
  // the others as unsupported.
  return std::visit(
      Overloaded{
          [&](const ir::GraphOp::NodeScan& s) {
            return lower_node_scan(lowerer, s, std::move(plan), bindings, in_range, bound_rows);
          },
          [&](const ir::GraphOp::EdgeScan& s) -> PlanResult {
            // The scan is lowered as a plan of its own and then combined with the incoming rows;
            // in_range is passed on to that combining step.
            KW_ASSIGN_OR_RETURN(LogicalPlan scan,
                                scan_edge_variable(s.var, s.ty, bindings, lowerer));
            return lower_combine_with_scan(std::move(plan), std::move(scan), in_range);
          },
          [&](const ir::GraphOp::TypedEdgeScan& s) -> PlanResult {
            KW_ASSIGN_OR_RETURN(LogicalPlan scan,
                                scan_typed_edge_variable(s.var, s.rel_ty, bindings, lowerer));
            return lower_combine_with_scan(std::move(plan), std::move(scan), in_range);
          },
          [&](const ir::GraphOp::Expand& e) {
            return lower_expand(lowerer, e, std::move(plan), bindings);
          },
          [&](const ir::GraphOp::RelationshipUnique& r) {
            return lower_relationship_unique(r, std::move(plan), bindings);
          },
          [&](const ir::GraphOp::Project& p) -> PlanResult {
            for (const auto& item : p.items) {
              // A single item with an output variable is enough to take the binding route for the
              // whole projection.
              if (item.out_var) {
                return lower_bound_project(lowerer, p, std::move(plan), arena, bindings);
              }
            }
            return generic();
          },
          [&](const ir::GraphOp::Aggregate& a) -> PlanResult {
            auto ctx = build_lower_context(lowerer, arena, bindings);
            // The context takes its schema from the plan, so this must come before the plan is
            // moved into the call. The unwind and call branches follow the same order.
            ctx.with_shared(plan.schema());
            return lower_aggregate(a, std::move(plan), arena, ctx, bindings);
          },
          [&](const ir::GraphOp::Optional& o) {
            return lower_optional(lowerer, o, std::move(plan), bindings);
          },
          [&](const ir::GraphOp::Exists& e) {
            return lower_exists(lowerer, e, std::move(plan), bindings);
          },
          [&](const ir::GraphOp::PatternComprehension& p) {
            return lower_pattern_comprehension(lowerer, *p.child, p.output, std::move(plan),
                                               bindings);
          },
          [&](const ir::GraphOp::ListElementPatternComprehension& l) {
            return lower_list_element_pattern_comprehension(lowerer, l, std::move(plan), arena,
                                                            bindings);
          },
          [&](const ir::GraphOp::Union& u) { return lower_union(lowerer, u); },
          [&](const ir::GraphOp::Unwind& u) -> PlanResult {
            auto ctx = build_lower_context(lowerer, arena, bindings);
            ctx.with_shared(plan.schema());
            return lower_unwind(lowerer, u, std::move(plan), ctx, bindings);
          },
          [&](const ir::GraphOp::Call& c) -> PlanResult {
            auto ctx = build_lower_context(lowerer, arena, bindings);
            ctx.with_shared(plan.schema());
            return lower_call(c, std::move(plan), ctx, bindings);
          },
          [&](const ir::GraphOp::Create& c) {
            return lower_create(lowerer, c, std::move(plan), arena, bindings, more_after_create);
          },
          [&](const ir::GraphOp::Delete& d) {
            return lower_delete(lowerer, d, std::move(plan), arena, bindings);
          },
          [&](const ir::GraphOp::Set& s) {
            return lower_set(lowerer, s, std::move(plan), arena, bindings);
          },
          [&](const ir::GraphOp::Remove& r) {
            return lower_remove(lowerer, r, std::move(plan), bindings);
          },
          [&](const ir::GraphOp::With& w) {
            return lower_with(lowerer, w, std::move(plan), arena, bindings);
          },
          [&](const auto&) { return generic(); },
      },
      op.value);
}

}  // namespace kw::rel
