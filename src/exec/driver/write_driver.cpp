#include "exec/driver/write_driver.h"

#include <arrow/api.h>

#include <algorithm>
#include <utility>

#include "exec/create_kernels.h"
#include "exec/operator_common.h"
#include "exec/variable_columns.h"
#include "ir/debug_text.h"
#include "rel/lowerer/write_helpers.h"
#include "relational/logical_plan.h"
#include "relational/session.h"
#include "relational/table_provider.h"

namespace kw::exec::driver {

namespace rl = relational;

namespace {

constexpr std::string_view kWorkingTable = "__kw_working";
constexpr uint8_t kNodeSubject = 0;
constexpr uint8_t kEdgeSubject = 1;

std::string qualifier_of(ir::VarId var) { return "var_" + std::to_string(var.value); }

std::string stored_column_name(size_t index) {
  std::string name = "c";
  name.append(std::to_string(index));
  return name;
}

// The working rows as a scan: columns are stored under positional names (the same name may
// belong to several variables) and projected back under their qualifiers.
Result<rl::LogicalPlan> working_rows_plan(const WorkingRows& rows) {
  const auto& fields = rows.schema->fields();
  if (fields.empty() && rows.row_count() <= 1) {
    // Rows without columns: the placeholder row, or nothing.
    auto plan = rl::LogicalPlanBuilder::empty(rows.row_count() == 1).build();
    if (!plan) return fail(plan_error(plan.error()));
    return std::move(*plan);
  }
  arrow::FieldVector stored;
  stored.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    stored.push_back(fields[i].field->WithName(stored_column_name(i)));
  }
  auto stored_schema = arrow::schema(stored);
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  for (const auto& batch : rows.batches) {
    batches.push_back(arrow::RecordBatch::Make(stored_schema, batch->num_rows(), batch->columns()));
  }
  auto table = rl::MemTable::make(stored_schema, {std::move(batches)});
  if (!table) return fail(plan_error(table.error()));
  std::vector<rl::Expr> columns;
  columns.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    columns.push_back(rl::col(rl::Column(std::string(kWorkingTable), stored_column_name(i)))
                          .alias_qualified(fields[i].qualifier, fields[i].field->name()));
  }
  auto plan = rl::LogicalPlanBuilder::scan(std::string(kWorkingTable), std::move(*table))
                  .project(std::move(columns))
                  .build();
  if (!plan) return fail(plan_error(plan.error()));
  return std::move(*plan);
}

Result<StatementRows> execute_logical(const StatementSession& session, const rl::LogicalPlan& plan) {
  auto schema = plan.schema()->to_arrow();
  auto physical = session.exec.context->create_physical_plan(plan);
  if (!physical) return fail(plan_error(physical.error()));
  auto batches = rl::collect(*physical, session.exec.context->task_ctx());
  if (!batches) return fail(execution_error(batches.error()));
  StatementRows rows;
  rows.schema = (*physical)->schema();
  for (auto& batch : *batches) {
    rows.row_count += static_cast<uint64_t>(batch->num_rows());
    rows.batches.push_back(std::move(batch));
  }
  if (rows.batches.empty()) {
    auto empty = arrow::RecordBatch::MakeEmpty(rows.schema);
    if (!empty.ok()) return fail(KwError::execution(empty.status().ToString()));
    rows.batches.push_back(*empty);
  }
  return rows;
}

Result<rl::LogicalPlan> lower_over_rows(const WriteContext& context,
                                        std::span<const ir::GraphOp> ops, const WorkingRows& rows) {
  KW_ASSIGN_OR_RETURN(auto start, working_rows_plan(rows));
  auto lowered = rel::lower_ops_onto(*context.lowerer, ops, context.plan->exprs, *context.bindings,
                                     std::move(start), nullptr);
  if (!lowered) return fail(lowered.error().to_kw_error());
  return rewrite_plan_with_bindings(std::move(*lowered), *context.params);
}

// One batch, so that arrays evaluated over the rows line up with them.
Result<std::shared_ptr<arrow::RecordBatch>> single_batch(const WorkingRows& rows) {
  auto schema = rows.schema->to_arrow();
  if (rows.batches.size() == 1) return rows.batches.front();
  return concat_or_empty(schema, rows.batches);
}

