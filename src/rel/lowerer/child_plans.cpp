#include <arrow/api.h>

#include <algorithm>
#include <set>
#include <span>

#include "plan/optional_match_node.h"
#include "plan/unwind_node.h"
#include "rel/expr/lower_expr.h"
#include "rel/lowerer/lowering_steps.h"
#include "relational/functions/function.h"

namespace kw::rel {

using relational::Expr;
using relational::JoinType;
using relational::LogicalPlanBuilder;
using relational::PlanSchema;

namespace {

bool binds_var(const ir::GraphOp& op, ir::VarId v) {
  if (const auto* s = op.get_if<ir::GraphOp::NodeScan>()) return s->var == v;
  if (const auto* s = op.get_if<ir::GraphOp::EdgeScan>()) return s->var == v;
  if (const auto* s = op.get_if<ir::GraphOp::TypedEdgeScan>()) return s->var == v;
  if (const auto* e = op.get_if<ir::GraphOp::Expand>()) {
    return e->src == v || e->edge == v || e->dst == v;
  }
  return false;
}

bool arena_mentions(const ir::ExprArena& arena, ir::VarId v) {
  return std::any_of(arena.nodes().begin(), arena.nodes().end(), [&](const ir::IrExpr& node) {
    const auto* r = node.get_if<ir::IrExpr::VarRef>();
    return r && r->var == v;
  });
}

bool mentions_var(const ir::GraphPlan& plan, ir::VarId v);

bool child_mentions_var(const ir::GraphOp& op, ir::VarId v) {
  if (const auto* o = op.get_if<ir::GraphOp::Optional>()) return mentions_var(*o->child, v);
  if (const auto* e = op.get_if<ir::GraphOp::Exists>()) return mentions_var(*e->child, v);
  if (const auto* p = op.get_if<ir::GraphOp::PatternComprehension>()) {
    return mentions_var(*p->child, v);
  }
  if (const auto* l = op.get_if<ir::GraphOp::ListElementPatternComprehension>()) {
    return mentions_var(*l->child, v);
  }
  if (const auto* u = op.get_if<ir::GraphOp::Union>()) {
    return std::any_of(u->inputs.begin(), u->inputs.end(),
                       [&](const ir::GraphPlan& input) { return mentions_var(input, v); });
  }
  return false;
}

bool mentions_var(const ir::GraphPlan& plan, ir::VarId v) {
  if (arena_mentions(plan.exprs, v)) return true;
  return std::any_of(plan.ops.begin(), plan.ops.end(), [&](const ir::GraphOp& op) {
    return binds_var(op, v) || child_mentions_var(op, v);
  });
}

// The child reads an outer variable that it does not bind itself: it is correlated through
// values of the outer rows.
bool references_outer_value(const ir::GraphPlan& child, const VarNames& outer) {
  for (ir::VarId v : sorted_vars(outer)) {
    if (child.ops.empty()) {
      if (arena_mentions(child.exprs, v)) return true;
      continue;
    }
    if (!mentions_var(child, v)) continue;
    const bool bound_here = std::any_of(child.ops.begin(), child.ops.end(),
                                        [&](const ir::GraphOp& op) { return binds_var(op, v); });
    if (!bound_here) return true;
  }
  return false;
}

// A pattern that shares no variable with the outer rows holds for every row when it has any
// match at all.
PlanResult uncorrelated_exists(LogicalPlan outer, LogicalPlan child, bool negated) {
  const auto outer_schema = outer.schema();
  KW_ASSIGN_OR_RETURN(Expr count,
                      engine(relational::aggregate_builtin("count", {relational::wildcard()})));
  const std::string name = "__kw_exists_count";
  KW_ASSIGN_OR_RETURN(
      LogicalPlan counted,
      built(LogicalPlanBuilder(std::move(child)).aggregate({}, {count.alias(name)})));
  Expr test = relational::binary(bare_col(name),
                                 negated ? relational::Operator::kEq : relational::Operator::kGt,
                                 relational::lit_i64(0));
  return built(LogicalPlanBuilder(std::move(outer))
                   .cross_join(std::move(counted))
                   .filter(std::move(test))
                   .project(columns_of(*outer_schema)));
}

bool has_identity(const PlanSchema& schema, const std::string& alias) {
  return schema.index_of(alias, "node_uuid") || schema.index_of(alias, "edge_uuid");
}

// The one column that holds a variable as a value: a plain column of its name, or the column
// its qualified name gives (the relationship list of a variable-length pattern).
std::optional<relational::Column> value_column(const PlanSchema& schema, const std::string& alias) {
  if (schema.index_of(std::nullopt, alias)) return relational::Column(std::nullopt, alias);
  auto column = relational::Column::from_qualified_name(alias);
  if (column.relation && schema.has_column(column)) return column;
  return std::nullopt;
}

}  // namespace

namespace {

// Outer variables the optional part reads from the outer rows rather than scanning afresh: a
// plain value (nothing to scan), and an entity the part does not expand from. A scan of such an
// entity crosses every node or relationship of the graph with the rest, and never yields the
// null an earlier optional part may have left for a WHERE to test. An entity the part expands
// from is scanned: a null one matches nothing there, which the scan gives too. So is a plain
// value (a null) that the pattern names as a node or relationship: the part's own scan gives it
// the entity's columns, and the join meets no identity with it.
std::set<ir::VarId> outer_variables_to_feed(const ir::GraphPlan& child, const PlanSchema& outer,
                                            const VarNames& bindings) {
  std::set<ir::VarId> fed;
  for (ir::VarId v : sorted_vars(bindings)) {
    if (!mentions_var(child, v)) continue;
    const std::string& alias = bindings.at(v);
    std::optional<size_t> identity = outer.index_of(alias, "node_uuid");
    if (!identity) identity = outer.index_of(alias, "edge_uuid");
    if (identity) {
      const bool in_pattern =
          std::any_of(child.ops.begin(), child.ops.end(), [&](const ir::GraphOp& op) {
            return op.get_if<ir::GraphOp::Expand>() != nullptr && binds_var(op, v);
          });
      if (!in_pattern) fed.insert(v);
    } else if (value_column(outer, alias)) {
      const bool in_pattern = std::any_of(child.ops.begin(), child.ops.end(),
                                          [&](const ir::GraphOp& op) { return binds_var(op, v); });
      if (!in_pattern) fed.insert(v);
    }
  }
  return fed;
}

// The untyped scans the binder puts first for the outer variables the part names.
size_t leading_outer_scans(const ir::GraphPlan& child, const VarNames& outer) {
  size_t n = 0;
  for (const auto& op : child.ops) {
    const auto* node = op.get_if<ir::GraphOp::NodeScan>();
    const auto* edge = op.get_if<ir::GraphOp::EdgeScan>();
    const bool untyped_outer = (node && !node->ty && outer.contains(node->var)) ||
                               (edge && !edge->ty && outer.contains(edge->var));
    if (!untyped_outer) break;
    ++n;
  }
  return n;
}

bool is_scan_of(const ir::GraphOp& op, const std::set<ir::VarId>& vars) {
  if (const auto* s = op.get_if<ir::GraphOp::NodeScan>()) return vars.contains(s->var);
  if (const auto* s = op.get_if<ir::GraphOp::EdgeScan>()) return vars.contains(s->var);
  return false;
}

// The optional part over the distinct outer values of the fed variables, so that a WHERE
// reading them sees each outer row's own values, nulls included.
PlanResult lower_fed_optional(const Lowerer& lowerer, const ir::GraphOp::Optional& op,
                              const LogicalPlan& plan, const VarNames& bindings,
                              const std::set<ir::VarId>& fed, VarNames& child_bindings,
                              std::vector<relational::Column>& value_columns) {
  const auto& outer = *plan.schema();
  std::set<std::string> entity_aliases;
  std::set<relational::Column> values;
  for (ir::VarId v : fed) {
    const std::string& alias = bindings.at(v);
    child_bindings.emplace(v, alias);
    if (has_identity(outer, alias)) {
      entity_aliases.insert(alias);
    } else if (auto column = value_column(outer, alias)) {
      values.insert(std::move(*column));
    }
  }
  std::vector<relational::Column> needed;
  for (size_t i = 0; i < outer.size(); ++i) {
    const auto& q = outer.at(i).qualifier;
    if ((q && entity_aliases.contains(*q)) || values.contains(outer.column(i))) {
      needed.push_back(outer.column(i));
    }
  }
  value_columns.assign(values.begin(), values.end());
  // An earlier OPTIONAL MATCH gives each of its outer rows at least once and no other, so the
  // distinct values of columns its outer input holds are read from that input: a chain of parts
  // that read the outer rows runs each part once, not once per part above it.
  const LogicalPlan* source = &plan;
  while (const auto* ext = source->as<relational::Extension>()) {
    const auto* earlier = dynamic_cast<const plan::OptionalMatchNode*>(ext->node.get());
    if (earlier == nullptr) break;
    const auto& below = *earlier->outer.schema();
    const bool holds = std::all_of(needed.begin(), needed.end(), [&](const auto& c) {
      return below.maybe_index_of_column(c).has_value();
    });
    if (!holds) break;
    source = &earlier->outer;
  }
  std::vector<Expr> columns;
  for (const auto& c : needed) columns.push_back(relational::col(c));
  KW_ASSIGN_OR_RETURN(LogicalPlan start,
                      built(LogicalPlanBuilder(*source).project(std::move(columns)).distinct()));
  const std::span<const ir::GraphOp> ops = op.child->ops;
  const size_t leading = leading_outer_scans(*op.child, bindings);
  for (size_t i = 0; i < ops.size(); ++i) {
    if (i < leading && is_scan_of(ops[i], fed)) continue;
    KW_ASSIGN_OR_RETURN(start, lower_ops_onto(lowerer, ops.subspan(i, 1), op.child->exprs,
                                              child_bindings, std::move(start), nullptr));
  }
  return start;
}

}  // namespace

PlanResult lower_optional(const Lowerer& lowerer, const ir::GraphOp::Optional& op,
                          LogicalPlan plan, VarNames& bindings) {
  VarNames child_bindings;
  std::vector<relational::Column> value_columns;
  const auto fed = outer_variables_to_feed(*op.child, *plan.schema(), bindings);
  KW_ASSIGN_OR_RETURN(
      LogicalPlan child,
      fed.empty() ? lower_ops(lowerer, op.child->ops, op.child->exprs, child_bindings)
                  : lower_fed_optional(lowerer, op, plan, bindings, fed, child_bindings,
                                       value_columns));
  auto keys = compute_join_keys(plan, child, bindings, child_bindings);
  // A fed value joins on itself, and the outer rows already hold its column.
  for (const relational::Column& column : value_columns) {
    const auto oi = plan.schema()->maybe_index_of_column(column);
    const auto ii = child.schema()->maybe_index_of_column(column);
    if (!oi || !ii) continue;
    keys.keys.emplace_back(*oi, *ii);
    std::erase(keys.inner_keep_idx, *ii);
  }
  for (const auto& [v, name] : child_bindings) bindings.emplace(v, name);
  // A variable the outer rows hold only as a value is read from the optional rows' entity.
  for (ir::VarId v : sorted_vars(child_bindings)) {
    const std::string& child_alias = child_bindings.at(v);
    if (!has_identity(*plan.schema(), bindings.at(v)) &&
        has_identity(*child.schema(), child_alias)) {
      bindings[v] = child_alias;
    }
  }
  KW_ASSIGN_OR_RETURN(auto node,
                      engine(plan::OptionalMatchNode::make(std::move(plan), std::move(child),
                                                           std::move(keys.keys),
                                                           std::move(keys.inner_keep_idx))));
  return built(LogicalPlanBuilder::extension(std::move(node)));
}

PlanResult lower_exists(const Lowerer& lowerer, const ir::GraphOp::Exists& op, LogicalPlan plan,
                        VarNames& bindings) {
  const auto& child = *op.child;
  if (child.ops.size() == 1) {
    if (const auto* u = child.ops.front().get_if<ir::GraphOp::Union>()) {
      return lower_or_pattern_predicate(lowerer, u->inputs, op.negated, std::move(plan), bindings);
    }
  }
  std::span<const ir::GraphOp> ops = child.ops;
  std::optional<LogicalPlan> child_plan;
  VarNames child_bindings;
  if (!ops.empty() && ops.back().get_if<ir::GraphOp::Project>()) {
    ops = ops.first(ops.size() - 1);
    if (references_outer_value(child, bindings)) {
      child_bindings = bindings;
      KW_ASSIGN_OR_RETURN(child_plan, lower_ops_onto(lowerer, ops, child.exprs, child_bindings,
                                                     plan, nullptr));
    }
  }
  if (!child_plan) {
    KW_ASSIGN_OR_RETURN(child_plan, lower_ops(lowerer, ops, child.exprs, child_bindings));
  }
  auto keys = compute_join_keys(plan, *child_plan, bindings, child_bindings).keys;
  if (keys.empty()) return uncorrelated_exists(std::move(plan), std::move(*child_plan), op.negated);
  return semi_or_anti_join(std::move(plan), std::move(*child_plan), keys, op.negated);
}

PlanResult lower_list_element_pattern_comprehension(
    const Lowerer& lowerer, const ir::GraphOp::ListElementPatternComprehension& op,
    LogicalPlan plan, const ir::ExprArena& arena, VarNames& bindings) {
  const auto outer_schema = plan.schema();
  std::vector<size_t> identity;
  for (size_t i = 0; i < outer_schema->size(); ++i) {
    const auto& n = outer_schema->field_name(i);
    if (n == "node_id" || n == "edge_id") identity.push_back(i);
  }
  if (identity.empty()) {
    return lower_fail(LowerError::unsupported(
        "graph-valued list comprehension requires an outer entity identity"));
  }
  auto ctx = build_lower_context(lowerer, arena, bindings);
  ctx.with_shared(outer_schema);
  KW_ASSIGN_OR_RETURN(Expr list, lower_expr(ctx, op.list_expr));
  KW_ASSIGN_OR_RETURN(auto list_type, engine(list.get_type(*outer_schema)));
  if (list_type->id() != arrow::Type::LIST) {
    return lower_fail(
        LowerError::invalid_argument_type("nested pattern comprehension source must be a list"));
  }
  const auto element_type = list_type->field(0)->type();
  if (element_type->id() != arrow::Type::STRUCT) {
    return lower_fail(LowerError::invalid_argument_type(
        "nested pattern comprehension elements must be node values"));
  }
  // One row per position of the list, the element spread under the loop variable's alias.
  auto p1_exprs = columns_of(*outer_schema);
  p1_exprs.push_back(list.alias("__kw_list_source"));
  KW_ASSIGN_OR_RETURN(LogicalPlan p1,
                      built(LogicalPlanBuilder(std::move(plan)).project(std::move(p1_exprs))));
  const Expr source = bare_col("__kw_list_source");
  KW_ASSIGN_OR_RETURN(Expr length, engine(relational::call_builtin("array_length", {source})));
  Expr last = relational::binary(relational::cast(length, arrow::int64()),
                                 relational::Operator::kMinus, relational::lit_i64(1));
  KW_ASSIGN_OR_RETURN(Expr indices, call_registered("cypher_range", {relational::lit_i64(0), last,
                                                                     relational::lit_i64(1)}));
  auto p2_exprs = columns_of(*p1.schema());
  p2_exprs.push_back(indices.alias("__kw_list_indices"));
  KW_ASSIGN_OR_RETURN(LogicalPlan p2, built(LogicalPlanBuilder(p1).project(std::move(p2_exprs))));
  KW_ASSIGN_OR_RETURN(auto unwind,
                      engine(plan::UnwindNode::make(
                          std::move(p2), bare_col("__kw_list_indices"), "__kw_list_index",
                          arrow::field("__kw_list_index", arrow::int64(), true))));
  KW_ASSIGN_OR_RETURN(LogicalPlan p3, built(LogicalPlanBuilder::extension(std::move(unwind))));
  const Expr index = bare_col("__kw_list_index");
  Expr position = relational::binary(index, relational::Operator::kPlus, relational::lit_i64(1));
  KW_ASSIGN_OR_RETURN(Expr element,
                      engine(relational::call_builtin("array_element", {source, position})));
  const std::string loop_alias = var_alias(op.loop_var);
  auto p4_exprs = columns_of(*p3.schema());
  for (const auto& f : element_type->fields()) {
    KW_ASSIGN_OR_RETURN(Expr field, engine(relational::call_builtin(
                                        "get_field", {element, relational::lit_str(f->name())})));
    p4_exprs.push_back(field.alias_qualified(loop_alias, f->name()));
  }
  KW_ASSIGN_OR_RETURN(LogicalPlan p4,
                      built(LogicalPlanBuilder(std::move(p3)).project(std::move(p4_exprs))));
  bindings[op.loop_var] = loop_alias;

  KW_ASSIGN_OR_RETURN(LogicalPlan p6, lower_pattern_comprehension(
                                          lowerer, *op.child, op.pattern_output, std::move(p4),
                                          bindings));
  auto ctx6 = build_lower_context(lowerer, arena, bindings);
  ctx6.with_shared(p6.schema());
  if (op.filter) {
    KW_ASSIGN_OR_RETURN(p6, lower_filter(std::move(p6), *op.filter, ctx6));
    ctx6.with_shared(p6.schema());
  }
  Expr value = qcol(loop_alias, "node_uuid");
  if (op.projection) {
    KW_ASSIGN_OR_RETURN(value, lower_expr(ctx6, *op.projection));
  }
  KW_ASSIGN_OR_RETURN(auto value_type, engine(value.get_type(*p6.schema())));

  // Back to one row per outer row, the values in list order.
  const std::string n_name = "__kw_list_pattern_" + std::to_string(op.output.value);
  std::vector<Expr> groups;
  std::vector<std::pair<Expr, Expr>> on;
  for (size_t k = 0; k < identity.size(); ++k) {
    const std::string key = "__kw_list_row_key_" + std::to_string(k);
    groups.push_back(relational::col(outer_schema->column(identity[k])).alias(key));
    on.emplace_back(relational::col(outer_schema->column(identity[k])), bare_col(key));
  }
  KW_ASSIGN_OR_RETURN(Expr agg, engine(relational::aggregate_builtin("array_agg", {value}, false,
                                                                     {{index, true, true}})));
  KW_ASSIGN_OR_RETURN(
      LogicalPlan grouped,
      built(LogicalPlanBuilder(std::move(p6)).aggregate(std::move(groups), {agg.alias(n_name)})));
  KW_ASSIGN_OR_RETURN(Expr empty, empty_list_of(value_type));
  KW_ASSIGN_OR_RETURN(Expr filled,
                      engine(relational::call_builtin("coalesce", {bare_col(n_name), empty})));
  std::vector<Expr> out = columns_of(*outer_schema);
  out.push_back(filled.alias(n_name));
  KW_ASSIGN_OR_RETURN(LogicalPlan result,
                      built(LogicalPlanBuilder(std::move(p1))
                                .join(std::move(grouped), JoinType::kLeft, std::move(on))
                                .project(std::move(out))));
  bindings[op.output] = n_name;
  return result;
}

}  // namespace kw::rel
