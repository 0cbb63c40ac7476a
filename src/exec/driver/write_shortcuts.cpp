// Work a write statement can skip: reads answered without running their plan, and the columns
// of created variables that no later CREATE of a closing run uses.

#include <arrow/api.h>

#include <limits>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "exec/driver/read_statement.h"
#include "exec/driver/write_rows.h"
#include "exec/variable_columns.h"
#include "relational/logical_plan.h"

namespace kw::exec::driver {

namespace rl = relational;

namespace {

// Whether `plan` reads the working rows themselves: the scan of them under their qualifiers.
bool reads_working_rows(const rl::LogicalPlan& plan) {
  const auto* projection = plan.as<rl::Projection>();
  if (projection == nullptr) return false;
  const auto* scan = projection->input.as<rl::TableScan>();
  // A filter or fetch pushed into the scan would make it yield fewer rows than the working set
  // holds. The count is later taken from the whole set, so either one rules the shortcut out.
  return scan != nullptr && scan->table_name == kWorkingTable && scan->filters.empty() &&
         !scan->fetch;
}

}  // namespace

// Collects the qualifiers of the variables this CREATE made that are not in `live`, then rebuilds
// the schema and every batch without their columns. With nodes 2 and 3 created and `live` = {3},
// the columns of 2 go. Referenced nodes were not made here and stay, as do columns with no
// qualifier.
Status drop_unused_created_columns(WorkingRows& rows, const rel::ResolvedCreateSpecs& specs,
                                   const std::set<uint32_t>& live) {
  std::set<std::string> dropped;
  for (const auto& node : specs.first) {
    if (!node.is_reference && !live.contains(node.var.value)) dropped.insert(qualifier_of(node.var));
  }
  for (const auto& edge : specs.second) {
    if (!live.contains(edge.var.value)) dropped.insert(qualifier_of(edge.var));
  }
  if (dropped.empty()) return ok();
  std::vector<rl::QualifiedField> fields;
  // Old column positions in schema order. The same list cuts the schema and each batch, which
  // keeps field i and column i together.
  std::vector<int> kept;
  for (size_t i = 0; i < rows.schema->fields().size(); ++i) {
    const auto& field = rows.schema->fields()[i];
    if (field.qualifier && dropped.contains(*field.qualifier)) continue;
    fields.push_back(field);
    kept.push_back(static_cast<int>(i));
  }
  auto schema = rl::PlanSchema::make(std::move(fields));
  if (!schema) return fail(plan_error(schema.error()));
  rows.schema = *schema;
  const auto arrow_schema = rows.schema->to_arrow();
  for (auto& batch : rows.batches) {
    arrow::ArrayVector columns;
    for (const int i : kept) columns.push_back(batch->column(i));
    // The row count is passed on explicitly, so a batch that loses all its columns still stands
    // for the same number of rows.
    batch = arrow::RecordBatch::Make(arrow_schema, batch->num_rows(), std::move(columns));
  }
  return ok();
}

// Tries two cases in turn: a fetch of 0, then a global count over the working rows. An empty
// optional is not an error; it means the plan still has to be run.
Result<std::optional<StatementRows>> answer_without_running(const rl::LogicalPlan& plan,
                                                            const WorkingRows& rows) {
  StatementRows out;
  // Nothing beneath a fetch of 0 can reach the result, so the input is not looked at. The one
  // empty batch is there to carry the schema.
  if (const auto* limit = plan.as<rl::Limit>(); limit != nullptr && limit->fetch == size_t{0}) {
    out.schema = plan.schema()->to_arrow();
    auto empty = arrow::RecordBatch::MakeEmpty(out.schema);
    if (!empty.ok()) return fail(KwError::execution(empty.status().ToString()));
    out.batches = {*empty};
    return std::optional<StatementRows>(std::move(out));
  }
  KW_ASSIGN_OR_RETURN(auto counted, answer_global_count(plan, rows));
  if (!counted) return std::optional<StatementRows>{};
  out.schema = (*counted)->schema();
  // An aggregate without group keys gives exactly one row, even over no input rows.
  out.row_count = 1;
  out.batches = {std::move(*counted)};
  return std::optional<StatementRows>(std::move(out));
}

// Works out each aggregate from row and null counts. For batches of 3 and 2 rows with one null in
// column c, COUNT(*) is 5 and COUNT(c) is 4. A single expression of another form gives up the
// whole answer, including columns already built, since the plan is either answered entirely here
// or run.
Result<std::optional<std::shared_ptr<arrow::RecordBatch>>> answer_global_count(
    const rl::LogicalPlan& plan, const WorkingRows& rows) {
  using Answer = std::optional<std::shared_ptr<arrow::RecordBatch>>;
  const auto* aggregate = plan.as<rl::Aggregate>();
  // Only a count straight over the working rows: a filter or any other step between them would
  // change the rows counted.
  if (aggregate == nullptr || !aggregate->group_exprs.empty() ||
      !reads_working_rows(aggregate->input)) {
    return Answer{};
  }
  constexpr uint64_t kMaxCount = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const auto too_large = [] { return fail(KwError::execution("COUNT result exceeds Int64")); };
  arrow::ArrayVector columns;
  for (const auto& expr : aggregate->aggr_exprs) {
    // Aliases are peeled off only to reach the call; the output names come from the plan's schema
    // at the end.
    const rl::Expr* inner = &expr;
    while (const auto* alias = inner->as<rl::AliasExpr>()) inner = &alias->expr;
    const auto* call = inner->as<rl::AggregateFunctionExpr>();
    // DISTINCT and a filter depend on the values themselves, which row and null counts cannot
    // tell.
    if (call == nullptr || call->func == nullptr || call->func->name() != "count" ||
        call->distinct || call->filter || call->args.size() > 1) {
      return Answer{};
    }
    uint64_t count = 0;
    if (call->args.empty()) {
      count = rows.row_count();
    } else if (const auto* literal = call->args.front().as<rl::Literal>()) {
      // A constant is the same on each row: a non-null one counts them all, a null one counts
      // none.
      count = literal->value != nullptr && literal->value->is_valid ? rows.row_count() : 0;
    } else if (const auto* column = call->args.front().as<rl::Column>()) {
      const auto index = rows.schema->index_of_column(*column);
      if (!index) return fail(plan_error(index.error()));
      for (const auto& batch : rows.batches) {
        const auto& values = *batch->column(static_cast<int>(*index));
        count += static_cast<uint64_t>(values.length() - values.null_count());
      }
    } else {
      return Answer{};
    }
    // The result column is Int64, so a count above 2^63 - 1 would turn negative in the cast below.
    if (count > kMaxCount) return too_large();
    arrow::Int64Builder builder;
    if (auto st = builder.Append(static_cast<int64_t>(count)); !st.ok()) {
      return fail(KwError::execution(st.ToString()));
    }
    std::shared_ptr<arrow::Array> array;
    if (auto st = builder.Finish(&array); !st.ok()) return fail(KwError::execution(st.ToString()));
    columns.push_back(std::move(array));
  }
  // The columns were added in the order of the aggregates and no group key precedes them, so they
  // match the plan's fields by position. Validate catches a count column whose type differs from
  // the planned one.
  auto batch = arrow::RecordBatch::Make(plan.schema()->to_arrow(), 1, std::move(columns));
  if (auto st = batch->Validate(); !st.ok()) return fail(KwError::execution(st.ToString()));
  return Answer{std::move(batch)};
}

// Walks the expression tree by arena id and adds the id of each variable it meets. `out` is never
// cleared, so callers gather several expressions into one set. A kind without a branch here adds
// nothing, so a new kind that holds variables needs one, or they will look unused.
void collect_expression_variables(const ir::ExprArena& arena, ir::ExprId expr,
                                  std::set<uint32_t>& out) {
  const auto visit = [&](ir::ExprId child) { collect_expression_variables(arena, child, out); };
  std::visit(
      [&](const auto& node) {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, ir::IrExpr::VarRef>) {
          out.insert(node.var.value);
        } else if constexpr (std::is_same_v<T, ir::IrExpr::PropertyAccess>) {
          visit(node.base);
        } else if constexpr (std::is_same_v<T, ir::IrExpr::BinaryOp>) {
          visit(node.left);
          visit(node.right);
        } else if constexpr (std::is_same_v<T, ir::IrExpr::UnaryOp>) {
          visit(node.expr);
        } else if constexpr (std::is_same_v<T, ir::IrExpr::FunctionCall>) {
          for (const auto arg : node.args) visit(arg);
        } else if constexpr (std::is_same_v<T, ir::IrExpr::Case>) {
          if (node.operand) visit(*node.operand);
          for (const auto& arm : node.arms) {
            visit(arm.when);
            visit(arm.then);
          }
          if (node.else_expr) visit(*node.else_expr);
        } else if constexpr (std::is_same_v<T, ir::IrExpr::ListLiteral>) {
          for (const auto item : node.items) visit(item);
        } else if constexpr (std::is_same_v<T, ir::IrExpr::MapLiteral>) {
          for (const auto& [key, value] : node.entries) visit(value);
        } else if constexpr (std::is_same_v<T, ir::IrExpr::Quantifier>) {
          // No scope is tracked: a reference to the quantifier's own variable is collected like
          // any other. For the callers here an extra id only keeps columns that could have been
          // dropped.
          visit(node.list);
          visit(node.predicate);
        } else if constexpr (std::is_same_v<T, ir::IrExpr::ListComprehension>) {
          visit(node.list);
          if (node.filter) visit(*node.filter);
          if (node.projection) visit(*node.projection);
        }
      },
      arena.at(expr).value);
}

