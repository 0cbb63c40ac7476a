/*
 * Translates a logical plan tree into a tree of executable operators, working from the leaves
 * upward. Planner::plan first plans a node's inputs, then matches the node's variant and builds
 * the operator over inputs already planned. Expressions are compiled against the logical schema of
 * the input they read, so the operator below has to deliver columns in that schema's order. Errors
 * travel up through the result type and stop planning at once. LimitPushdown is separate: it
 * rewrites an operator tree that is already built.
 */
#include "relational/physical/physical_planner.h"

#include <arrow/api.h>

#include "relational/expr_typing.h"
#include "relational/functions/function_util.h"
#include "relational/physical/operators.h"
#include "relational/session.h"

namespace kw::relational {

RelResult<ExecPlanPtr> PhysicalOptimizerRule::optimize_children(ExecPlanPtr plan,
                                                                const ConfigOptions& config) const {
  // A rule reports "no change" by returning the same pointer, so identity is what gets compared.
  // The child pointer is copied into optimize, which leaves k intact for the comparison before it
  // is overwritten. A rule that rebuilt an equal operator needlessly would force the ancestors to
  // be rebuilt too.
  auto kids = plan->children();
  bool changed = false;
  for (auto& k : kids) {
    KW_ASSIGN_OR_RETURN(auto nk, optimize(k, config));
    changed = changed || nk != k;
    k = std::move(nk);
  }
  if (!changed) return plan;
  return plan->with_new_children(std::move(kids));
}

namespace {

// Serves both Sort nodes and the ORDER BY inside an aggregate call. Key order is preserved, since
// later keys only break ties left by earlier ones.
RelResult<std::vector<PhysicalSortExpr>> sort_keys(const std::vector<SortExpr>& keys,
                                                   const PlanSchema& schema) {
  std::vector<PhysicalSortExpr> out;
  for (const auto& k : keys) {
    KW_ASSIGN_OR_RETURN(auto e, create_physical_expr(k.expr, schema));
    out.push_back({std::move(e), k.asc, k.nulls_first});
  }
  return out;
}

// Builds the literal rows column by column into a single batch. Three rows of two columns are
// folded into six one-row arrays, which are then joined into two arrays of three.
RelResult<ExecPlanPtr> plan_values(const Values& v) {
  const auto schema = v.schema->to_arrow();
  arrow::ArrayVector cols;
  for (int c = 0; c < schema->num_fields(); ++c) {
    std::vector<std::shared_ptr<arrow::Array>> parts;
    const auto& type = schema->field(c)->type();
    for (const auto& row : v.rows) {
      KW_ASSIGN_OR_RETURN(auto s, evaluate_constant(row[static_cast<size_t>(c)]));
      // Cells of one column may be literals of different types, such as an integer above a float,
      // while joined arrays must share one type. The cast to the schema's type settles that cell
      // by cell.
      KW_ASSIGN_OR_RETURN(auto d, cast_datum(arrow::Datum(s), type, false));
      KW_ASSIGN_OR_RETURN(auto a, to_array(d, 1));
      parts.push_back(std::move(a));
    }
    KW_ASSIGN_OR_RETURN(auto col, concat_arrays(parts, type));
    cols.push_back(std::move(col));
  }
  // The row count is given explicitly rather than taken from a column, so it holds for a schema
  // without columns as well.
  auto batch = arrow::RecordBatch::Make(schema, static_cast<int64_t>(v.rows.size()), std::move(cols));
  return std::make_shared<MemoryExec>(schema, std::vector<std::vector<std::shared_ptr<arrow::RecordBatch>>>{{batch}},
                                      std::nullopt);
}

// Compiles one aggregate call: arguments, optional filter and ordering all read the aggregate's
// input rows, so they share the input schema. The result field comes from the caller, which knows
// the position of the call in the output.
RelResult<PhysicalAggregate> plan_aggregate_call(const Expr& e, const PlanSchema& input,
                                                 const std::shared_ptr<arrow::Field>& out_field) {
  // The call may be wrapped in an alias, which is stripped before the type test. The pointer a
  // refers into this local copy, so inner has to stay alive and unmoved until the function
  // returns.
  const Expr inner = e.unalias();
  const auto* a = inner.as<AggregateFunctionExpr>();
  if (!a) return rel_fail(EngineError::plan("not an aggregate: " + e.to_string()));
  PhysicalAggregate out;
  out.call = inner;
  out.func = a->func;
  out.distinct = a->distinct;
  out.field = out_field;
  // Left null here and filled in by the Aggregate branch of Planner::plan once this call has
  // returned.
  out.input_schema = nullptr;
  for (const auto& arg : a->args) {
    // A wildcard cannot be compiled as an expression, so it is dropped. A count over a wildcard
    // therefore arrives with an empty argument list. Skipping it before both pushes keeps args and
    // arg_fields parallel.
    if (arg.is<WildcardExpr>()) continue;
    KW_ASSIGN_OR_RETURN(auto pe, create_physical_expr(arg, input));
    KW_ASSIGN_OR_RETURN(auto f, arg.to_field(input));
    out.args.push_back(std::move(pe));
    out.arg_fields.push_back(std::move(f));
  }
  if (a->filter) {
    KW_ASSIGN_OR_RETURN(auto pe, create_physical_expr(*a->filter, input));
    out.filter = std::move(pe);
  }
  KW_ASSIGN_OR_RETURN(out.order_by, sort_keys(a->order_by, input));
  return out;
}

// Lives for one create_physical_plan call. It holds references to the planner, its extension list
// and the session state, so it must not outlive them.
class Planner {
 public:
  Planner(const DefaultPhysicalPlanner& self, const std::vector<std::shared_ptr<const ExtensionPlanner>>& planners,
          const SessionState& state)
      : self_(self), planners_(planners), state_(state) {}

