/*
 * Lowers the graph operators that carry a nested plan, namely optional matches, existence tests
 * and comprehensions over patterns, into relational plans. The nested part is mostly lowered with
 * fresh bindings, so it holds its own copies of the variables it shares with the outer rows.
 * compute_join_keys then finds the column pairs that tie both sides together, and a join on those
 * pairs brings the answer back to the outer rows. Key indexes are positions in the two schemas
 * they were computed from, so they have to be used before either plan is projected into another
 * shape.
 */
#include <arrow/api.h>

#include <algorithm>
#include <set>

#include "plan/optional_match_node.h"
#include "plan/unwind_node.h"
#include "rel/expr/lower_expr.h"
#include "rel/lowerer/lowering_steps.h"
#include "relational/function.h"

namespace kw::rel {

using relational::Expr;
using relational::JoinType;
using relational::LogicalPlanBuilder;
using relational::PlanSchema;

namespace {

using JoinKeys = std::vector<std::pair<size_t, size_t>>;

// The order is a preference: two sides that both carry node_id are joined on it, and the uuid
// columns are tried only when one side lacks it.
constexpr std::array<std::string_view, 3> kIdentityColumns = {"node_id", "node_uuid", "edge_uuid"};

// Matches on the name alone and ignores qualifiers, so with several fields of one name the lowest
// index wins.
std::optional<size_t> first_named(const PlanSchema& schema, std::string_view name) {
  for (size_t i = 0; i < schema.size(); ++i) {
    if (schema.field_name(i) == name) return i;
  }
  return std::nullopt;
}

// Sorting by id makes the order of join keys independent of how the map happens to iterate.
std::vector<ir::VarId> sorted_vars(const VarNames& bindings) {
  std::vector<ir::VarId> out;
  for (const auto& [v, name] : bindings) out.push_back(v);
  std::sort(out.begin(), out.end(), [](ir::VarId a, ir::VarId b) { return a.value < b.value; });
  return out;
}

struct JoinKeyResult {
  // Each pair is an outer column index followed by an inner column index.
  JoinKeys keys;
  // Inner columns that do not merely repeat an entity the outer side already carries, in schema
  // order.
  std::vector<size_t> inner_keep_idx;
};

// Ties the two plans together through the variables bound on both sides, looking each one up under
// the alias its own side uses. An empty key list means that no shared variable could be matched,
// and callers treat that either as uncorrelated or as unsupported.
JoinKeyResult compute_join_keys(const LogicalPlan& outer, const LogicalPlan& inner,
                                const VarNames& outer_bindings, const VarNames& inner_bindings) {
  const auto& os = *outer.schema();
  const auto& is = *inner.schema();
  JoinKeyResult out;
  // Holds inner aliases, since it is compared with the qualifiers of inner columns at the end.
  std::set<std::string> shared;
  for (ir::VarId v : sorted_vars(outer_bindings)) {
    auto inner_it = inner_bindings.find(v);
    if (inner_it == inner_bindings.end()) continue;
    const std::string& a = outer_bindings.at(v);
    const std::string& b = inner_it->second;
    for (auto c : kIdentityColumns) {
      auto oi = os.index_of(a, c);
      auto ii = is.index_of(b, c);
      if (oi && ii) {
        out.keys.emplace_back(*oi, *ii);
        // One matching identity column is enough for a variable, so node_uuid adds no second key
        // once node_id has matched.
        break;
      }
    }
    std::set<size_t> identity_of_b;
    for (auto c : kIdentityColumns) {
      if (auto ii = is.index_of(b, c)) identity_of_b.insert(*ii);
    }
    // The whole key list is searched, not just this variable's entry, so an inner alias that
    // another variable already tied down counts as covered too.
    const bool covered = std::any_of(out.keys.begin(), out.keys.end(),
                                     [&](const auto& k) { return identity_of_b.contains(k.second); });
    // The outer side may hold the variable as a plain column named after it instead of as a set of
    // entity columns. That column is then compared with the inner uuid: an outer column "n" pairs
    // with the inner n.node_uuid, or with n.edge_uuid if there is no node_uuid.
    if (!covered) {
      auto oi = first_named(os, a);
      auto ii = is.index_of(b, "node_uuid");
      if (!ii) ii = is.index_of(b, "edge_uuid");
      if (oi && ii) out.keys.emplace_back(*oi, *ii);
    }
    // The inner copy is redundant only if the outer side has real identity columns for the
    // variable. After a match on a plain column the inner entity columns stay, because the outer
    // side has nothing to replace them.
    for (auto c : kIdentityColumns) {
      if (os.index_of(a, c)) {
        shared.insert(b);
        break;
      }
    }
  }
  for (size_t i = 0; i < is.size(); ++i) {
    const auto& q = is.at(i).qualifier;
    // Columns without a qualifier belong to no alias and are kept.
    if (!q || !shared.contains(*q)) out.inner_keep_idx.push_back(i);
  }
  return out;
}

Expr join_key_column(const PlanSchema& schema, size_t i) { return relational::col(schema.column(i)); }

// Puts keys in outer column order, so that (4,0),(1,3) becomes (1,3),(4,0). Plans lowered
// separately then agree on which key has which number.
void sort_keys(JoinKeys& keys) {
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

// Only scans and expansions count as binding a variable; an operator that merely reads it, or
// binds it inside a nested plan, gives false.
bool binds_var(const ir::GraphOp& op, ir::VarId v) {
  if (const auto* s = op.get_if<ir::GraphOp::NodeScan>()) return s->var == v;
  if (const auto* s = op.get_if<ir::GraphOp::EdgeScan>()) return s->var == v;
  if (const auto* s = op.get_if<ir::GraphOp::TypedEdgeScan>()) return s->var == v;
  if (const auto* e = op.get_if<ir::GraphOp::Expand>()) return e->src == v || e->edge == v || e->dst == v;
  return false;
}

bool arena_mentions(const ir::ExprArena& arena, ir::VarId v) {
  for (const auto& node : arena.nodes()) {
    if (const auto* r = node.get_if<ir::IrExpr::VarRef>(); r && r->var == v) return true;
  }
  return false;
}

// Searches the plan's own expressions and operators first, then descends into the nested plans, so
// a use at any depth of those is found.
bool mentions_var(const ir::GraphPlan& plan, ir::VarId v) {
  if (arena_mentions(plan.exprs, v)) return true;
  for (const auto& op : plan.ops) {
    if (binds_var(op, v)) return true;
    if (const auto* o = op.get_if<ir::GraphOp::Optional>(); o && mentions_var(*o->child, v)) return true;
    if (const auto* e = op.get_if<ir::GraphOp::Exists>(); e && mentions_var(*e->child, v)) return true;
    if (const auto* p = op.get_if<ir::GraphOp::PatternComprehension>(); p && mentions_var(*p->child, v)) {
      return true;
    }
    if (const auto* l = op.get_if<ir::GraphOp::ListElementPatternComprehension>();
        l && mentions_var(*l->child, v)) {
      return true;
    }
    if (const auto* u = op.get_if<ir::GraphOp::Union>()) {
      for (const auto& input : u->inputs) {
        if (mentions_var(input, v)) return true;
      }
    }
  }
  return false;
}

// Tells whether the child needs a value from the outer row that it does not produce itself. A
// variable that the child scans again can be tied up by a join afterwards, but one it only reads
// has to be present while the child is being lowered.
bool references_outer_value(const ir::GraphPlan& child, const VarNames& outer) {
  for (ir::VarId v : sorted_vars(outer)) {
    if (child.ops.empty()) {
      if (arena_mentions(child.exprs, v)) return true;
      continue;
    }
    if (!mentions_var(child, v)) continue;
    // Only the child's top-level operators are asked here, although the mention may lie deeper.
    const bool bound_here = std::any_of(child.ops.begin(), child.ops.end(),
                                        [&](const ir::GraphOp& op) { return binds_var(op, v); });
    if (!bound_here) return true;
  }
  return false;
}

// The child's key columns are renamed first: the child scans its own copies of the shared
// variables under the same aliases as the outer plan.
PlanResult semi_or_anti_join(LogicalPlan outer, LogicalPlan child, const JoinKeys& keys,
                             bool negated) {
  // Both loops' expressions are built while the plans are still intact, because the builders below
  // take the plans over by move.
  std::vector<Expr> key_columns;
  std::vector<std::pair<Expr, Expr>> on;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string name = "__exists_key_" + std::to_string(i);
    key_columns.push_back(join_key_column(*child.schema(), keys[i].second).alias(name));
    on.emplace_back(join_key_column(*outer.schema(), keys[i].first),
                    relational::col(relational::Column(std::nullopt, name)));
  }
  KW_ASSIGN_OR_RETURN(LogicalPlan projected,
                      built(LogicalPlanBuilder(std::move(child)).project(std::move(key_columns))));
  // A semi or anti join returns an outer row at most once and adds no child columns, so many
  // matches do not multiply rows.
  return built(LogicalPlanBuilder(std::move(outer))
                   .join(std::move(projected), negated ? JoinType::kLeftAnti : JoinType::kLeftSemi,
                         std::move(on)));
}

// A pattern that shares no variable with the outer rows holds for every row when it has any
// match at all.
PlanResult uncorrelated_exists(LogicalPlan outer, LogicalPlan child, bool negated) {
  const auto outer_schema = outer.schema();
  // A count without group keys yields exactly one row even for an empty child, so the cross join
  // below neither drops nor repeats outer rows.
  KW_ASSIGN_OR_RETURN(Expr count, engine(relational::aggregate_builtin("count", {relational::wildcard()})));
  const std::string name = "__kw_exists_count";
  KW_ASSIGN_OR_RETURN(LogicalPlan counted,
                      built(LogicalPlanBuilder(std::move(child)).aggregate({}, {count.alias(name)})));
  // With 3 matches the plain form tests 3 > 0 and keeps every row, while the negated form tests 3
  // = 0 and keeps none. With 0 matches it is the other way round.
  Expr test = relational::binary(relational::col(relational::Column(std::nullopt, name)),
                                 negated ? relational::Operator::kEq : relational::Operator::kGt,
                                 relational::lit_i64(0));
  // Naming the outer columns explicitly strips the helper count column from the result.
  std::vector<Expr> keep;
  for (size_t i = 0; i < outer_schema->size(); ++i) keep.push_back(relational::col(outer_schema->column(i)));
  return built(LogicalPlanBuilder(std::move(outer))
                   .cross_join(std::move(counted))
                   .filter(std::move(test))
                   .project(std::move(keep)));
}

// Lowers each alternative to a relation of just its key columns, stacks these and joins the outer
// rows to the stack once. A row passes if any alternative has its key, and in the negated form if
// none has.
PlanResult lower_or_pattern_predicate(const Lowerer& lowerer, const std::vector<ir::GraphPlan>& alternatives,
                                      bool negated, LogicalPlan outer, const VarNames& outer_bindings) {
  std::optional<LogicalPlan> accumulated;
  std::vector<size_t> reference;
  for (const auto& alt : alternatives) {
    // Fresh bindings for each alternative keep the variables of one pattern out of the next.
    VarNames alt_bindings;
    KW_ASSIGN_OR_RETURN(LogicalPlan p, lower_ops(lowerer, alt.ops, alt.exprs, alt_bindings));
    auto keys = compute_join_keys(outer, p, outer_bindings, alt_bindings).keys;
    if (keys.empty()) {
      return lower_fail(LowerError::unsupported("pattern predicate must share at least one bound variable"));
    }
    // The stack matches columns by position, so __exists_key_0 must stand for the same outer
    // column in all alternatives.
    sort_keys(keys);
    std::vector<size_t> outer_idx;
    for (const auto& k : keys) outer_idx.push_back(k.first);
    // The first alternative fixes the outer columns. One keyed on columns 1 and 4 cannot be
    // stacked with one keyed on column 1 alone, since a single join condition has to serve them
    // all.
    if (!accumulated) {
      reference = outer_idx;
    } else if (outer_idx != reference) {
      return lower_fail(
          LowerError::unsupported("OR pattern predicates must correlate on the same bound variables"));
    }
    std::vector<Expr> cols;
    for (size_t i = 0; i < keys.size(); ++i) {
      cols.push_back(join_key_column(*p.schema(), keys[i].second).alias("__exists_key_" + std::to_string(i)));
    }
    // Duplicates between alternatives may stay, because the join below asks only whether a key
    // occurs.
    KW_ASSIGN_OR_RETURN(LogicalPlan projected, built(LogicalPlanBuilder(std::move(p)).project(std::move(cols))));
    if (!accumulated) {
      accumulated = std::move(projected);
    } else {
      KW_ASSIGN_OR_RETURN(accumulated, built(LogicalPlanBuilder(std::move(*accumulated))
                                                 .union_all(std::move(projected))));
    }
  }
  if (!accumulated) return lower_fail(LowerError::unsupported("pattern predicate has no alternatives"));
  std::vector<std::pair<Expr, Expr>> on;
  for (size_t i = 0; i < reference.size(); ++i) {
    on.emplace_back(join_key_column(*outer.schema(), reference[i]),
                    relational::col(relational::Column(std::nullopt, "__exists_key_" + std::to_string(i))));
  }
  return built(LogicalPlanBuilder(std::move(outer))
                   .join(std::move(*accumulated), negated ? JoinType::kLeftAnti : JoinType::kLeftSemi,
                         std::move(on)));
}

// Finishing a builder that received no values gives an array of length zero with the right item
// type, so the literal matches the type of the aggregated list it replaces.
LowerResult<Expr> empty_list_of(const std::shared_ptr<arrow::DataType>& item) {
  auto builder = arrow::MakeBuilder(item);
  if (!builder.ok()) return lower_fail(LowerError::unsupported(builder.status().ToString()));
  auto array = (*builder)->Finish();
  if (!array.ok()) return lower_fail(LowerError::unsupported(array.status().ToString()));
  return relational::lit(std::make_shared<arrow::ListScalar>(*array, arrow::list(arrow::field("item", item, true))));
}

}  // namespace

// Joins the child through an optional match node and adds the child's variables to the caller's
// bindings.
PlanResult lower_optional(const Lowerer& lowerer, const ir::GraphOp::Optional& op, LogicalPlan plan,
                          VarNames& bindings) {
  VarNames child_bindings;
  KW_ASSIGN_OR_RETURN(LogicalPlan child, lower_ops(lowerer, op.child->ops, op.child->exprs, child_bindings));
  // Has to run before the bindings are merged, so that only variables the outer plan already bound
  // are considered shared.
  auto keys = compute_join_keys(plan, child, bindings, child_bindings);
  // emplace leaves existing entries alone, so a shared variable keeps its outer name for now. It
  // also guarantees that the lookup of each child variable in the next loop succeeds.
  for (const auto& [v, name] : child_bindings) bindings.emplace(v, name);
  const auto& os = *plan.schema();
  const auto& cs = *child.schema();
  for (ir::VarId v : sorted_vars(child_bindings)) {
    const std::string& outer_alias = bindings.at(v);
    const std::string& child_alias = child_bindings.at(v);
    const bool outer_entity = os.index_of(outer_alias, "node_uuid") || os.index_of(outer_alias, "edge_uuid");
    const bool child_entity = cs.index_of(child_alias, "node_uuid") || cs.index_of(child_alias, "edge_uuid");
    // Where the outer side had only a plain value and the child has the entity's columns, later
    // property reads have to go to the child's alias.
    if (!outer_entity && child_entity) bindings[v] = child_alias;
  }
  KW_ASSIGN_OR_RETURN(auto node, engine(plan::OptionalMatchNode::make(std::move(plan), std::move(child),
                                                                      std::move(keys.keys),
                                                                      std::move(keys.inner_keep_idx))));
  return built(LogicalPlanBuilder::extension(std::move(node)));
}

// Filters the outer rows by whether the child has a match. The caller's bindings stay as they are,
// since variables of the tested pattern are not visible outside it.
PlanResult lower_exists(const Lowerer& lowerer, const ir::GraphOp::Exists& op, LogicalPlan plan,
                        VarNames& bindings) {
  const auto& child = *op.child;
  // A lone union stands for alternative patterns, which are merged into one key relation instead
  // of being lowered as an ordinary union.
  if (child.ops.size() == 1) {
    if (const auto* u = child.ops.front().get_if<ir::GraphOp::Union>()) {
      return lower_or_pattern_predicate(lowerer, u->inputs, op.negated, std::move(plan), bindings);
    }
  }
  std::span<const ir::GraphOp> ops = child.ops;
  std::optional<LogicalPlan> child_plan;
  VarNames child_bindings;
  if (!ops.empty() && ops.back().get_if<ir::GraphOp::Project>()) {
    // Existence depends on rows and not on what they return, so the closing projection is dropped.
    // It is still part of the child examined for outer references.
    ops = ops.first(ops.size() - 1);
    if (references_outer_value(child, bindings)) {
      child_bindings = bindings;
      // The child is built on top of the outer plan, so outer values resolve inside it. Plan and
      // bindings are passed as copies, because the originals are still needed as the left side of
      // the join.
      KW_ASSIGN_OR_RETURN(child_plan, lower_ops_onto(lowerer, ops, child.exprs, child_bindings, plan, nullptr));
    }
  }
  if (!child_plan) {
    KW_ASSIGN_OR_RETURN(child_plan, lower_ops(lowerer, ops, child.exprs, child_bindings));
  }
  auto keys = compute_join_keys(plan, *child_plan, bindings, child_bindings).keys;
  // Without a shared variable there is no column to join on, and one overall count decides for all
  // rows.
  if (keys.empty()) return uncorrelated_exists(std::move(plan), std::move(*child_plan), op.negated);
  return semi_or_anti_join(std::move(plan), std::move(*child_plan), keys, op.negated);
}

// Collects the projected value of each match into a list per outer row. The matches are grouped by
// the join keys and the groups are left-joined back, so a row whose pattern yields 1 and 2 gets
// [1, 2] and a row without matches gets an empty list.
PlanResult lower_pattern_comprehension(const Lowerer& lowerer, const ir::GraphPlan& child,
                                       ir::VarId output, LogicalPlan plan, VarNames& bindings) {
  if (child.ops.empty()) return lower_fail(LowerError::unsupported("pattern comprehension child is empty"));
  const auto* project = child.ops.back().get_if<ir::GraphOp::Project>();
  if (!project) {
    return lower_fail(LowerError::unsupported("pattern comprehension child must end in a value projection"));
  }
  if (project->distinct || project->items.size() != 1) {
    return lower_fail(LowerError::unsupported(
        "pattern comprehension child must project exactly one non-distinct value"));
  }
  const auto& item = project->items.front();
  if (!item.alias || *item.alias != "__kw_pattern_comprehension_value") {
    return lower_fail(LowerError::unsupported("pattern comprehension child has an invalid value projection"));
  }
  const auto outer_schema = plan.schema();
  VarNames child_bindings;
  std::span<const ir::GraphOp> ops = child.ops;
  // The closing projection is held back: its expression becomes the aggregate's argument below,
  // and the key columns it would have removed are still needed for grouping.
  KW_ASSIGN_OR_RETURN(LogicalPlan sub, lower_ops(lowerer, ops.first(ops.size() - 1), child.exprs, child_bindings));
  auto keys = compute_join_keys(plan, sub, bindings, child_bindings).keys;
  if (keys.empty()) {
    return lower_fail(LowerError::unsupported("pattern comprehension must share at least one bound node variable"));
  }
  sort_keys(keys);
  auto ctx = build_lower_context(lowerer, child.exprs, child_bindings);
  ctx.with_shared(sub.schema());
  KW_ASSIGN_OR_RETURN(Expr value, lower_expr(ctx, item.expr));
  // Must be asked before the aggregation consumes the sub plan; the empty list further down needs
  // this type.
  KW_ASSIGN_OR_RETURN(auto value_type, engine(value.get_type(*sub.schema())));
  // The output id in the name keeps several comprehensions over the same rows apart.
  const std::string v_name = "__kw_pattern_comprehension_value_" + std::to_string(output.value);
  std::vector<Expr> groups;
  for (size_t i = 0; i < keys.size(); ++i) {
    groups.push_back(join_key_column(*sub.schema(), keys[i].second).alias("__kw_pattern_key_" + std::to_string(i)));
  }
  // Grouping leaves one row per key combination, which keeps the left join from repeating outer
  // rows.
  KW_ASSIGN_OR_RETURN(Expr agg, engine(relational::aggregate_builtin("array_agg", {value})));
  KW_ASSIGN_OR_RETURN(LogicalPlan grouped, built(LogicalPlanBuilder(std::move(sub))
                                                     .aggregate(std::move(groups), {agg.alias(v_name)})));
  std::vector<std::pair<Expr, Expr>> on;
  for (size_t i = 0; i < keys.size(); ++i) {
    on.emplace_back(join_key_column(*outer_schema, keys[i].first),
                    relational::col(relational::Column(std::nullopt, "__kw_pattern_key_" + std::to_string(i))));
  }
  KW_ASSIGN_OR_RETURN(Expr empty, empty_list_of(value_type));
  std::vector<Expr> out;
  for (size_t i = 0; i < outer_schema->size(); ++i) out.push_back(relational::col(outer_schema->column(i)));
  // The left join leaves null where no group matched, and coalesce turns that into the empty list.
  KW_ASSIGN_OR_RETURN(Expr filled, engine(relational::call_builtin(
                                       "coalesce", {relational::col(relational::Column(std::nullopt, v_name)), empty})));
  out.push_back(filled.alias(v_name));
  KW_ASSIGN_OR_RETURN(LogicalPlan result, built(LogicalPlanBuilder(std::move(plan))
                                                    .join(std::move(grouped), JoinType::kLeft, std::move(on))
                                                    .project(std::move(out))));
  bindings[output] = v_name;
  return result;
}

// Evaluates a pattern comprehension for each element of a list held by the outer row. The list is
// unrolled into one row per element, the inner comprehension runs on those rows, and the results
// are gathered again by the row's identity columns and joined back.
PlanResult lower_list_element_pattern_comprehension(
    const Lowerer& lowerer, const ir::GraphOp::ListElementPatternComprehension& op, LogicalPlan plan,
    const ir::ExprArena& arena, VarNames& bindings) {
  const auto outer_schema = plan.schema();
  // These columns act as the key of the outer row once the elements have been spread over many
  // rows, so at least one is required.
  std::vector<size_t> identity;
  for (size_t i = 0; i < outer_schema->size(); ++i) {
    const auto& n = outer_schema->field_name(i);
    if (n == "node_id" || n == "edge_id") identity.push_back(i);
  }
  if (identity.empty()) {
    return lower_fail(LowerError::unsupported("graph-valued list comprehension requires an outer entity identity"));
  }
  auto ctx = build_lower_context(lowerer, arena, bindings);
  ctx.with_shared(outer_schema);
  KW_ASSIGN_OR_RETURN(Expr list, lower_expr(ctx, op.list_expr));
  KW_ASSIGN_OR_RETURN(auto list_type, engine(list.get_type(*outer_schema)));
  if (list_type->id() != arrow::Type::LIST) {
    return lower_fail(LowerError::invalid_argument_type("nested pattern comprehension source must be a list"));
  }
  const auto element_type = list_type->field(0)->type();
  if (element_type->id() != arrow::Type::STRUCT) {
    return lower_fail(LowerError::invalid_argument_type("nested pattern comprehension elements must be node values"));
  }
  auto all_of = [](const PlanSchema& s) {
    std::vector<Expr> out;
    for (size_t i = 0; i < s.size(); ++i) out.push_back(relational::col(s.column(i)));
    return out;
  };
  auto p1_exprs = all_of(*outer_schema);
  // The list gets a column of its own, so later steps refer to it by name instead of evaluating
  // the expression again.
  p1_exprs.push_back(list.alias("__kw_list_source"));
  KW_ASSIGN_OR_RETURN(LogicalPlan p1, built(LogicalPlanBuilder(std::move(plan)).project(std::move(p1_exprs))));
  const Expr source = relational::col(relational::Column(std::nullopt, "__kw_list_source"));
  KW_ASSIGN_OR_RETURN(Expr length, engine(relational::call_builtin("array_length", {source})));
  // Builds the positions 0 to length - 1, so three elements give [0, 1, 2]. An empty list gives
  // the range 0 to -1, which has no positions; its row disappears here and returns through the
  // final left join.
  KW_ASSIGN_OR_RETURN(
      Expr indices,
      call_registered("cypher_range", {relational::lit_i64(0),
                                       relational::binary(relational::cast(length, arrow::int64()),
                                                          relational::Operator::kMinus, relational::lit_i64(1)),
                                       relational::lit_i64(1)}));
  auto p2_exprs = all_of(*p1.schema());
  p2_exprs.push_back(indices.alias("__kw_list_indices"));
  // p1 is copied and not moved, because it is also the left side of the final join.
  KW_ASSIGN_OR_RETURN(LogicalPlan p2, built(LogicalPlanBuilder(p1).project(std::move(p2_exprs))));
  KW_ASSIGN_OR_RETURN(auto unwind, engine(plan::UnwindNode::make(
                                       std::move(p2), relational::col(relational::Column(std::nullopt, "__kw_list_indices")),
                                       "__kw_list_index", arrow::field("__kw_list_index", arrow::int64(), true))));
  KW_ASSIGN_OR_RETURN(LogicalPlan p3, built(LogicalPlanBuilder::extension(std::move(unwind))));
  const Expr index = relational::col(relational::Column(std::nullopt, "__kw_list_index"));
  // array_element counts from 1 while the positions count from 0, so position 0 reads element 1.
  KW_ASSIGN_OR_RETURN(Expr element,
                      engine(relational::call_builtin(
                          "array_element", {source, relational::binary(index, relational::Operator::kPlus,
                                                                       relational::lit_i64(1))})));
  const std::string loop_alias = var_alias(op.loop_var);
  auto p4_exprs = all_of(*p3.schema());
  // Spreading the struct's fields under the loop alias makes the element look like a scanned node,
  // which lets the inner comprehension find join keys for it.
  for (const auto& f : element_type->fields()) {
    KW_ASSIGN_OR_RETURN(Expr field, engine(relational::call_builtin("get_field", {element, relational::lit_str(f->name())})));
    p4_exprs.push_back(field.alias_qualified(loop_alias, f->name()));
  }
  KW_ASSIGN_OR_RETURN(LogicalPlan p4, built(LogicalPlanBuilder(std::move(p3)).project(std::move(p4_exprs))));
  bindings[op.loop_var] = loop_alias;
  KW_ASSIGN_OR_RETURN(LogicalPlan p6, lower_pattern_comprehension(lowerer, *op.child, op.pattern_output,
                                                                  std::move(p4), bindings));
  // Built only after the inner comprehension has registered its output, so the filter and the
  // projection can refer to both the loop variable and the collected pattern list.
  auto ctx6 = build_lower_context(lowerer, arena, bindings);
  ctx6.with_shared(p6.schema());
  if (op.filter) {
    KW_ASSIGN_OR_RETURN(p6, lower_filter(std::move(p6), *op.filter, ctx6));
  }
  // The filter may have replaced the plan, so the context is given the current schema again.
  ctx6.with_shared(p6.schema());
  // Without a projection the result lists the uuids of the elements that remain.
  Expr value = qcol(loop_alias, "node_uuid");
  if (op.projection) {
    KW_ASSIGN_OR_RETURN(value, lower_expr(ctx6, *op.projection));
  }
  KW_ASSIGN_OR_RETURN(auto value_type, engine(value.get_type(*p6.schema())));
  const std::string n_name = "__kw_list_pattern_" + std::to_string(op.output.value);
  std::vector<Expr> groups;
  for (size_t k = 0; k < identity.size(); ++k) {
    groups.push_back(relational::col(outer_schema->column(identity[k]))
                         .alias("__kw_list_row_key_" + std::to_string(k)));
  }
  // The position is passed along as the ordering, so the gathered list follows the source list and
  // not the order in which rows arrive.
  KW_ASSIGN_OR_RETURN(Expr agg, engine(relational::aggregate_builtin("array_agg", {value}, false,
                                                                     {{index, true, true}})));
  KW_ASSIGN_OR_RETURN(LogicalPlan grouped, built(LogicalPlanBuilder(std::move(p6))
                                                     .aggregate(std::move(groups), {agg.alias(n_name)})));
  std::vector<std::pair<Expr, Expr>> on;
  for (size_t k = 0; k < identity.size(); ++k) {
    on.emplace_back(relational::col(outer_schema->column(identity[k])),
                    relational::col(relational::Column(std::nullopt, "__kw_list_row_key_" + std::to_string(k))));
  }
  KW_ASSIGN_OR_RETURN(Expr empty, empty_list_of(value_type));
  // Starting from the original outer columns drops the helper list column that p1 added.
  std::vector<Expr> out = all_of(*outer_schema);
  KW_ASSIGN_OR_RETURN(Expr filled, engine(relational::call_builtin(
                                       "coalesce", {relational::col(relational::Column(std::nullopt, n_name)), empty})));
  out.push_back(filled.alias(n_name));
  KW_ASSIGN_OR_RETURN(LogicalPlan result, built(LogicalPlanBuilder(std::move(p1))
                                                    .join(std::move(grouped), JoinType::kLeft, std::move(on))
                                                    .project(std::move(out))));
  bindings[op.output] = n_name;
  return result;
}

}  // namespace kw::rel