// Maps the position of each CREATE to the variables that the CREATEs after it use, or gives none
// unless the plan ends in an unbroken row of CREATEs. Only then is it known that nothing else
// reads the created columns later.
std::optional<CreateLiveVariables> create_only_tail_shape(const ir::GraphPlan& plan,
                                                          const WritePlanSplit& split) {
  const auto& writes = split.write_op_indices;
  if (writes.empty() || split.has_trailing_ops) return std::nullopt;
  // The writes must fill the plan from the first of them to its end: with 5 operations and writes
  // at 3 and 4, 2 == 5 - 3 holds.
  if (writes.size() != plan.ops.size() - writes.front()) return std::nullopt;
  for (size_t i = 1; i < writes.size(); ++i) {
    if (writes[i] != writes[i - 1] + 1) return std::nullopt;
  }
  for (const auto position : writes) {
    if (!plan.ops[position].get_if<ir::GraphOp::Create>()) return std::nullopt;
  }
  CreateLiveVariables out;
  std::set<uint32_t> live;
  // Goes backwards so that `live` holds just what later CREATEs need. Each set is stored before
  // the operation adds its own variables, so the last CREATE gets an empty one. With CREATEs at 1
  // and 2, the entry for 1 holds what 2 uses.
  for (auto it = writes.rbegin(); it != writes.rend(); ++it) {
    out[*it] = live;
    const auto& pattern = plan.ops[*it].get_if<ir::GraphOp::Create>()->pattern;
    for (const auto& node : pattern.nodes) {
      live.insert(node.var.value);
      if (node.properties) collect_expression_variables(plan.exprs, *node.properties, live);
    }
    for (const auto& edge : pattern.edges) {
      if (edge.properties) collect_expression_variables(plan.exprs, *edge.properties, live);
    }
  }
  return out;
}