  // The recursion plans inputs first and keeps their order, so inputs[0] is the sole or left input
  // and inputs[1] the right one.
  RelResult<ExecPlanPtr> plan(const LogicalPlan& p) {
    std::vector<ExecPlanPtr> inputs;
    for (const auto& in : p.inputs()) {
      KW_ASSIGN_OR_RETURN(auto phys, plan(in));
      inputs.push_back(std::move(phys));
    }
    const auto& node = p.node().value;
    if (const auto* n = std::get_if<EmptyRelation>(&node)) {
      return std::make_shared<EmptyExec>(n->schema->to_arrow(), n->produce_one_row);
    }
    if (const auto* n = std::get_if<Values>(&node)) return plan_values(*n);
    if (const auto* n = std::get_if<TableScan>(&node)) {
      KW_ASSIGN_OR_RETURN(auto scan, n->source->scan(state_, n->projection, n->filters, n->fetch));
      ExecPlanPtr out = scan;
      if (!n->filters.empty()) {
        // Filters the source does not promise to apply exactly are evaluated again above the scan.
        // An answer shorter than the filter list counts as not exact for the rest: with three
        // filters and the answer exact, not exact, the second and third are rechecked.
        const auto pushdown = n->source->supports_filters_pushdown(n->filters);
        std::vector<Expr> remaining;
        for (size_t i = 0; i < n->filters.size(); ++i) {
          if (i >= pushdown.size() || pushdown[i] != FilterPushDown::kExact) remaining.push_back(n->filters[i]);
        }
        if (auto pred = conjunction(remaining)) {
          KW_ASSIGN_OR_RETURN(auto pe, create_physical_expr(*pred, *n->schema));
          KW_ASSIGN_OR_RETURN(auto f, FilterExec::make(std::move(pe), out));
          out = f;
        }
        // The limit sits above the recheck, so it counts rows that passed the filters. It is added
        // whenever the scan had filters, even if none needed rechecking.
        if (n->fetch) out = std::make_shared<GlobalLimitExec>(out, 0, n->fetch);
      }
      // Catches a source that ignored the projection. Only the number of columns is compared, not
      // their names or types.
      if (out->schema()->num_fields() != static_cast<int>(n->schema->size())) {
        return rel_fail(EngineError::internal("scan of " + n->table_name + " returned " +
                                              std::to_string(out->schema()->num_fields()) +
                                              " columns, expected " + std::to_string(n->schema->size())));
      }
      return out;
    }
    if (const auto* n = std::get_if<Filter>(&node)) {
      KW_ASSIGN_OR_RETURN(auto pe, create_physical_expr(n->predicate, *n->input.schema()));
      KW_ASSIGN_OR_RETURN(auto f, FilterExec::make(std::move(pe), inputs[0]));
      return ExecPlanPtr(f);
    }
    if (const auto* n = std::get_if<Projection>(&node)) {
      std::vector<PhysicalExprPtr> exprs;
      for (const auto& e : n->exprs) {
        KW_ASSIGN_OR_RETURN(auto pe, create_physical_expr(e, *n->input.schema()));
        exprs.push_back(std::move(pe));
      }
      return std::make_shared<ProjectionExec>(std::move(exprs), n->schema->to_arrow(), inputs[0]);
    }
    if (const auto* n = std::get_if<Sort>(&node)) {
      KW_ASSIGN_OR_RETURN(auto keys, sort_keys(n->exprs, *n->input.schema()));
      return std::make_shared<SortExec>(std::move(keys), inputs[0], n->fetch);
    }
    if (const auto* n = std::get_if<Limit>(&node)) {
      return std::make_shared<GlobalLimitExec>(inputs[0], n->skip, n->fetch);
    }
    if (const auto* n = std::get_if<Union>(&node)) {
      return std::make_shared<UnionExec>(std::move(inputs), n->schema->to_arrow());
    }
    // Distinct is an aggregation that groups by all columns and computes nothing: the rows (1, a),
    // (1, a), (2, b) form two groups and give two rows.
    if (std::get_if<Distinct>(&node)) {
      const auto schema = p.schema();
      std::vector<PhysicalExprPtr> groups;
      for (size_t i = 0; i < schema->size(); ++i) {
        KW_ASSIGN_OR_RETURN(auto pe, create_physical_expr(col(schema->column(i)), *schema));
        groups.push_back(std::move(pe));
      }
      return std::make_shared<AggregateExec>(std::move(groups), std::vector<PhysicalAggregate>{},
                                             schema->to_arrow(), inputs[0]);
    }
    if (const auto* n = std::get_if<Aggregate>(&node)) {
      const auto& in = *n->input.schema();
      std::vector<PhysicalExprPtr> groups;
      for (const auto& g : n->group_exprs) {
        KW_ASSIGN_OR_RETURN(auto pe, create_physical_expr(g, in));
        groups.push_back(std::move(pe));
      }
      std::vector<PhysicalAggregate> aggrs;
      for (size_t i = 0; i < n->aggr_exprs.size(); ++i) {
        // The output schema lists the group columns first, then the aggregates. With two group
        // expressions, aggregate 0 takes field 2 and aggregate 1 takes field 3.
        KW_ASSIGN_OR_RETURN(auto a, plan_aggregate_call(n->aggr_exprs[i], in,
                                                        n->schema->field(n->group_exprs.size() + i)));
        a.input_schema = n->input.schema();
        aggrs.push_back(std::move(a));
      }
      return std::make_shared<AggregateExec>(std::move(groups), std::move(aggrs), n->schema->to_arrow(),
                                             inputs[0]);
    }
    if (const auto* n = std::get_if<Join>(&node)) {
      std::optional<PhysicalExprPtr> filter;
      if (n->filter) {
        // The join filter can read both sides, so it is compiled against the combined schema, in
        // which the right columns are marked nullable whatever the join type.
        KW_ASSIGN_OR_RETURN(auto both, n->left.schema()->join(*n->right.schema()->as_nullable()));
        KW_ASSIGN_OR_RETURN(auto pe, create_physical_expr(*n->filter, *both));
        filter = std::move(pe);
      }
      // Without key pairs there is nothing to hash on, so row pairs are tested against the filter
      // alone, if there is one.
      if (n->on.empty()) {
        return std::make_shared<NestedLoopJoinExec>(inputs[0], inputs[1], std::move(filter),
                                                    n->join_type, n->schema->to_arrow());
      }
      std::vector<std::pair<PhysicalExprPtr, PhysicalExprPtr>> on;
      for (const auto& [l, r] : n->on) {
        // The two halves of a pair are compiled against different schemas, so the left expression
        // must come first in the pair.
        KW_ASSIGN_OR_RETURN(auto pl, create_physical_expr(l, *n->left.schema()));
        KW_ASSIGN_OR_RETURN(auto pr, create_physical_expr(r, *n->right.schema()));
        on.emplace_back(std::move(pl), std::move(pr));
      }
      return std::make_shared<HashJoinExec>(inputs[0], inputs[1], std::move(on), std::move(filter),
                                            n->join_type, n->null_equals_null, n->schema->to_arrow());
    }
    if (const auto* n = std::get_if<CrossJoin>(&node)) {
      // An inner join without keys or filter yields all pairs: 3 rows by 4 rows give 12.
      return std::make_shared<NestedLoopJoinExec>(inputs[0], inputs[1], std::nullopt, JoinType::kInner,
                                                  n->schema->to_arrow());
    }
    if (const auto* n = std::get_if<Unnest>(&node)) {
      KW_ASSIGN_OR_RETURN(const size_t idx, n->input.schema()->index_of_column(n->column));
      return std::make_shared<UnnestExec>(inputs[0], idx, n->schema->to_arrow());
    }
    // An alias changes how columns are named, not the rows, so it gets no operator of its own.
    if (std::get_if<SubqueryAlias>(&node)) return inputs[0];
    if (const auto* n = std::get_if<Extension>(&node)) {
      const auto logical_inputs = n->node->inputs();
      for (const auto& planner : planners_) {
        // The first planner that returns a plan wins. An empty answer moves on to the next one,
        // whereas an error ends planning without asking the others.
        KW_ASSIGN_OR_RETURN(auto r, planner->plan_extension(self_, *n->node, logical_inputs, inputs, state_));
        if (r) return *r;
      }
      return rel_fail(EngineError::plan(
          "No installed planner was able to convert the custom node to an execution plan: " +
          n->node->name()));
    }
    return rel_fail(EngineError::not_implemented("physical planning of " + p.display()));
  }