std::vector<storage::EntityUuid> uuids_of(const WorkingRows& rows, ir::VarId var) {
  std::vector<storage::EntityUuid> out;
  const auto q = qualifier_of(var);
  auto index = rows.schema->index_of(q, "node_uuid");
  if (!index) index = rows.schema->index_of(q, "edge_uuid");
  if (!index) return out;
  for (const auto& batch : rows.batches) {
    const auto& column = batch->column(static_cast<int>(*index));
    if (column->type_id() != arrow::Type::FIXED_SIZE_BINARY) continue;
    const auto& array = static_cast<const arrow::FixedSizeBinaryArray&>(*column);
    if (array.byte_width() != 16) continue;
    for (int64_t row = 0; row < array.length(); ++row) {
      if (array.IsNull(row)) continue;
      storage::EntityUuid uuid{};
      std::copy_n(array.GetValue(row), 16, uuid.begin());
      out.push_back(uuid);
    }
  }
  return out;
}

bool is_edge_variable(const WorkingRows& rows, ir::VarId var) {
  return rows.schema->index_of(qualifier_of(var), "edge_uuid").has_value();
}

void record_targets(WriteState& state, const WorkingRows& rows, ir::VarId var,
                    GraphEventKind kind) {
  const uint8_t entity = is_edge_variable(rows, var) ? kEdgeSubject : kNodeSubject;
  for (const auto& uuid : uuids_of(rows, var)) state.record(kind, false, {entity, uuid});
}

uint64_t summary_counter(const rl::LogicalPlan&, const StatementRows& result,
                         std::string_view name) {
  uint64_t total = 0;
  for (const auto& batch : result.batches) {
    const auto column = batch->GetColumnByName(std::string(name));
    if (column == nullptr || column->type_id() != arrow::Type::UINT64) continue;
    const auto& values = static_cast<const arrow::UInt64Array&>(*column);
    for (int64_t row = 0; row < values.length(); ++row) {
      if (values.IsValid(row)) total += values.Value(row);
    }
  }
  return total;
}

Status check_reserved_names(const std::vector<plan::ResolvedNodeSpec>& nodes) {
  for (const auto& spec : nodes) {
    const auto check = [](const std::string& name) -> Status {
      if (name == "node_id" || name == "type_id" || name == "node_uuid") {
        return fail(KwError::plan("CREATE property `" + name +
                                  "` collides with a reserved node topology field"));
      }
      return ok();
    };
    for (const auto& [name, value] : spec.properties) KW_TRY(check(name));
    for (const auto& [name, expr] : spec.computed_properties) KW_TRY(check(name));
  }
  return ok();
}

// Evaluates one write expression over the working rows: one array as long as the rows.
Result<std::shared_ptr<arrow::Array>> evaluate_over_rows(const WriteContext& context,
                                                         ir::ExprId expr,
                                                         const WorkingRows& rows) {
  KW_ASSIGN_OR_RETURN(auto lowered, rel::lower_write_expr(*context.lowerer, context.plan->exprs,
                                                          *context.bindings, expr, rows.schema));
  KW_ASSIGN_OR_RETURN(auto start, working_rows_plan(rows));
  auto projected = rl::LogicalPlanBuilder(std::move(start))
                       .project({lowered.alias("__kw_eval_0")})
                       .build();
  if (!projected) return fail(plan_error(projected.error()));
  KW_ASSIGN_OR_RETURN(auto bound, rewrite_plan_with_bindings(std::move(*projected), *context.params));
  KW_ASSIGN_OR_RETURN(auto result, execute_logical(*context.session, bound));
  arrow::ArrayVector chunks;
  for (const auto& batch : result.batches) chunks.push_back(batch->column(0));
  if (chunks.size() == 1) return chunks.front();
  auto joined = arrow::Concatenate(chunks);
  if (!joined.ok()) return fail(KwError::execution(joined.status().ToString()));
  return *joined;
}

