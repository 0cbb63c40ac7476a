/*
 * Ties a subplan, such as a pattern predicate or a pattern comprehension, to the rows of an outer
 * plan by joining instead of running it once per row. The subplan is lowered with bindings of its
 * own, compute_join_keys pairs up the columns of variables that both sides bind, and the subplan's
 * key columns are renamed before the join. Predicates become semi or anti joins, while
 * comprehensions are grouped by the keys and left joined. Keys are column positions, so they hold
 * only for the two plans they were computed from.
 */
#include <arrow/api.h>

#include <algorithm>
#include <array>
#include <set>

#include "rel/expr/lower_expr.h"
#include "rel/lowerer/lowering_steps.h"
#include "relational/functions/function.h"

namespace kw::rel {

using relational::Expr;
using relational::JoinType;
using relational::LogicalPlanBuilder;
using relational::PlanSchema;

namespace {

// The order is the order of preference: the first column that both sides have becomes the key.
constexpr std::array<std::string_view, 3> kCorrelationColumns = {"node_id", "node_uuid",
                                                                 "edge_uuid"};

// Ignores qualifiers, unlike index_of with an alias, and so finds a value passed on as a plain
// column.
std::optional<size_t> first_named(const PlanSchema& schema, std::string_view name) {
  for (size_t i = 0; i < schema.size(); ++i) {
    if (schema.field_name(i) == name) return i;
  }
  return std::nullopt;
}

// Orders by position in the outer plan, so that key number i can mean the same outer column in
// several subplans.
void sort_keys(JoinKeys& keys) {
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::string numbered(std::string_view prefix, size_t i) {
  return std::string(prefix) + std::to_string(i);
}

// Both kinds return outer rows at most once and add no columns: semi keeps rows with a match, anti
// those without.
JoinType semi_or_anti(bool negated) { return negated ? JoinType::kLeftAnti : JoinType::kLeftSemi; }

}  // namespace

// Sorting by id makes the order of the keys independent of how the map iterates.
std::vector<ir::VarId> sorted_vars(const VarNames& bindings) {
  std::vector<ir::VarId> out;
  for (const auto& [v, name] : bindings) out.push_back(v);
  std::sort(out.begin(), out.end(), [](ir::VarId a, ir::VarId b) { return a.value < b.value; });
  return out;
}

Expr join_key_column(const PlanSchema& schema, size_t i) {
  return relational::col(schema.column(i));
}

// Gives pairs of outer and inner column positions for the variables bound on both sides, plus the
// inner columns that don't belong to a shared variable. No shared variable means no keys, which
// callers must handle.
JoinKeyResult compute_join_keys(const LogicalPlan& outer, const LogicalPlan& inner,
                                const VarNames& outer_bindings, const VarNames& inner_bindings) {
  const auto& os = *outer.schema();
  const auto& is = *inner.schema();
  JoinKeyResult out;
  std::set<std::string> shared;
  for (ir::VarId v : sorted_vars(outer_bindings)) {
    auto inner_it = inner_bindings.find(v);
    if (inner_it == inner_bindings.end()) continue;
    const std::string& a = outer_bindings.at(v);
    const std::string& b = inner_it->second;
    for (auto c : kCorrelationColumns) {
      auto oi = os.index_of(a, c);
      auto ii = is.index_of(b, c);
      // One pair identifies the variable, so the search stops there. If the outer plan has only
      // node_uuid and the inner one has node_id too, node_id is passed over and the uuids are
      // paired.
      if (oi && ii) {
        out.keys.emplace_back(*oi, *ii);
        break;
      }
    }
    std::set<size_t> identity_of_b;
    for (auto c : kCorrelationColumns) {
      if (auto ii = is.index_of(b, c)) identity_of_b.insert(*ii);
    }
    // Asks whether a key already uses an identity column of this inner alias; only if none does is
    // the plain column tried.
    const bool covered = std::any_of(out.keys.begin(), out.keys.end(), [&](const auto& k) {
      return identity_of_b.contains(k.second);
    });
    if (!covered) {
      // The outer plan holds the variable as a plain column: pair it with the child's identity.
      auto oi = first_named(os, a);
      auto ii = is.index_of(b, "node_uuid");
      if (!ii) ii = is.index_of(b, "edge_uuid");
      if (oi && ii) out.keys.emplace_back(*oi, *ii);
    }
    // A variable counts as shared only if the outer plan has an identity column for it. One held
    // as a plain value doesn't, so the inner plan's columns for it stay in inner_keep_idx.
    for (auto c : kCorrelationColumns) {
      if (os.index_of(a, c)) {
        shared.insert(b);
        break;
      }
    }
  }
  for (size_t i = 0; i < is.size(); ++i) {
    const auto& q = is.at(i).qualifier;
    // Columns without a qualifier belong to no variable and are kept.
    if (!q || !shared.contains(*q)) out.inner_keep_idx.push_back(i);
  }
  return out;
}

LowerResult<Expr> empty_list_of(const std::shared_ptr<arrow::DataType>& item) {
  auto builder = arrow::MakeBuilder(item);
  if (!builder.ok()) return lower_fail(LowerError::from_arrow(builder.status()));
  // Finishing the builder with nothing appended gives an array of length zero, which becomes the
  // list's content.
  auto array = (*builder)->Finish();
  if (!array.ok()) return lower_fail(LowerError::from_arrow(array.status()));
  auto type = arrow::list(arrow::field("item", item, true));
  return relational::lit(std::make_shared<arrow::ListScalar>(*array, std::move(type)));
}

// The child's key columns are renamed first: the child scans its own copies of the shared
// variables under the same aliases as the outer plan.
PlanResult semi_or_anti_join(LogicalPlan outer, LogicalPlan child, const JoinKeys& keys,
                             bool negated) {
  std::vector<Expr> key_columns;
  std::vector<std::pair<Expr, Expr>> on;
  // Example: keys (4, 0) and (7, 2) rename child columns 0 and 2 to __exists_key_0 and
  // __exists_key_1, and match them with outer columns 4 and 7.
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string name = numbered("__exists_key_", i);
    key_columns.push_back(join_key_column(*child.schema(), keys[i].second).alias(name));
    on.emplace_back(join_key_column(*outer.schema(), keys[i].first), bare_col(name));
  }
  KW_ASSIGN_OR_RETURN(LogicalPlan projected,
                      built(LogicalPlanBuilder(std::move(child)).project(std::move(key_columns))));
  return built(LogicalPlanBuilder(std::move(outer))
                   .join(std::move(projected), semi_or_anti(negated), std::move(on)));
}

// Reduces the alternatives to their key columns, stacks them with a union and joins once. Negated,
// a row therefore survives only if none of the alternatives matches it.
PlanResult lower_or_pattern_predicate(const Lowerer& lowerer,
                                      const std::vector<ir::GraphPlan>& alternatives, bool negated,
                                      LogicalPlan outer, const VarNames& outer_bindings) {
  std::optional<LogicalPlan> accumulated;
  std::vector<size_t> reference;
  for (const auto& alt : alternatives) {
    // Fresh for each alternative, so it scans its own copies of the variables and meets the outer
    // plan only through the keys.
    VarNames alt_bindings;
    KW_ASSIGN_OR_RETURN(LogicalPlan p, lower_ops(lowerer, alt.ops, alt.exprs, alt_bindings));
    auto keys = compute_join_keys(outer, p, outer_bindings, alt_bindings).keys;
    if (keys.empty()) {
      return lower_fail(
          LowerError::unsupported("pattern predicate must share at least one bound variable"));
    }
    sort_keys(keys);
    std::vector<size_t> outer_idx;
    for (const auto& k : keys) outer_idx.push_back(k.first);
    if (!accumulated) {
      // The first alternative sets the outer columns that the rest must repeat. If it uses columns
      // 0 and 5 and another only 0, the union's columns wouldn't line up, so the predicate is
      // refused.
      reference = outer_idx;
    } else if (outer_idx != reference) {
      return lower_fail(LowerError::unsupported(
          "OR pattern predicates must correlate on the same bound variables"));
    }
    std::vector<Expr> cols;
    for (size_t i = 0; i < keys.size(); ++i) {
      cols.push_back(
          join_key_column(*p.schema(), keys[i].second).alias(numbered("__exists_key_", i)));
    }
    KW_ASSIGN_OR_RETURN(LogicalPlan projected,
                        built(LogicalPlanBuilder(std::move(p)).project(std::move(cols))));
    if (!accumulated) {
      accumulated = std::move(projected);
      continue;
    }
    // Duplicates may stay, since a semi or anti join asks only whether a match exists.
    KW_ASSIGN_OR_RETURN(
        accumulated,
        built(LogicalPlanBuilder(std::move(*accumulated)).union_all(std::move(projected))));
  }
  if (!accumulated) {
    return lower_fail(LowerError::unsupported("pattern predicate has no alternatives"));
  }
  std::vector<std::pair<Expr, Expr>> on;
  for (size_t i = 0; i < reference.size(); ++i) {
    on.emplace_back(join_key_column(*outer.schema(), reference[i]),
                    bare_col(numbered("__exists_key_", i)));
  }
  return built(LogicalPlanBuilder(std::move(outer))
                   .join(std::move(*accumulated), semi_or_anti(negated), std::move(on)));
}

// Collects the values of the pattern into one list per key and attaches it to the outer rows. If
// node 1 matches with values 10 and 20 and node 2 has no match, they get a list of 10 and 20 and
// an empty list.
PlanResult lower_pattern_comprehension(const Lowerer& lowerer, const ir::GraphPlan& child,
                                       ir::VarId output, LogicalPlan plan, VarNames& bindings) {
  if (child.ops.empty()) {
    return lower_fail(LowerError::unsupported("pattern comprehension child is empty"));
  }
  const auto* project = child.ops.back().get_if<ir::GraphOp::Project>();
  if (!project) {
    return lower_fail(
        LowerError::unsupported("pattern comprehension child must end in a value projection"));
  }
  if (project->distinct || project->items.size() != 1) {
    return lower_fail(LowerError::unsupported(
        "pattern comprehension child must project exactly one non-distinct value"));
  }
  const auto& item = project->items.front();
  if (!item.alias || *item.alias != "__kw_pattern_comprehension_value") {
    return lower_fail(
        LowerError::unsupported("pattern comprehension child has an invalid value projection"));
  }
  const auto outer_schema = plan.schema();
  VarNames child_bindings;
  std::span<const ir::GraphOp> ops = child.ops;
  // The final projection is held back, because it would reduce the rows to the value and lose the
  // key columns needed for grouping. Its expression is lowered separately below, over the same
  // subplan.
  KW_ASSIGN_OR_RETURN(LogicalPlan sub,
                      lower_ops(lowerer, ops.first(ops.size() - 1), child.exprs, child_bindings));
  auto keys = compute_join_keys(plan, sub, bindings, child_bindings).keys;
  if (keys.empty()) {
    return lower_fail(LowerError::unsupported(
        "pattern comprehension must share at least one bound node variable"));
  }
  sort_keys(keys);
  auto ctx = build_lower_context(lowerer, child.exprs, child_bindings);
  ctx.with_shared(sub.schema());
  KW_ASSIGN_OR_RETURN(Expr value, lower_expr(ctx, item.expr));
  // Needed for the type of the empty list, and read before the subplan is moved into the
  // aggregate.
  KW_ASSIGN_OR_RETURN(auto value_type, engine(value.get_type(*sub.schema())));
  const std::string v_name = numbered("__kw_pattern_comprehension_value_", output.value);
  std::vector<Expr> groups;
  std::vector<std::pair<Expr, Expr>> on;
  // The same columns serve as group keys and join keys, so an outer row meets at most one group
  // and isn't multiplied.
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string key = numbered("__kw_pattern_key_", i);
    groups.push_back(join_key_column(*sub.schema(), keys[i].second).alias(key));
    on.emplace_back(join_key_column(*outer_schema, keys[i].first), bare_col(key));
  }
  KW_ASSIGN_OR_RETURN(Expr agg, engine(relational::aggregate_builtin("array_agg", {value})));
  KW_ASSIGN_OR_RETURN(
      LogicalPlan grouped,
      built(LogicalPlanBuilder(std::move(sub)).aggregate(std::move(groups), {agg.alias(v_name)})));
  // An outer row without a match gets an empty list, never a null.
  KW_ASSIGN_OR_RETURN(Expr empty, empty_list_of(value_type));
  KW_ASSIGN_OR_RETURN(Expr filled,
                      engine(relational::call_builtin("coalesce", {bare_col(v_name), empty})));
  // Only the outer columns and the list go on; the key columns and the unfilled list are dropped.
  std::vector<Expr> out = columns_of(*outer_schema);
  out.push_back(filled.alias(v_name));
  KW_ASSIGN_OR_RETURN(LogicalPlan result,
                      built(LogicalPlanBuilder(std::move(plan))
                                .join(std::move(grouped), JoinType::kLeft, std::move(on))
                                .project(std::move(out))));
  // Bound last, so a failure on the way leaves the caller's bindings as they were.
  bindings[output] = v_name;
  return result;
}

}  // namespace kw::rel