 private:
  const DefaultPhysicalPlanner& self_;
  const std::vector<std::shared_ptr<const ExtensionPlanner>>& planners_;
  const SessionState& state_;
};

// Hands a limit's row count to the operator beneath it when that operator takes a fetch.
class LimitPushdown final : public PhysicalOptimizerRule {
 public:
  std::string name() const override { return "LimitPushdown"; }
  // Children are rewritten first, so the limit is pushed into an already optimized subtree. A
  // limit that only skips rows has no upper bound to hand down and is left alone.
  RelResult<ExecPlanPtr> optimize(ExecPlanPtr plan, const ConfigOptions& config) const override {
    KW_ASSIGN_OR_RETURN(plan, optimize_children(std::move(plan), config));
    const auto* limit = dynamic_cast<const GlobalLimitExec*>(plan.get());
    if (!limit || !limit->fetch()) return plan;
    // The operator below must also produce the rows that will be skipped: skip 10 with fetch 5
    // asks for 15.
    const size_t want = limit->skip() + *limit->fetch();
    KW_ASSIGN_OR_RETURN(auto below, push(plan->children()[0], want));
    if (!below) return plan;
    // The limit stays on top because the pushed count says nothing about which rows to skip.
    return std::make_shared<GlobalLimitExec>(*below, limit->skip(), limit->fetch());
  }