// Puts `values` as the variable's property column, replacing it or appending it.
Status overlay_property_column(WorkingRows& rows, ir::VarId var, const std::string& name,
                               std::shared_ptr<arrow::Array> values) {
  KW_ASSIGN_OR_RETURN(auto batch, single_batch(rows));
  if (values->length() != batch->num_rows()) {
    return fail(KwError::execution("property overlay `" + name + "` has " +
                                   std::to_string(values->length()) + " rows, expected " +
                                   std::to_string(batch->num_rows())));
  }
  auto fields = rows.schema->fields();
  auto columns = batch->columns();
  const auto q = qualifier_of(var);
  auto field = arrow::field(name, values->type(), true);
  if (auto index = rows.schema->index_of(q, name)) {
    fields[*index].field = field;
    columns[*index] = std::move(values);
  } else {
    fields.push_back({q, field});
    columns.push_back(std::move(values));
  }
  auto schema = rl::PlanSchema::make(std::move(fields));
  if (!schema) return fail(plan_error(schema.error()));
  const int64_t length = batch->num_rows();
  rows.schema = *schema;
  rows.batches = {arrow::RecordBatch::Make(rows.schema->to_arrow(), length, std::move(columns))};
  return ok();
}

// Rows whose target is null keep null; other rows take the assigned value.
Result<std::shared_ptr<arrow::Array>> keep_null_targets(const WorkingRows& rows, ir::VarId var,
                                                        std::shared_ptr<arrow::Array> values) {
  const auto q = qualifier_of(var);
  auto index = rows.schema->index_of(q, "node_uuid");
  if (!index) index = rows.schema->index_of(q, "edge_uuid");
  if (!index) return values;
  KW_ASSIGN_OR_RETURN(auto batch, single_batch(rows));
  const auto& target = batch->column(static_cast<int>(*index));
  if (target->null_count() == 0) return values;
  auto builder = arrow::MakeBuilder(values->type());
  if (!builder.ok()) return fail(KwError::execution(builder.status().ToString()));
  for (int64_t row = 0; row < values->length(); ++row) {
    arrow::Status st = target->IsNull(row) ? (*builder)->AppendNull()
                                           : (*builder)->AppendArraySlice(*values->data(), row, 1);
    if (!st.ok()) return fail(KwError::execution(st.ToString()));
  }
  auto finished = (*builder)->Finish();
  if (!finished.ok()) return fail(KwError::execution(finished.status().ToString()));
  return *finished;
}

// New entities must be in the stored tables before a clause rewrites those tables.
Status flush_created(WriteState& state) { return commit_write_state(state); }

Status run_storage_clause(const WriteContext& context, const ir::GraphOp& op, WorkingRows& rows,
                          WriteState& state) {
  KW_TRY(flush_created(state));
  std::span<const ir::GraphOp> one(&op, 1);
  KW_ASSIGN_OR_RETURN(auto plan, lower_over_rows(context, one, rows));
  KW_ASSIGN_OR_RETURN(auto result, execute_logical(*context.session, plan));
  auto& s = state.summary;
  s.properties_set += summary_counter(plan, result, "properties_set");
  s.properties_removed += summary_counter(plan, result, "properties_removed");
  s.nodes_deleted += summary_counter(plan, result, "nodes_deleted");
  s.edges_deleted += summary_counter(plan, result, "edges_deleted");
  return ok();
}

Status execute_set_clause(const WriteContext& context, const ir::GraphOp& op,
                          const ir::GraphOp::Set& set, WorkingRows& rows, WriteState& state) {
  // Values are read before the write, from the same rows the operator sees.
  std::vector<std::shared_ptr<arrow::Array>> values;
  for (const auto& item : set.items) {
    KW_ASSIGN_OR_RETURN(auto array, evaluate_over_rows(context, item.value, rows));
    values.push_back(std::move(array));
  }
  KW_TRY(run_storage_clause(context, op, rows, state));
  for (size_t i = 0; i < set.items.size(); ++i) {
    const auto& item = set.items[i];
    record_targets(state, rows, item.target, GraphEventKind::kSetProperty);
    KW_ASSIGN_OR_RETURN(auto kept, keep_null_targets(rows, item.target, values[i]));
    KW_TRY(overlay_property_column(rows, item.target, item.prop_name, std::move(kept)));
    if (!is_edge_variable(rows, item.target)) {
      rel::record_node_shape_property(*context.lowerer, item.target, item.prop_name);
    }
  }
  return ok();
}

Status execute_remove_clause(const WriteContext& context, const ir::GraphOp& op,
                             const ir::GraphOp::Remove& remove, WorkingRows& rows,
                             WriteState& state) {
  KW_TRY(run_storage_clause(context, op, rows, state));
  KW_ASSIGN_OR_RETURN(auto batch, single_batch(rows));
  for (const auto& item : remove.items) {
    record_targets(state, rows, item.target, GraphEventKind::kRemoveProperty);
    if (!rows.schema->index_of(qualifier_of(item.target), item.prop_name)) continue;
    auto nulls = arrow::MakeArrayOfNull(arrow::null(), batch->num_rows());
    if (!nulls.ok()) return fail(KwError::execution(nulls.status().ToString()));
    KW_TRY(overlay_property_column(rows, item.target, item.prop_name, *nulls));
  }
  return ok();
}

