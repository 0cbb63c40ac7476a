/*
 * Turns a graph plan into a physical plan and collects its rows. `run_read_statement` first
 * replaces SKIP and LIMIT expressions by counts, running a small plan for each, then lowers the
 * result, binds the parameters, optimizes and executes. Where the session has a `lowered` store,
 * the logical plan and, on request, the physical plan are reused from it. `make_statement_lowerer`
 * serves writes too, and `plan_error` and `execution_error` convert engine errors for the steps
 * before and during execution.
 */
#include "exec/driver/read_statement.h"

#include <arrow/api.h>

#include <utility>

#include "ir/binder/bind_context.h"
#include "rel/expr/lower_context.h"
#include "rel/expr/lower_expr.h"
#include "relational/logical_plan.h"
#include "relational/session.h"

namespace kw::exec::driver {

namespace rl = relational;

namespace {

constexpr std::string_view kRowCountColumn = "__kw_row_count";

// The one list of operators that carry child plans. An operator with a child that is not listed
// here would keep its SKIP and LIMIT expressions unresolved, and its scans would go unnoticed by
// `op_reads_persisted_graph`.
template <typename Visit>
void for_each_nested_plan(ir::GraphOp& op, Visit&& visit) {
  using ir::GraphOp;
  if (auto* o = std::get_if<GraphOp::Optional>(&op.value)) visit(*o->child);
  if (auto* e = std::get_if<GraphOp::Exists>(&op.value)) visit(*e->child);
  if (auto* p = std::get_if<GraphOp::PatternComprehension>(&op.value)) visit(*p->child);
  if (auto* l = std::get_if<GraphOp::ListElementPatternComprehension>(&op.value)) {
    visit(*l->child);
  }
  if (auto* u = std::get_if<GraphOp::Union>(&op.value)) {
    for (auto& input : u->inputs) visit(input);
  }
}

// Only non-negative 32/64-bit integers of either signedness are counts.
std::optional<uint64_t> accepted_count(const arrow::Scalar& value) {
  if (!value.is_valid) return std::nullopt;
  switch (value.type->id()) {
    case arrow::Type::INT32: {
      const int32_t v = static_cast<const arrow::Int32Scalar&>(value).value;
      // Checked before the cast, since -1 would otherwise become 18446744073709551615.
      if (v < 0) return std::nullopt;
      return static_cast<uint64_t>(v);
    }
    case arrow::Type::INT64: {
      const int64_t v = static_cast<const arrow::Int64Scalar&>(value).value;
      if (v < 0) return std::nullopt;
      return static_cast<uint64_t>(v);
    }
    case arrow::Type::UINT32:
      return static_cast<const arrow::UInt32Scalar&>(value).value;
    case arrow::Type::UINT64:
      return static_cast<const arrow::UInt64Scalar&>(value).value;
    // Floating-point values are refused even when whole, so 5.0 is no count; narrower integers
    // such as INT16 are refused too.
    default:
      return std::nullopt;
  }
}

// Runs the expression as a plan of its own, with a single projected column and no table behind it.
// Parameters are supplied as scalars, but no variables are in scope, so a bound cannot depend on
// the statement's rows.
Result<uint64_t> evaluate_bound(const StatementSession& session, const ir::GraphPlan& plan,
                                ir::ExprId expr, std::string_view keyword,
                                const ParameterBindings& params) {
  const ir::ExprArena arena = plan.exprs;
  const rel::VarNames no_variables;
  rel::LowerContext context(arena, no_variables);
  const auto scalars = parameter_scalars(params);
  context.parameter_types = parameter_types(scalars);
  auto lowered = rel::lower_expr(context, expr);
  if (!lowered) return fail(lowered.error().to_kw_error());
  auto projected = rl::LogicalPlanBuilder::empty(true)
                       .project({lowered->alias(std::string(kRowCountColumn))})
                       .build();
  if (!projected) return fail(plan_error(projected.error()));
  KW_ASSIGN_OR_RETURN(auto bound, rewrite_plan_with_scalars(std::move(*projected), scalars));
  auto physical = session.exec.context->create_physical_plan(bound);
  if (!physical) return fail(plan_error(physical.error()));
  auto batches = rl::collect(*physical, session.exec.context->task_ctx());
  if (!batches) return fail(execution_error(batches.error()));
  const std::string word(keyword);
  std::shared_ptr<arrow::RecordBatch> first;
  // Leading batches may be missing or hold no rows, so the value is taken from the first one that
  // has a row.
  for (const auto& batch : *batches) {
    if (batch && batch->num_rows() > 0) {
      first = batch;
      break;
    }
  }
  if (!first) return fail(KwError::execution(word + " expression returned no row"));
  auto scalar = first->column(0)->GetScalar(0);
  if (!scalar.ok()) return fail(KwError::execution(scalar.status().ToString()));
  const auto count = accepted_count(**scalar);
  if (!count) {
    return fail(KwError::execution(word + " expression must evaluate to a non-negative integer"));
  }
  return *count;
}

// Works through child plans first, then the operators of this plan, each level evaluating its
// bounds against its own expression arena.
Status resolve_in_place(const StatementSession& session, ir::GraphPlan& plan,
                        const ParameterBindings& params) {
  for (auto& op : plan.ops) {
    // The visitor cannot return from this function, so the first failure is held here and the
    // remaining children, such as further UNION inputs, are skipped.
    Status status = ok();
    for_each_nested_plan(op, [&](ir::GraphPlan& child) {
      if (status) status = resolve_in_place(session, child, params);
    });
    KW_TRY(status);
  }
  for (auto& op : plan.ops) {
    if (const auto* limit = op.get_if<ir::GraphOp::LimitExpr>()) {
      KW_ASSIGN_OR_RETURN(const uint64_t count,
                          evaluate_bound(session, plan, limit->expr, "LIMIT", params));
      // The assignment replaces the alternative that `limit` points into, so the expression has to
      // be evaluated before it; `skip` below follows the same order.
      op = ir::GraphOp::Limit{count};
    } else if (const auto* skip = op.get_if<ir::GraphOp::SkipExpr>()) {
      KW_ASSIGN_OR_RETURN(const uint64_t count,
                          evaluate_bound(session, plan, skip->expr, "SKIP", params));
      op = ir::GraphOp::Skip{count};
    }
  }
  return ok();
}

}  // namespace

// A statement reports the engine's message in plain words, never the engine's kind prefixes or
// Arrow's status texts.
KwError plan_error(const rl::EngineError& error) {
  // An error of our own that passed through the engine comes back unchanged, keeping its kind and
  // message.
  if (const KwError* inner = error.external_error()) return *inner;
  return KwError::plan(rl::statement_message(error));
}

KwError execution_error(const rl::EngineError& error) {
  if (const KwError* inner = error.external_error()) return *inner;
  // Tested ahead of the general case, which would report running out of memory as an ordinary
  // execution error.
  if (auto oom = rl::out_of_memory_error(error)) return *oom;
  return KwError::execution(rl::statement_message(error));
}

bool op_reads_persisted_graph(const ir::GraphOp& op) {
  using ir::GraphOp;
  if (op.get_if<GraphOp::NodeScan>() || op.get_if<GraphOp::EdgeScan>() ||
      op.get_if<GraphOp::TypedEdgeScan>() || op.get_if<GraphOp::Expand>()) {
    return true;
  }
  bool found = false;
  // The cast is needed because the helper takes a mutable operator; the visitor accepts the child
  // as const, so nothing is modified.
  for_each_nested_plan(const_cast<ir::GraphOp&>(op), [&](const ir::GraphPlan& child) {
    if (!found) found = plan_reads_persisted_graph(child);
  });
  return found;
}

// Recurses with `op_reads_persisted_graph`, so a scan at any depth of the listed child plans is
// found, and the search stops at the first.
bool plan_reads_persisted_graph(const ir::GraphPlan& plan) {
  for (const auto& op : plan.ops) {
    if (op_reads_persisted_graph(op)) return true;
  }
  return false;
}

Result<rel::Lowerer> make_statement_lowerer(const StatementSession& session, bool writes) {
  std::shared_ptr<const storage::GraphSchema> tables;
  if (session.exec.catalog) {
    // The cast gives null when the catalog's schema is of another type, and the statement catalog
    // is then built with null tables.
    tables = std::dynamic_pointer_cast<const storage::GraphSchema>(
        session.exec.catalog->schema(storage::kGraphSchemaName));
  }
  std::shared_ptr<rel::StatementGraphCatalog> catalog;
  if (session.runtime_catalog) {
    // Held while the statement's catalog is built from the runtime one, so that holders of the
    // same mutex cannot change it halfway through.
    std::lock_guard lock(session.runtime_catalog->mutex);
    catalog = std::make_shared<rel::StatementGraphCatalog>(
        rel::StatementGraphCatalog::from_runtime_catalog(tables, session.runtime_catalog->catalog));
  } else {
    catalog = std::make_shared<rel::StatementGraphCatalog>();
    catalog->tables = tables;
  }
  const auto& ontology = session.exec.ontology;
  // Without a target directory a write is refused, while a read still gets a lowerer, one with no
  // directory to read from.
  if (session.target_dir.empty()) {
    if (writes) {
      return fail(KwError::execution(
          "write statements require a write target; build the session with new_with_target"));
    }
    auto lowerer = rel::Lowerer::make(std::move(catalog), ontology);
    lowerer.join_expansion = session.join_expansion;
    return lowerer;
  }
  auto lowerer = writes ? rel::Lowerer::make_for_writes(std::move(catalog), ontology,
                                                        session.target_dir, session.mode)
                        : rel::Lowerer::make_with_dir(std::move(catalog), ontology,
                                                      session.target_dir, session.mode);
  lowerer.join_expansion = session.join_expansion;
  return lowerer;
}

Result<ir::GraphPlan> resolve_skip_limit_expressions(const StatementSession& session,
                                                     const ir::GraphPlan& plan,
                                                     const ParameterBindings& params) {
  // Resolved in a copy, so the caller's plan keeps its expressions and can be resolved again with
  // other parameters.
  ir::GraphPlan copy = plan;
  KW_TRY(resolve_in_place(session, copy, params));
  return copy;
}

Result<LoweredRead> lower_read_statement(const StatementSession& session,
                                         const ir::GraphPlan& plan,
                                         const ParameterBindings& params, bool keep_plan) {
  // Comes before the kept plans are consulted, so a session without a directory is refused whether
  // or not a plan is at hand.
  if (session.target_dir.empty() && plan_reads_persisted_graph(plan)) {
    return fail(KwError::execution(
        "execute_plan requires a project directory to read persisted nodes/edges; build the "
        "session with new_with_target"));
  }
  KeptPhysicalPlan* kept = keep_plan && session.lowered ? &session.lowered->physical : nullptr;
  const auto& execution = session.exec.context->state().config().execution;
  const auto scalars = parameter_scalars(params);
  if (kept != nullptr) {
    // The parameter values, batch size and thread count go into the request, as they do in the
    // offer below; with no lease the statement is planned anew.
    if (auto lease = kept->take(scalars, execution.batch_size, execution.threads)) {
      // Braced initializers are evaluated left to right, so the plan and schema are read before
      // the lease is moved from.
      return LoweredRead{lease->plan, lease->schema, std::move(lease)};
    }
  }
  std::optional<rl::LogicalPlan> lowered;
  if (session.lowered) lowered = session.lowered->logical.get();
  if (!lowered) {
    KW_ASSIGN_OR_RETURN(auto lowerer, make_statement_lowerer(session, false));
    lowerer.variable_names = plan.variable_names;
    lowerer.parameter_types = parameter_types(scalars);
    KW_ASSIGN_OR_RETURN(lowered, rel::lower_graph_plan(lowerer, plan));
    // Has to come before the rewrite below, which moves the plan out of `lowered`.
    if (session.lowered) session.lowered->logical.put(*lowered);
  }
  KW_ASSIGN_OR_RETURN(auto bound, rewrite_plan_with_scalars(std::move(*lowered), scalars));
  // Taken from the bound plan, this schema describes the result even when execution yields no
  // batches.
  auto schema = bound.schema()->to_arrow();
  auto optimized = session.exec.context->optimize(bound);
  if (!optimized) return fail(plan_error(optimized.error()));
  // The plan was optimized just above, as a separate step because the offer below needs both
  // forms, so it is not optimized a second time here.
  auto physical = session.exec.context->state().plan_without_optimizing(*optimized);
  if (!physical) return fail(plan_error(physical.error()));
  if (kept != nullptr) {
    if (auto lease = kept->offer(scalars, bound, *optimized, *physical, schema,
                                 execution.batch_size, execution.threads)) {
      return LoweredRead{lease->plan, lease->schema, std::move(lease)};
    }
  }
  // Reached when no plan is to be kept or the offer gave no lease; the caller then gets the plan
  // without one.
  return LoweredRead{std::move(*physical), std::move(schema), std::nullopt};
}

Result<StatementRows> run_read_statement(const StatementSession& session,
                                         const ir::GraphPlan& plan,
                                         const ParameterBindings& params) {
  KW_ASSIGN_OR_RETURN(auto resolved, resolve_skip_limit_expressions(session, plan, params));
  KW_ASSIGN_OR_RETURN(auto lowered, lower_read_statement(session, resolved, params, true));
  // `lowered` stays in scope until the function returns, so a leased plan remains held while its
  // batches are collected.
  auto batches = rl::collect(lowered.plan, session.exec.context->task_ctx());
  if (!batches) return fail(execution_error(batches.error()));
  StatementRows rows;
  rows.batches = std::move(*batches);
  // The batches' own schema is preferred to the planned one, which serves when there are no
  // batches.
  rows.schema = rows.batches.empty() ? lowered.schema : rows.batches.front()->schema();
  for (const auto& batch : rows.batches) rows.row_count += static_cast<uint64_t>(batch->num_rows());
  return rows;
}

}  // namespace kw::exec::driver
