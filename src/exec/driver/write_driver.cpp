#include "exec/driver/write_driver.h"

#include <arrow/api.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <utility>

#include "contract/cancellation.h"
#include "contract/parquet_writer_pool.h"
#include "contract/reserve_more.h"
#include "exec/adjacency/adjacency_state.h"
#include "exec/create_kernels.h"
#include "exec/created_edge_columns.h"
#include "exec/driver/clause_reads.h"
#include "exec/driver/strict_value_types.h"
#include "exec/driver/pending_reads.h"
#include "exec/driver/relationship_types.h"
#include "exec/driver/write_rows.h"
#include "exec/driver/whole_column_writes.h"
#include "exec/driver/write_runs.h"
#include "exec/operators/graph_delete_exec.h"
#include "exec/physical_planner.h"
#include "exec/topology_edits.h"
#include "exec/operator_common.h"
#include "exec/variable_columns.h"
#include "ir/debug_text.h"
#include "plan/edge_property_names.h"
#include "rel/expr/lower_expr.h"
#include "rel/expr/path_hydration.h"
#include "rel/lowerer/write_helpers.h"
#include <arrow/compute/api.h>
#include "relational/logical_plan.h"
#include "relational/session.h"
#include "relational/table_provider.h"
#include "storage/adjacency/adjacency_delta.h"
#include "storage/properties/property_files.h"
#include "storage/properties/reserved_names.h"
#include "storage/topology/staged_files.h"
#include "storage/topology/generation_counters.h"
#include "storage/topology/topology_writer.h"