Status execute_delete_clause(const WriteContext& context, const ir::GraphOp& op,
                             const ir::GraphOp::Delete& del, WorkingRows& rows,
                             WriteState& state) {
  KW_TRY(run_storage_clause(context, op, rows, state));
  const auto kind = del.detach ? GraphEventKind::kDetachDelete : GraphEventKind::kDelete;
  for (const auto var : del.vars) record_targets(state, rows, var, kind);
  return ok();
}

}  // namespace

uint64_t WorkingRows::row_count() const {
  uint64_t total = 0;
  for (const auto& batch : batches) total += static_cast<uint64_t>(batch->num_rows());
  return total;
}

bool WriteSummary::all_zero() const { return *this == WriteSummary{}; }

Result<storage::TopologyBuilder*> WriteState::statement_topology() {
  if (!topology) {
    KW_ASSIGN_OR_RETURN(auto opened, storage::TopologyBuilder::open_now(root, typed_topology));
    topology.emplace(std::move(opened));
  }
  return &*topology;
}

void WriteState::record(GraphEventKind kind, bool output, LedgerSubject subject) {
  auto& sets = ledger[static_cast<uint8_t>(kind)];
  (output ? sets.second : sets.first).insert(std::move(subject));
}

bool is_write_op(const ir::GraphOp& op) {
  using ir::GraphOp;
  return op.get_if<GraphOp::Create>() || op.get_if<GraphOp::Merge>() ||
         op.get_if<GraphOp::Delete>() || op.get_if<GraphOp::Set>() || op.get_if<GraphOp::Remove>();
}

Result<WritePlanSplit> split_write_plan(const ir::GraphPlan& plan) {
  WritePlanSplit split;
  for (size_t i = 0; i < plan.ops.size(); ++i) {
    if (is_write_op(plan.ops[i])) split.write_op_indices.push_back(i);
  }
  if (split.write_op_indices.empty()) {
    return fail(KwError::plan("split_write_plan called on a plan with no write ops"));
  }
  split.prefix_len = split.write_op_indices.front();
  split.write_end = split.write_op_indices.back() + 1;
  split.has_trailing_ops = split.write_end < plan.ops.size();
  return split;
}

Result<StatementRows> execute_ops_over_rows(const WriteContext& context,
                                            std::span<const ir::GraphOp> ops,
                                            const WorkingRows& rows) {
  KW_ASSIGN_OR_RETURN(auto plan, lower_over_rows(context, ops, rows));
  return execute_logical(*context.session, plan);
}

Result<WorkingRows> run_ops_over_rows(const WriteContext& context, std::span<const ir::GraphOp> ops,
                                      const WorkingRows& rows) {
  if (ops.empty()) return rows;
  KW_ASSIGN_OR_RETURN(auto plan, lower_over_rows(context, ops, rows));
  KW_ASSIGN_OR_RETURN(auto result, execute_logical(*context.session, plan));
  WorkingRows next{plan.schema(), {}};
  for (auto& batch : result.batches) {
    // The physical schema may differ in nullability only; keep the logical one.
    next.batches.push_back(
        arrow::RecordBatch::Make(next.schema->to_arrow(), batch->num_rows(), batch->columns()));
  }
  return next;
}

Result<std::optional<rl::LogicalPlan>> plan_write_return_suffix(const WriteContext& context,
                                                                const WritePlanSplit& split,
                                                                const WorkingRows& rows) {
  if (!split.has_trailing_ops) return std::optional<rl::LogicalPlan>{};
  const auto& ops = context.plan->ops;
  const size_t start = std::min(split.write_end, ops.size());
  rel::VarNames copied = *context.bindings;
  WriteContext local = context;
  local.bindings = &copied;
  KW_ASSIGN_OR_RETURN(auto plan,
                      lower_over_rows(local, std::span(ops).subspan(start), rows));
  return std::optional<rl::LogicalPlan>(std::move(plan));
}