 private:
  // The operator with the limit applied at the first operator below projections that takes
  // one; nothing when none does or the limit is there already.
  static RelResult<std::optional<ExecPlanPtr>> push(const ExecPlanPtr& op, size_t want) {
    // An equal or tighter bound is kept. An operator that already stops at 10 rows is not loosened
    // to 15.
    if (op->fetch() && *op->fetch() <= want) return std::nullopt;
    if (auto with = op->with_fetch(want)) return with;
    // A projection returns one row per input row, so a row limit means the same above and below
    // it. The step is taken only when the projection has one output partition.
    if (dynamic_cast<const ProjectionExec*>(op.get()) && op->output_partitions() == 1) {
      KW_ASSIGN_OR_RETURN(auto inner, push(op->children()[0], want));
      if (!inner) return std::nullopt;
      KW_ASSIGN_OR_RETURN(auto rebuilt, op->with_new_children({*inner}));
      return rebuilt;
    }
    // The search stops at other operators. A filter, for instance, may need far more than want
    // input rows to produce want output rows.
    return std::nullopt;
  }
};

}  // namespace

RelResult<ExecPlanPtr> DefaultPhysicalPlanner::create_physical_plan(const LogicalPlan& plan,
                                                                    const SessionState& state) const {
  Planner p(*this, planners_, state);
  return p.plan(plan);
}

std::vector<std::shared_ptr<const PhysicalOptimizerRule>> default_physical_optimizer_rules() {
  return {std::make_shared<LimitPushdown>()};
}

}  // namespace kw::relational