namespace kw::exec::driver {

namespace rl = relational;

namespace {

// From this many rows made as whole columns, the pages their encoding freed are handed back to
// the system at the commit; for fewer, handing them back costs more than keeping them.
constexpr uint64_t kColumnsReleasedFromRows = 4096;

std::string stored_column_name(size_t index) {
  std::string name = "c";
  name.append(std::to_string(index));
  return name;
}


}  // namespace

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


namespace {

// The node shapes made when the statement began may no longer tell what a node these ops scan
// holds: the statement's writes add and drop columns of the tables. Such a node takes the columns
// the tables have now; one the rows already hold keeps its own.
void fit_node_shapes(const WriteContext& context, std::span<const ir::GraphOp> ops,
                     const WorkingRows& rows) {
  const auto& lowerer = *context.lowerer;
  for (auto& [var, shape] : rel::collect_node_shapes(lowerer, ops)) {
    const auto bound = context.bindings->find(var);
    if (bound != context.bindings->end() && rows.schema->index_of(bound->second, "node_uuid")) {
      continue;
    }
    lowerer.set_node_shape(var, std::move(shape));
  }
}

}  // namespace

Result<rl::LogicalPlan> lower_over_rows(const WriteContext& context,
                                        std::span<const ir::GraphOp> ops, const WorkingRows& rows) {
  fit_node_shapes(context, ops, rows);
  KW_ASSIGN_OR_RETURN(auto start, working_rows_plan(rows));
  auto lowered = rel::lower_ops_onto(*context.lowerer, ops, context.plan->exprs, *context.bindings,
                                     std::move(start), nullptr);
  if (!lowered) return fail(lowered.error().to_kw_error());
  return rewrite_plan_with_scalars(std::move(*lowered), *context.lowerer->parameter_values);
}



std::string qualifier_of(ir::VarId var) { return "var_" + std::to_string(var.value); }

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

// Room for `more` items at once, growing at least twofold so that many small clauses (a MERGE's
// runs) still append in amortised constant time.
template <typename T>
void room_for(std::vector<T>& list, size_t more) {
  if (list.capacity() - list.size() >= more) return;
  list.reserve(std::max(list.size() + more, 2 * list.capacity()));
}

// The endpoints of the relationships the rows made, each once, in the order first met: a
// matched node carries its dense id beside its identity, and a set of those finds repeats
// without comparing identities. Without ids every endpoint comes, repeats and all.
std::vector<storage::EntityUuid> endpoints_of(const WorkingRows& rows, ir::VarId src,
                                              ir::VarId dst) {
  std::vector<std::pair<int, int>> columns;
  for (const ir::VarId end : {src, dst}) {
    const auto q = qualifier_of(end);
    const auto uuids = rows.schema->index_of(q, "node_uuid");
    const auto ids = rows.schema->index_of(q, "node_id");
    if (!uuids || !ids) {
      columns.clear();
      break;
    }
    columns.emplace_back(static_cast<int>(*uuids), static_cast<int>(*ids));
  }
  std::vector<storage::EntityUuid> out;
  if (columns.size() != 2) {
    for (const ir::VarId end : {src, dst}) {
      const auto uuids = uuids_of(rows, end);
      out.insert(out.end(), uuids.begin(), uuids.end());
    }
    return out;
  }
  std::vector<bool> seen;
  for (const auto& [uuid_column, id_column] : columns) {
    for (const auto& batch : rows.batches) {
      const auto& uuid_cells = batch->column(uuid_column);
      const auto& id_cells = batch->column(id_column);
      if (uuid_cells->type_id() != arrow::Type::FIXED_SIZE_BINARY ||
          id_cells->type_id() != arrow::Type::UINT64) {
        continue;
      }
      const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(*uuid_cells);
      const auto& ids = static_cast<const arrow::UInt64Array&>(*id_cells);
      if (uuids.byte_width() != 16) continue;
      for (int64_t row = 0; row < uuids.length(); ++row) {
        if (uuids.IsNull(row)) continue;
        if (ids.IsValid(row)) {
          const uint64_t id = ids.Value(row);
          if (id >= seen.size()) seen.resize(std::max<uint64_t>(id + 1, 2 * seen.size()));
          if (seen[id]) continue;
          seen[id] = true;
        }
        storage::EntityUuid uuid{};
        std::copy_n(uuids.GetValue(row), 16, uuid.begin());
        out.push_back(uuid);
      }
    }
  }
  return out;
}

Status bind_computed_parameters(
    rel::ResolvedCreateSpecs& specs, const rl::SchemaPtr& schema,
    const std::map<std::string, std::shared_ptr<arrow::Scalar>>& scalars) {
  std::vector<rl::Expr*> targets;
  for (auto& node : specs.first) {
    for (auto& [name, expr] : node.computed_properties) targets.push_back(&expr);
  }
  for (auto& edge : specs.second) {
    for (auto& [name, expr] : edge.computed_properties) targets.push_back(&expr);
  }
  if (scalars.empty() ||
      std::none_of(targets.begin(), targets.end(),
                   [](const rl::Expr* e) { return rl::contains_placeholder(*e); })) {
    return ok();
  }
  std::vector<rl::Expr> exprs;
  for (size_t i = 0; i < targets.size(); ++i) {
    exprs.push_back(targets[i]->alias("__kw_eval_" + std::to_string(i)));
  }
  auto plan = rl::LogicalPlanBuilder::empty(true, schema).project(std::move(exprs)).build();
  if (!plan) return fail(plan_error(plan.error()));
  KW_ASSIGN_OR_RETURN(auto bound, rewrite_plan_with_scalars(std::move(*plan), scalars));
  const auto rewritten = bound.expressions();
  if (rewritten.size() != targets.size()) {
    return fail(KwError::plan("parameter binding changed the CREATE property expressions"));
  }
  for (size_t i = 0; i < targets.size(); ++i) *targets[i] = rewritten[i].unalias();
  return ok();
}

Status check_pattern_property_names(const ir::GraphPlan& plan) {
  // Every reserved name is refused alike, whichever clause or verb writes it.
  const auto check = [&](std::optional<ir::ExprId> properties, bool edge) -> Status {
    if (!properties) return ok();
    const auto* map = plan.exprs[*properties].get_if<ir::IrExpr::MapLiteral>();
    if (map == nullptr) return ok();
    for (const auto& [name, value] : map->entries) {
      KW_TRY(storage::check_property_name(name, edge));
    }
    return ok();
  };
  for (const auto& op : plan.ops) {
    const ir::CreatePattern* pattern = nullptr;
    const auto* create = op.get_if<ir::GraphOp::Create>();
    if (create != nullptr) pattern = &create->pattern;
    if (const auto* merge = op.get_if<ir::GraphOp::Merge>()) pattern = &merge->pattern;
    if (pattern == nullptr) continue;
    for (const auto& node : pattern->nodes) KW_TRY(check(node.properties, false));
    for (const auto& edge : pattern->edges) KW_TRY(check(edge.properties, true));
  }
  return ok();
}


Status stage_created(WriteState& state) {
  if (!state.topology) return ok();
  auto& topology = *state.topology;
  if (topology.pending_nodes().empty() && !topology.has_pending_edges() &&
      !topology.has_pending_node_properties() && !topology.has_pending_edge_properties() &&
      !topology.has_columnar_groups()) {
    return ok();
  }
  return storage::write_topology_generation(topology, state.staged);
}

bool ops_read_stored_graph(std::span<const ir::GraphOp> ops) {
  using ir::GraphOp;
  return std::any_of(ops.begin(), ops.end(), [](const GraphOp& op) {
    const bool over_rows = op.get_if<GraphOp::With>() || op.get_if<GraphOp::Unwind>() ||
                           op.get_if<GraphOp::Filter>() || op.get_if<GraphOp::Project>() ||
                           op.get_if<GraphOp::Aggregate>() || op.get_if<GraphOp::Sort>() ||
                           op.get_if<GraphOp::Limit>() || op.get_if<GraphOp::Skip>();
    return !over_rows;
  });
}

// Whether a step after one of the statement's writes must read through a view with the pending
// writes in place: it reads the stored graph, or it may read the ends of a relationship held as a
// value, which come from the node tables by identity. A write clause reads the graph its own way
// (a MERGE through views of its own) and needs one only for held ends.
bool step_reads_pending_writes(std::span<const ir::GraphOp> step, bool reads_held_ends) {
  if (step.empty()) return false;
  if (reads_held_ends) return true;
  if (step.size() == 1 && is_write_op(step.front())) return false;
  return ops_read_stored_graph(step);
}

Result<std::shared_ptr<arrow::Array>> take_rows(const std::shared_ptr<arrow::Array>& column,
                                                const std::vector<int64_t>& rows) {
  arrow::Int64Builder builder;
  if (auto st = builder.AppendValues(rows); !st.ok()) return fail(KwError::execution(st.ToString()));
  std::shared_ptr<arrow::Array> indices;
  if (auto st = builder.Finish(&indices); !st.ok()) return fail(KwError::execution(st.ToString()));
  auto taken = arrow::compute::Take(column, indices);
  if (!taken.ok()) return fail(KwError::execution(taken.status().ToString()));
  return taken->make_array();
}


std::set<std::string> added_column_names(const rel::ResolvedCreateSpecs& specs) {
  std::set<std::string> names;
  for (const auto& node : specs.first) {
    if (node.is_reference) continue;
    names.insert({"node_uuid", "node_id", "type_id", "type_ids"});
    for (const auto& [name, value] : node.properties) names.insert(name);
    for (const auto& [name, expr] : node.computed_properties) names.insert(name);
  }
  for (const auto& edge : specs.second) {
    names.insert({"edge_uuid", "src_uuid", "dst_uuid", "edge_id", "rel_type_name"});
    for (const auto& [name, value] : edge.properties) {
      names.insert(plan::edge_property_column(name));
    }
    for (const auto& [name, expr] : edge.computed_properties) {
      names.insert(plan::edge_property_column(name));
    }
  }
  return names;
}

Result<bool> rename_shadowed_scalar_columns(WorkingRows& rows, const std::set<std::string>& avoid,
                                            rel::VarNames& bindings) {
  auto fields = rows.schema->fields();
  bool renamed = false;
  for (size_t i = 0; i < fields.size(); ++i) {
    auto& field = fields[i];
    if (field.qualifier || !avoid.contains(field.field->name())) continue;
    const std::string old_name = field.field->name();
    const std::string new_name = "__kw_scalar_" + std::to_string(i);
    field.field = field.field->WithName(new_name);
    for (auto& [var, column] : bindings) {
      if (column == old_name) column = new_name;
    }
    renamed = true;
  }
  if (!renamed) return false;
  auto schema = rl::PlanSchema::make(std::move(fields));
  if (!schema) return fail(plan_error(schema.error()));
  rows.schema = *schema;
  const auto arrow_schema = rows.schema->to_arrow();
  for (auto& batch : rows.batches) {
    batch = arrow::RecordBatch::Make(arrow_schema, batch->num_rows(), batch->columns());
  }
  return true;
}

uint64_t WorkingRows::row_count() const {
  uint64_t total = 0;
  for (const auto& batch : batches) total += static_cast<uint64_t>(batch->num_rows());
  return total;
}

Result<storage::TopologyBuilder*> WriteState::statement_topology() {
  if (!topology) {
    KW_ASSIGN_OR_RETURN(auto opened, storage::TopologyBuilder::open_now(root, typed_topology));
    topology.emplace(std::move(opened));
  }
  return &*topology;
}

void WriteState::record(GraphEventKind kind, bool output, LedgerSubject subject) {
  auto& sets = ledger[static_cast<uint8_t>(kind)];
  (output ? sets.second : sets.first).push_back(std::move(subject));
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
    // The writes sit in the branches of a UNION, which the driver does not take apart.
    const bool in_union = std::any_of(plan.ops.begin(), plan.ops.end(), [](const auto& op) {
      return op.template get_if<ir::GraphOp::Union>() != nullptr;
    });
    if (in_union) {
      return fail(KwError::plan(
          "UNION cannot join branches that write; run each branch as a statement of its own"));
    }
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
  KW_ASSIGN_OR_RETURN(auto answered, answer_without_running(plan, rows));
  KW_ASSIGN_OR_RETURN(auto result, answered ? std::move(*answered)
                                            : execute_logical(*context.session, plan));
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
                             WorkingRows& rows, WriteState& state, size_t position) {
  const auto& lowerer = *context.lowerer;
  KW_ASSIGN_OR_RETURN(auto specs, rel::resolve_create_pattern(lowerer, pattern, context.plan->exprs,
                                                              *context.bindings, rows.schema));
  KW_ASSIGN_OR_RETURN(const bool renamed, rename_shadowed_scalar_columns(
                                              rows, added_column_names(specs), *context.bindings));
  if (renamed) {
    KW_ASSIGN_OR_RETURN(specs, rel::resolve_create_pattern(lowerer, pattern, context.plan->exprs,
                                                           *context.bindings, rows.schema));
  }
  KW_TRY(bind_computed_parameters(specs, rows.schema, *context.lowerer->parameter_values));
  rel::record_created_node_shapes(lowerer, specs.first);
  KW_ASSIGN_OR_RETURN(auto out_schema, rel::created_row_schema(rows.schema, specs));
  CreatePattern create{specs.first, specs.second, out_schema->to_arrow(), rows.schema};
  NodeBindings bindings;
  std::set<size_t> claimed;
  bool needs_persisted = false;
  for (const auto& spec : specs.first) {
    if (!spec.is_reference) continue;
    const auto found = resolve_create_reference(*rows.schema, claimed, spec.var.value);
    if (!found) {
      // Refused on its first row, as creating it would be; said with the statement's name.
      const bool any_row = std::any_of(rows.batches.begin(), rows.batches.end(),
                                       [](const auto& b) { return b->num_rows() > 0; });
      const std::string name = lowerer.quoted_variable(spec.var);
      if (any_row && !name.empty()) {
        return fail(KwError::execution("CREATE references " + name + ", which is not a node"));
      }
      continue;
    }
    MatchedNodeBinding binding;
    binding.column = found->column;
    binding.var = spec.var.value;
    binding.node_id_column = found->node_id_column;
    binding.struct_field = found->child;
    binding.name = lowerer.quoted_variable(spec.var);
    if (!binding.node_id_column) needs_persisted = true;
    bindings[spec.var.value] = binding;
  }
  KW_TRY(validate_create_edges(create.edges));
  std::optional<PersistedNodeIndex> persisted;
  if (needs_persisted) {
    // Nodes this statement created or rewrote are looked up as they stand in it.
    KW_TRY(stage_created(state));
    KW_ASSIGN_OR_RETURN(persisted, load_persisted_node_ids(state.staged, state.root));
  }
  KW_ASSIGN_OR_RETURN(auto* topology, state.statement_topology());
  CreateCounters counters;
  std::vector<std::shared_ptr<arrow::RecordBatch>> emitted;
  std::vector<ComputedPropertyColumns> computed;
  computed.reserve(rows.batches.size());
  for (const auto& batch : rows.batches) {
    if (CallCancellationScope::requested()) return fail(call_cancelled_error());
    KW_ASSIGN_OR_RETURN(auto columns, evaluate_computed_properties(create, *batch));
    computed.push_back(std::move(columns));
  }
  KW_ASSIGN_OR_RETURN(const bool whole_columns,
                      creates_whole_columns(context, create, rows, computed, state, position));
  std::optional<std::vector<BatchPtr>> made;
  if (whole_columns) {
    KW_ASSIGN_OR_RETURN(made, emit_created_node_columns(create, *topology, rows.batches, computed,
                                                        counters));
  }
  // Only a later write finds a matched endpoint through the builder by its identity alone.
  const bool later_write = writes_after(*context.plan, position);
  if (made) {
    state.made_columns = rows.row_count() >= kColumnsReleasedFromRows;
    emitted = std::move(*made);
  } else if (!whole_columns) {
    KW_ASSIGN_OR_RETURN(const bool edge_columns,
                        creates_whole_edge_columns(context, create, bindings, rows, computed,
                                                   state, position));
    if (edge_columns) {
      KW_ASSIGN_OR_RETURN(made, emit_created_edge_columns(create, *topology, rows.batches,
                                                          computed, bindings, counters));
    }
    if (made) emitted = std::move(*made);
  }
  if (!made) {
    for (size_t k = 0; k < rows.batches.size(); ++k) {
      if (CallCancellationScope::requested()) return fail(call_cancelled_error());
      KW_ASSIGN_OR_RETURN(auto out,
                          emit_create_rows(create, *topology, *rows.batches[k], computed[k],
                                           bindings, persisted ? &*persisted : nullptr, counters,
                                           later_write));
      // The rows hold the computed columns now.
      computed[k].clear();
      emitted.push_back(std::move(out));
    }
  }
  state.summary.nodes_created += counters.nodes_created;
  state.summary.edges_created += counters.edges_created;
  state.summary.properties_set += counters.properties_set;
  state.summary.labels_added += count_created_labels(specs.first, counters.nodes_created);
  rows.schema = out_schema;
  rows.batches = std::move(emitted);
  // Only a DELETE or a SET of the statement asks what it created (one earlier in the plan too,
  // when the clauses go in runs), and whole columns are made only where no write follows.
  const bool asked_created =
      !whole_columns && (has_delete(*context.plan) || property_set_steps(*context.plan) > 0);
  if (asked_created) {
    // Geometric growth: a clause run row by row would rehash the whole set at every row.
    reserve_more(state.created, counters.nodes_created + counters.edges_created);
  }
  for (const auto& spec : specs.first) {
    if (spec.is_reference) continue;
    (*context.bindings)[spec.var] = qualifier_of(spec.var);
    const auto nodes = uuids_of(rows, spec.var);
    if (asked_created) state.created.insert(nodes.begin(), nodes.end());
    if (state.merge_creating) continue;
    auto& outputs = state.ledger[static_cast<uint8_t>(GraphEventKind::kCreateNode)].second;
    room_for(outputs, nodes.size());
    for (const auto& uuid : nodes) outputs.emplace_back(kNodeSubject, uuid);
  }
  if (asked_created) {
    for (const auto& spec : specs.second) {
      for (const auto& uuid : uuids_of(rows, spec.var)) state.created.insert(uuid);
    }
  }
  // A created relationship reads its two endpoints and writes itself.
  for (const auto& spec : specs.second) {
    if (state.merge_creating) break;
    const auto edges = uuids_of(rows, spec.var);
    const auto ends = endpoints_of(rows, spec.src, spec.dst);
    auto& [inputs, outputs] = state.ledger[static_cast<uint8_t>(GraphEventKind::kCreateEdge)];
    room_for(outputs, edges.size());
    room_for(inputs, ends.size());
    // Straight into the kind's lists, looked up once for all the subjects.
    for (const auto& uuid : edges) outputs.emplace_back(kEdgeSubject, uuid);
    for (const auto& uuid : ends) inputs.emplace_back(kNodeSubject, uuid);
  }
  for (const auto& spec : specs.second) (*context.bindings)[spec.var] = qualifier_of(spec.var);
  if (context.create_live == nullptr) return ok();
  const auto live = context.create_live->find(position);
  if (live == context.create_live->end()) return ok();
  return drop_unused_created_columns(rows, specs, live->second);
}

Status drive_write_statement(const WriteContext& context, std::span<const size_t> positions,
                             WorkingRows& rows, WriteState& state) {
  using ir::GraphOp;
  for (const size_t position : positions) {
    if (CallCancellationScope::requested()) return fail(call_cancelled_error());
    const auto& op = context.plan->ops[position];
    if (const auto* create = op.get_if<GraphOp::Create>()) {
      KW_TRY(execute_create_clause(context, create->pattern, rows, state, position));
    } else if (const auto* set = op.get_if<GraphOp::Set>()) {
      std::vector<ir::VarId> targets;
      for (const auto& item : set->items) targets.push_back(item.target);
      for (const auto& item : set->map_items) targets.push_back(item.target);
      for (const auto& item : set->label_items) targets.push_back(item.target);
      const auto graph_reads = item_graph_reads(context, state, position);
      // Rows that meet no entity an earlier row writes go pass by pass; one that does reads
      // what the earlier row wrote through all the items, as the clause's runs go. Labels go
      // row by row too: a later item of every row reads the labels the clause gave.
      if (!graph_reads.reads.empty() && !graph_reads.all_together && set->label_items.empty()) {
        auto bound = reads_from_clause(context, position);
        bound.unknown_entities = false;
        KW_ASSIGN_OR_RETURN(const auto layout, lay_out_runs(rows, targets, bound));
        if (layout.starts.size() == 1) {
          KW_TRY(apply_set_clause_in_passes(context, state, position, *set, rows, graph_reads));
          continue;
        }
      }
      // Row by row, a later row's write of any item lands before an earlier row's later read:
      // every read waits for every write.
      KW_TRY(apply_clause_in_runs(context, state, position, rows, targets,
                                  [&](WorkingRows& part, int64_t) {
                                    return apply_set_op(context, *set, part, state, &graph_reads);
                                  }));
    } else if (const auto* remove = op.get_if<GraphOp::Remove>()) {
      const WorkingRows before = rows;
      std::vector<ir::VarId> targets;
      for (const auto& item : remove->items) targets.push_back(item.target);
      for (const auto& item : remove->label_items) targets.push_back(item.target);
      ir::GraphOp::Remove properties = *remove;
      properties.label_items.clear();
      if (!properties.items.empty()) {
        const ir::GraphOp property_op = properties;
        KW_TRY(execute_remove_clause(context, property_op, properties, rows, state));
      }
      // A label goes under every id a stored node may carry for it.
      auto labels = remove->label_items;
      if (context.lowerer != nullptr) {
        for (auto& item : labels) {
          std::vector<ir::TypeId> ids;
          for (const auto label : item.labels) {
            for (const uint32_t id : context.lowerer->label_ids(label)) ids.push_back({id});
          }
          item.labels = std::move(ids);
        }
      }
      KW_TRY(apply_label_items(labels, false, rows, state));
      KW_TRY(refresh_other_holders(before, rows, targets, reads_from_clause(context, position)));
    } else if (const auto* merge = op.get_if<GraphOp::Merge>()) {
      // An action that writes a variable bound before the clause (not one the pattern binds, a
      // node the pattern only refers to included):
      // the rows go in runs, as a SET's do, so that a row's pattern reads what the rows before
      // it wrote to that variable's entity.
      std::vector<ir::VarId> bound_targets;
      const auto in_pattern = [&](ir::VarId var) {
        return std::any_of(merge->pattern.nodes.begin(), merge->pattern.nodes.end(),
                           [&](const auto& n) { return n.var == var && !n.is_reference; }) ||
               std::any_of(merge->pattern.edges.begin(), merge->pattern.edges.end(),
                           [&](const auto& e) { return e.var == var; });
      };
      for (const auto* actions : {&merge->on_create, &merge->on_match}) {
        for (const auto& action : *actions) {
          const ir::VarId target =
              std::visit([](const auto& item) { return item.target; }, action.value);
          if (!in_pattern(target)) bound_targets.push_back(target);
        }
      }
      if (bound_targets.empty()) {
        KW_TRY(execute_merge_clause(context, *merge, rows, state));
      } else {
        const auto bindings = *context.bindings;
        KW_TRY(apply_clause_in_runs(context, state, position, rows, bound_targets,
                                    [&](WorkingRows& part, int64_t) {
                                      // Each run binds the pattern's variables anew.
                                      *context.bindings = bindings;
                                      return execute_merge_clause(context, *merge, part, state);
                                    },
                                    true));
      }
    } else if (const auto* del = op.get_if<GraphOp::Delete>()) {
      KW_TRY(execute_delete_clause(context, op, *del, rows, state));
    } else {
      return fail(KwError::plan("unsupported write op in the statement driver: " +
                                ir::debug_text(op)));
    }
  }
  return ok();
}

size_t purge_deleted_edges(WriteState& state,
                           const std::unordered_set<storage::EntityUuid, storage::UuidHasher>& keys) {
  return state.topology ? state.topology->purge_deleted_edges(keys) : 0;
}

size_t purge_deleted_nodes(WriteState& state,
                           const std::unordered_set<storage::EntityUuid, storage::UuidHasher>& keys) {
  return state.topology ? state.topology->purge_deleted_nodes(keys) : 0;
}

Status commit_write_state(WriteState& state) {
  {
    // The statement's tables are encoded one chunk after another from the same blocks.
    const KeptParquetBlocks kept;
    KW_TRY(stage_created(state));
  }
  std::vector<storage::EdgeDelta> deltas;
  if (state.topology) deltas = state.topology->take_edge_deltas();
  if (state.staged.empty()) return ok();
  if (state.strict_ontology) {
    KW_TRY(check_strict_value_types(*state.strict_ontology, state.staged, state.root));
  }
  KW_ASSIGN_OR_RETURN(const auto generation,
                      storage::commit_topology_files(std::move(state.staged), state.root));
  if (std::exchange(state.made_columns, false)) arrow::default_memory_pool()->ReleaseUnused();
  // The builder counted ids over tables that are published now; a later clause opens a new one.
  state.topology.reset();
  if (state.adjacency) state.adjacency->invalidate();
  const bool deleted_stored = std::exchange(state.deleted_stored, false);
  if (!generation) return ok();
  if (deleted_stored) {
    // A delta would add the deleted relationships back to the index; without one the next
    // reader rebuilds it.
    storage::remove_delta(state.root, *generation);
    return ok();
  }
  storage::update_adjacency_after_write(state.root, *generation, deltas, append_edge_deltas);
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
  // The identities' bytes as two big-endian words: the same order as comparing the bytes, in
  // two comparisons instead of a call per pair.
  const auto by_uuid_then_kind = [](const LedgerSubject& a, const LedgerSubject& b) {
    const auto words = [](const storage::EntityUuid& u) {
      uint64_t high = 0;
      uint64_t low = 0;
      std::memcpy(&high, u.data(), 8);
      std::memcpy(&low, u.data() + 8, 8);
      return std::pair(__builtin_bswap64(high), __builtin_bswap64(low));
    };
    const auto left = words(a.second);
    const auto right = words(b.second);
    if (left != right) return left < right;
    return a.first < b.first;
  };
  std::vector<LedgerEntry> out;
  for (const auto& [kind, sets] : state.ledger) {
    if (sets.first.empty() && sets.second.empty()) continue;
    LedgerEntry entry;
    entry.kind = static_cast<GraphEventKind>(kind);
    entry.inputs = sets.first;
    entry.outputs = sets.second;
    // A batch of new entities leaves its list in this order already.
    for (auto* subjects : {&entry.inputs, &entry.outputs}) {
      if (!std::is_sorted(subjects->begin(), subjects->end(), by_uuid_then_kind)) {
        std::sort(subjects->begin(), subjects->end(), by_uuid_then_kind);
      }
      subjects->erase(std::unique(subjects->begin(), subjects->end()), subjects->end());
    }
    out.push_back(std::move(entry));
  }
  return out;
}

Result<WriteOutcome> run_write_statement(const StatementSession& session,
                                         const ir::GraphPlan& plan_in,
                                         const ParameterBindings& params) {
  // Names the storage keeps for itself are refused before anything is read or written.
  KW_TRY(check_pattern_property_names(plan_in));
  KW_ASSIGN_OR_RETURN(auto split, split_write_plan(plan_in));
  KW_ASSIGN_OR_RETURN(auto lowerer, make_statement_lowerer(session, true));
  lowerer.variable_names = plan_in.variable_names;
  // The values are made into literals once: every plan of the statement is bound with these.
  auto scalars = std::make_shared<const std::map<std::string, std::shared_ptr<arrow::Scalar>>>(
      parameter_scalars(params));
  lowerer.parameter_types = parameter_types(*scalars);
  lowerer.parameter_values = std::move(scalars);
  lowerer.replace_node_shapes(rel::collect_node_shapes(lowerer, plan_in.ops));
  rel::VarNames bindings;
  // Counts of SKIP and LIMIT given as expressions are computed once, before any row is read, as
  // in a statement that only reads.
  KW_ASSIGN_OR_RETURN(ir::GraphPlan plan, resolve_skip_limit_expressions(session, plan_in, params));
  WriteContext context{&session, &lowerer, &plan, &params, &bindings};
  const auto create_live = create_only_tail_shape(plan, split);
  if (create_live) context.create_live = &*create_live;

  const auto ops = std::span(plan.ops);
  // Before a clause, the operations that run before it: not the graph reads its MERGE actions
  // make themselves.
  const auto ops_before = [&](size_t from, size_t position) {
    std::vector<ir::GraphOp> before;
    for (size_t i = from; i < position; ++i) {
      if (!made_for_merge_actions(context, position, i)) before.push_back(ops[i]);
    }
    return before;
  };
  auto prefix = rel::lower_ops(lowerer, ops_before(0, split.prefix_len), plan.exprs, bindings);
  if (!prefix) return fail(prefix.error().to_kw_error());
  KW_ASSIGN_OR_RETURN(auto bound_prefix, rewrite_plan_with_scalars(std::move(*prefix), *lowerer.parameter_values));
  KW_ASSIGN_OR_RETURN(bound_prefix, keep_identities_of_linked_nodes(std::move(bound_prefix), plan, split));
  KW_ASSIGN_OR_RETURN(auto prefix_rows, execute_logical(session, bound_prefix));
  WorkingRows rows{bound_prefix.schema(), {}};
  for (auto& batch : prefix_rows.batches) {
    rows.batches.push_back(
        arrow::RecordBatch::Make(rows.schema->to_arrow(), batch->num_rows(), batch->columns()));
  }

  WriteState state;
  state.root = session.target_dir;
  state.typed_topology = session.typed_topology;
  state.adjacency = session.exec.adjacency;
  if (session.mode == ir::OntologyMode::kStrict) state.strict_ontology = session.ontology_lookup;
  // Where two steps may set one value, each value counts once over the whole statement.
  if (property_set_steps(plan) > 1) state.counted_values.emplace();
  const auto typed_relationships = relationships_of_one_type(plan, lowerer);
  // The ends of a relationship held as a value are read from the node tables by identity: the
  // rows after a write read them with the statement's pending writes in place.
  const bool reads_nodes = rel::reads_nodes_by_identity(plan.exprs);
  const auto view_for = [&](std::span<const ir::GraphOp> step,
                            bool after_a_write) -> Result<std::unique_ptr<PendingReads>> {
    if (!after_a_write || !step_reads_pending_writes(step, reads_nodes)) {
      return std::unique_ptr<PendingReads>();
    }
    return PendingReads::open(context, state);
  };
  size_t next = split.prefix_len;
  bool wrote = false;
  for (const size_t position : split.write_op_indices) {
    if (position > next) {
      const auto between = ops_before(next, position);
      if (!between.empty()) {
        KW_ASSIGN_OR_RETURN(const auto reads, view_for(between, true));
        KW_ASSIGN_OR_RETURN(rows,
                            run_ops_over_rows(reads ? reads->context() : context, between, rows));
      }
    }
    KW_TRY(name_relationship_types(rows, typed_relationships));
    // A write clause after another reads the held ends in its values with the earlier writes in
    // place; it writes through the statement's own session all the same.
    KW_ASSIGN_OR_RETURN(auto earlier_writes, view_for(ops.subspan(position, 1), wrote));
    const size_t one[] = {position};
    KW_TRY(drive_write_statement(context, one, rows, state));
    earlier_writes.reset();
    wrote = true;
    next = position + 1;
  }

  WriteOutcome outcome;
  // What a deleted entity held is gone: the rows after the last write may not read it.
  KW_TRY(check_deleted_entity_access(plan, split.write_end, split.has_trailing_ops,
                                     !state.deleted.empty()));
  // The trailing read runs before anything is published, so its failure leaves the files as
  // they were.
  if (split.has_trailing_ops) {
    KW_ASSIGN_OR_RETURN(auto reads, view_for(ops.subspan(split.write_end), true));
    const WriteContext& reading = reads ? reads->context() : context;
    KW_ASSIGN_OR_RETURN(auto suffix, plan_write_return_suffix(reading, split, rows));
    KW_ASSIGN_OR_RETURN(auto answered, answer_without_running(*suffix, rows));
    if (answered) {
      outcome.rows = std::move(*answered);
    } else {
      KW_ASSIGN_OR_RETURN(outcome.rows, execute_logical(*reading.session, *suffix));
    }
    reads.reset();
    KW_TRY(commit_write_state(state));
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