Status execute_create_clause(const WriteContext& context, const ir::CreatePattern& pattern,
                             WorkingRows& rows, WriteState& state) {
  const auto& lowerer = *context.lowerer;
  KW_ASSIGN_OR_RETURN(auto specs, rel::resolve_create_pattern(lowerer, pattern, context.plan->exprs,
                                                              *context.bindings, rows.schema));
  KW_TRY(check_reserved_names(specs.first));
  rel::record_created_node_shapes(lowerer, specs.first);
  KW_ASSIGN_OR_RETURN(auto out_schema, rel::created_row_schema(rows.schema, specs.first));
  CreatePattern create{specs.first, specs.second, out_schema->to_arrow(), rows.schema};
  NodeBindings bindings;
  std::set<size_t> claimed;
  bool needs_persisted = false;
  for (const auto& spec : specs.first) {
    if (!spec.is_reference) continue;
    const auto found = resolve_create_reference(*rows.schema, claimed, spec.var.value);
    if (!found) continue;
    MatchedNodeBinding binding;
    binding.column = found->column;
    binding.var = spec.var.value;
    binding.node_id_column = found->node_id_column;
    binding.struct_field = found->child;
    if (!binding.node_id_column) needs_persisted = true;
    bindings[spec.var.value] = binding;
  }
  KW_TRY(validate_create_edges(create.edges));
  std::optional<PersistedNodeIndex> persisted;
  if (needs_persisted) {
    KW_ASSIGN_OR_RETURN(persisted, load_persisted_node_ids(state.root));
  }
  KW_ASSIGN_OR_RETURN(auto* topology, state.statement_topology());
  CreateCounters counters;
  std::vector<std::shared_ptr<arrow::RecordBatch>> emitted;
  for (const auto& batch : rows.batches) {
    KW_ASSIGN_OR_RETURN(auto computed, evaluate_computed_properties(create, *batch));
    KW_ASSIGN_OR_RETURN(auto out, emit_create_rows(create, *topology, *batch, computed, bindings,
                                                   persisted ? &*persisted : nullptr, counters));
    emitted.push_back(std::move(out));
  }
  state.summary.nodes_created += counters.nodes_created;
  state.summary.edges_created += counters.edges_created;
  state.summary.properties_set += counters.properties_set;
  state.summary.labels_added += count_created_labels(specs.first, counters.nodes_created);
  rows.schema = out_schema;
  rows.batches = std::move(emitted);
  for (const auto& spec : specs.first) {
    if (spec.is_reference) continue;
    (*context.bindings)[spec.var] = qualifier_of(spec.var);
    for (const auto& uuid : uuids_of(rows, spec.var)) {
      state.record(GraphEventKind::kCreateNode, true, {kNodeSubject, uuid});
    }
  }
  return ok();
}

Status drive_write_statement(const WriteContext& context, std::span<const size_t> positions,
                             WorkingRows& rows, WriteState& state) {
  using ir::GraphOp;
  for (const size_t position : positions) {
    const auto& op = context.plan->ops[position];
    if (const auto* create = op.get_if<GraphOp::Create>()) {
      KW_TRY(execute_create_clause(context, create->pattern, rows, state));
    } else if (const auto* set = op.get_if<GraphOp::Set>()) {
      KW_TRY(execute_set_clause(context, op, *set, rows, state));
    } else if (const auto* remove = op.get_if<GraphOp::Remove>()) {
      KW_TRY(execute_remove_clause(context, op, *remove, rows, state));
    } else if (const auto* del = op.get_if<GraphOp::Delete>()) {
      KW_TRY(execute_delete_clause(context, op, *del, rows, state));
    } else {
      return fail(KwError::plan("unsupported write op in the statement driver: " +
                                ir::debug_text(op)));
    }
  }
  return ok();
}

Status commit_write_state(WriteState& state) {
  if (!state.topology) return ok();
  auto& topology = *state.topology;
  if (topology.pending_nodes().empty() && !topology.has_pending_edges() &&
      !topology.has_pending_node_properties() && !topology.has_pending_edge_properties()) {
    return ok();
  }
  KW_TRY(commit_topology_mutator(topology));
  state.topology.reset();
  return ok();
}