// Projects the read plan so that nodes the CREATEs merely attach edges to keep only `node_uuid`
// and `node_id`. The plan comes back unchanged when its tail is not CREATEs alone or when there is
// nothing to drop.
Result<rl::LogicalPlan> keep_identities_of_linked_nodes(rl::LogicalPlan plan,
                                                        const ir::GraphPlan& graph,
                                                        const WritePlanSplit& split) {
  if (!create_only_tail_shape(graph, split)) return plan;
  std::set<uint32_t> linked;
  std::set<uint32_t> read;
  for (const auto position : split.write_op_indices) {
    const auto& pattern = graph.ops[position].get_if<ir::GraphOp::Create>()->pattern;
    for (const auto& node : pattern.nodes) {
      // A bare reference, with no labels and no properties, needs the node's identity alone. Any
      // other mention counts as a read and keeps all its columns.
      if (node.is_reference && node.labels.empty() && !node.properties) {
        linked.insert(node.var.value);
      } else {
        read.insert(node.var.value);
      }
      if (node.properties) collect_expression_variables(graph.exprs, *node.properties, read);
    }
    for (const auto& edge : pattern.edges) {
      if (edge.properties) collect_expression_variables(graph.exprs, *edge.properties, read);
    }
  }
  std::set<std::string> narrowed;
  for (const uint32_t var : linked) {
    // One read outweighs any number of links: a node linked in one CREATE and used in a property
    // of another stays whole.
    if (!read.contains(var)) narrowed.insert(var_qualifier(var));
  }
  if (narrowed.empty()) return plan;
  const auto& schema = *plan.schema();
  std::vector<rl::Expr> kept;
  for (size_t i = 0; i < schema.size(); ++i) {
    const auto& qualifier = schema.at(i).qualifier;
    const std::string name = schema.field_name(i);
    if (qualifier && narrowed.contains(*qualifier) && name != "node_uuid" && name != "node_id") {
      continue;
    }
    kept.push_back(rl::col(schema.column(i)));
  }
  // Nothing was left out, so an extra projection would only copy the plan's columns.
  if (kept.size() == schema.size()) return plan;
  auto narrowed_plan = rl::LogicalPlanBuilder(std::move(plan)).project(std::move(kept)).build();
  if (!narrowed_plan) return fail(plan_error(narrowed_plan.error()));
  return std::move(*narrowed_plan);
}

}  // namespace kw::exec::driver
