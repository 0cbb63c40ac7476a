/*
 * Grows a logical plan one node at a time, carrying either the plan so far or the first error. The
 * static functions start a builder from a leaf or extension node; each chained step gives `then` a
 * lambda that receives the current plan and wraps it as the input of a new node. Schemas come from
 * the derive and make helpers or from the input's own schema, and a failure there takes the plan's
 * place. The steps are rvalue-qualified and move the held plan out, so a caller goes on with the
 * returned builder, not the old one.
 */
#include <arrow/api.h>

#include "relational/logical_plan.h"
#include "relational/plan_schemas.h"

namespace kw::relational {

// ---- builder ----

template <typename F>
LogicalPlanBuilder LogicalPlanBuilder::then(F&& f) && {
  // After a failure `f` does not run: the step's arguments go unused and the first error travels
  // on unchanged to `build`.
  if (!plan_) return LogicalPlanBuilder(std::move(plan_));
  // `f` is called before `then` returns, which is why the steps can capture their parameters by
  // reference and move out of them.
  return LogicalPlanBuilder(f(std::move(*plan_)));
}

LogicalPlanBuilder LogicalPlanBuilder::empty(bool produce_one_row, SchemaPtr schema) {
  return LogicalPlanBuilder(make_plan({EmptyRelation{produce_one_row, std::move(schema)}}));
}

LogicalPlanBuilder LogicalPlanBuilder::values(std::vector<std::vector<Expr>> rows) {
  auto schema = derive_values_schema(rows, nullptr);
  if (!schema) return LogicalPlanBuilder(RelResult<LogicalPlan>(rel_fail(schema.error())));
  return LogicalPlanBuilder(make_plan({Values{std::move(*schema), std::move(rows)}}));
}

LogicalPlanBuilder LogicalPlanBuilder::values_with_schema(SchemaPtr schema,
                                                          std::vector<std::vector<Expr>> rows) {
  for (const auto& row : rows) {
    // Only lengths are compared, not types: under a schema of two columns a row of three
    // expressions fails here, while an empty `rows` passes.
    if (row.size() != schema->size()) {
      return LogicalPlanBuilder(RelResult<LogicalPlan>(
          rel_fail(EngineError::plan("Inconsistent data length across values list"))));
    }
  }
  return LogicalPlanBuilder(make_plan({Values{std::move(schema), std::move(rows)}}));
}

LogicalPlanBuilder LogicalPlanBuilder::scan(std::string table_name, TableProviderPtr source,
                                            std::optional<std::vector<size_t>> projection) {
  // Must come before the node is made, which moves the name, source and projection away. `source`
  // is dereferenced here, so it must not be null.
  auto schema = derive_scan_schema(table_name, *source, projection);
  if (!schema) return LogicalPlanBuilder(RelResult<LogicalPlan>(rel_fail(schema.error())));
  return LogicalPlanBuilder(make_plan({TableScan{std::move(table_name), std::move(source),
                                                 std::move(projection), {}, std::nullopt,
                                                 std::move(*schema)}}));
}

LogicalPlanBuilder LogicalPlanBuilder::memory_table(std::string table_name,
                                                    std::shared_ptr<arrow::Schema> schema,
                                                    std::vector<std::shared_ptr<arrow::RecordBatch>> batches) {
  auto table = MemTable::make(std::move(schema), {std::move(batches)});
  if (!table) return LogicalPlanBuilder(RelResult<LogicalPlan>(rel_fail(table.error())));
  return scan(std::move(table_name), std::move(*table));
}

LogicalPlanBuilder LogicalPlanBuilder::extension(std::shared_ptr<const UserDefinedLogicalNode> node) {
  return LogicalPlanBuilder(make_extension(std::move(node)));
}

LogicalPlanBuilder LogicalPlanBuilder::filter(Expr predicate) && {
  return std::move(*this).then([&](LogicalPlan p) { return make_filter(std::move(p), std::move(predicate)); });
}

LogicalPlanBuilder LogicalPlanBuilder::project(std::vector<Expr> exprs) && {
  return std::move(*this).then([&](LogicalPlan p) { return make_projection(std::move(p), std::move(exprs)); });
}

LogicalPlanBuilder LogicalPlanBuilder::sort(std::vector<SortExpr> exprs, std::optional<size_t> fetch) && {
  return std::move(*this).then([&](LogicalPlan p) -> RelResult<LogicalPlan> {
    // Only the error matters; the type itself is dropped. The check has to precede the move of `p`
    // below, and a sort stores no schema of its own.
    for (const auto& s : exprs) KW_TRY(s.expr.get_type(*p.schema()));
    return make_plan({Sort{std::move(p), std::move(exprs), fetch}});
  });
}

LogicalPlanBuilder LogicalPlanBuilder::limit(size_t skip, std::optional<size_t> fetch) && {
  return std::move(*this).then(
      [&](LogicalPlan p) -> RelResult<LogicalPlan> { return make_plan({Limit{std::move(p), skip, fetch}}); });
}

LogicalPlanBuilder LogicalPlanBuilder::union_all(LogicalPlan other) && {
  return std::move(*this).then([&](LogicalPlan p) {
    std::vector<LogicalPlan> inputs;
    // Chained unions stay flat on the left: for a, then b, then c, the second call finds Union[a,
    // b] and passes [a, b, c] on instead of nesting. The inputs are copied because the node is
    // const and may be shared. `other` is appended as one input, even when it is a union itself.
    if (const auto* u = p.as<Union>()) {
      inputs = u->inputs;
    } else {
      inputs.push_back(std::move(p));
    }
    inputs.push_back(std::move(other));
    return make_union(std::move(inputs));
  });
}

LogicalPlanBuilder LogicalPlanBuilder::distinct() && {
  return std::move(*this).then(
      [](LogicalPlan p) -> RelResult<LogicalPlan> { return make_plan({Distinct{std::move(p)}}); });
}

LogicalPlanBuilder LogicalPlanBuilder::aggregate(std::vector<Expr> group_exprs,
                                                 std::vector<Expr> aggr_exprs) && {
  return std::move(*this).then([&](LogicalPlan p) {
    return make_aggregate(std::move(p), std::move(group_exprs), std::move(aggr_exprs));
  });
}

LogicalPlanBuilder LogicalPlanBuilder::join(LogicalPlan right, JoinType type,
                                            std::vector<std::pair<Expr, Expr>> on,
                                            std::optional<Expr> filter, bool null_equals_null) && {
  return std::move(*this).then([&](LogicalPlan p) {
    return make_join(std::move(p), std::move(right), type, std::move(on), std::move(filter),
                     null_equals_null);
  });
}

LogicalPlanBuilder LogicalPlanBuilder::cross_join(LogicalPlan right) && {
  return std::move(*this).then([&](LogicalPlan p) -> RelResult<LogicalPlan> {
    // Both schemas are read while the two plans are still in place; the next line moves them into
    // the node.
    KW_ASSIGN_OR_RETURN(auto schema, p.schema()->join(*right.schema()));
    return make_plan({CrossJoin{std::move(p), std::move(right), std::move(schema)}});
  });
}

LogicalPlanBuilder LogicalPlanBuilder::unnest_column(Column column) && {
  return std::move(*this).then([&](LogicalPlan p) -> RelResult<LogicalPlan> {
    KW_ASSIGN_OR_RETURN(auto schema, derive_unnest_schema(p, column));
    return make_plan({Unnest{std::move(p), std::move(column), std::move(schema)}});
  });
}

LogicalPlanBuilder LogicalPlanBuilder::alias(std::string alias) && {
  return std::move(*this).then([&](LogicalPlan p) -> RelResult<LogicalPlan> {
    // `alias` is needed twice, so the schema is requalified first and the string is moved into the
    // node only afterwards.
    KW_ASSIGN_OR_RETURN(auto schema, p.schema()->with_qualifier(alias));
    return make_plan({SubqueryAlias{std::move(p), std::move(alias), std::move(schema)}});
  });
}

}  // namespace kw::relational