Result<std::shared_ptr<arrow::RecordBatch>> build_write_summary(const WriteSummary& summary) {
  const std::pair<const char*, uint64_t> counters[] = {
      {"nodes_created", summary.nodes_created},   {"edges_created", summary.edges_created},
      {"nodes_deleted", summary.nodes_deleted},   {"edges_deleted", summary.edges_deleted},
      {"properties_set", summary.properties_set}, {"properties_removed", summary.properties_removed},
  };
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  for (const auto& [name, value] : counters) {
    fields.push_back(arrow::field(name, arrow::uint64(), false));
    arrow::UInt64Builder builder;
    if (auto st = builder.Append(value); !st.ok()) return fail(KwError::execution(st.ToString()));
    std::shared_ptr<arrow::Array> column;
    if (auto st = builder.Finish(&column); !st.ok()) return fail(KwError::execution(st.ToString()));
    columns.push_back(std::move(column));
  }
  auto batch = arrow::RecordBatch::Make(arrow::schema(fields), 1, std::move(columns));
  if (auto st = batch->Validate(); !st.ok()) return fail(KwError::execution(st.ToString()));
  return batch;
}

std::vector<LedgerEntry> export_provenance_ledger(const WriteState& state) {
  const auto by_uuid_then_kind = [](const LedgerSubject& a, const LedgerSubject& b) {
    if (a.second != b.second) return a.second < b.second;
    return a.first < b.first;
  };
  std::vector<LedgerEntry> out;
  for (const auto& [kind, sets] : state.ledger) {
    if (sets.first.empty() && sets.second.empty()) continue;
    LedgerEntry entry;
    entry.kind = static_cast<GraphEventKind>(kind);
    entry.inputs.assign(sets.first.begin(), sets.first.end());
    entry.outputs.assign(sets.second.begin(), sets.second.end());
    std::sort(entry.inputs.begin(), entry.inputs.end(), by_uuid_then_kind);
    std::sort(entry.outputs.begin(), entry.outputs.end(), by_uuid_then_kind);
    out.push_back(std::move(entry));
  }
  return out;
}

Result<WriteOutcome> run_write_statement(const StatementSession& session, const ir::GraphPlan& plan,
                                         const ParameterBindings& params) {
  KW_ASSIGN_OR_RETURN(auto split, split_write_plan(plan));
  KW_ASSIGN_OR_RETURN(auto lowerer, make_statement_lowerer(session, true));
  lowerer.replace_node_shapes(rel::collect_node_shapes(lowerer, plan.ops));
  rel::VarNames bindings;
  WriteContext context{&session, &lowerer, &plan, &params, &bindings};

  const auto ops = std::span(plan.ops);
  auto prefix = rel::lower_ops(lowerer, ops.first(split.prefix_len), plan.exprs, bindings);
  if (!prefix) return fail(prefix.error().to_kw_error());
  KW_ASSIGN_OR_RETURN(auto bound_prefix, rewrite_plan_with_bindings(std::move(*prefix), params));
  KW_ASSIGN_OR_RETURN(auto prefix_rows, execute_logical(session, bound_prefix));
  WorkingRows rows{bound_prefix.schema(), {}};
  for (auto& batch : prefix_rows.batches) {
    rows.batches.push_back(
        arrow::RecordBatch::Make(rows.schema->to_arrow(), batch->num_rows(), batch->columns()));
  }

  WriteState state;
  state.root = session.target_dir;
  state.typed_topology = session.typed_topology;
  size_t next = split.prefix_len;
  for (const size_t position : split.write_op_indices) {
    if (position > next) {
      KW_TRY(flush_created(state));
      KW_ASSIGN_OR_RETURN(rows, run_ops_over_rows(context, ops.subspan(next, position - next), rows));
    }
    const size_t one[] = {position};
    KW_TRY(drive_write_statement(context, one, rows, state));
    next = position + 1;
  }

  WriteOutcome outcome;
  KW_ASSIGN_OR_RETURN(auto suffix, plan_write_return_suffix(context, split, rows));
  if (suffix) {
    KW_TRY(commit_write_state(state));
    KW_ASSIGN_OR_RETURN(outcome.rows, execute_logical(session, *suffix));
  } else {
    KW_TRY(commit_write_state(state));
    KW_ASSIGN_OR_RETURN(auto batch, build_write_summary(state.summary));
    outcome.rows.schema = batch->schema();
    outcome.rows.row_count = 1;
    outcome.rows.batches = {std::move(batch)};
  }
  outcome.summary = state.summary;
  outcome.ledger = export_provenance_ledger(state);
  return outcome;
}

}  // namespace kw::exec::driver
