// SET, REMOVE, label and DELETE clauses of a write statement: each runs its operator over the
// working rows and then brings the rows in line with what it changed.

#include <arrow/api.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "exec/adjacency/adjacency_state.h"
#include "exec/driver/write_rows.h"
#include "exec/operators/graph_delete_exec.h"
#include "exec/operators/graph_set_exec.h"
#include "exec/operator_common.h"
#include "exec/topology_edits.h"
#include "plan/edge_property_names.h"
#include "plan/write_nodes.h"
#include "rel/expr/lower_expr.h"
#include "rel/lowerer/write_helpers.h"
#include "relational/logical_plan.h"
#include "storage/topology/generation_counters.h"

namespace kw::exec::driver {

namespace rl = relational;

namespace {

bool is_edge_variable(const WorkingRows& rows, ir::VarId var) {
  return rows.schema->index_of(qualifier_of(var), "edge_uuid").has_value();
}

// The column of the working rows that carries the item's property.
template <typename Item>
std::string property_column(const WorkingRows& rows, const Item& item) {
  return is_edge_variable(rows, item.target) ? plan::edge_property_column(item.prop_name)
                                             : item.prop_name;
}

void record_targets(WriteState& state, const WorkingRows& rows, ir::VarId var,
                    GraphEventKind kind) {
  const uint8_t entity = is_edge_variable(rows, var) ? kEdgeSubject : kNodeSubject;
  for (const auto& uuid : uuids_of(rows, var)) state.record(kind, false, {entity, uuid});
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

// Clauses after a DELETE of the same statement leave the deleted entities alone.
Status refuse_deleted(const WriteState& state, const WorkingRows& rows, ir::VarId var,
                      std::string_view what) {
  if (state.deleted.empty()) return ok();
  for (const auto& uuid : uuids_of(rows, var)) {
    if (state.deleted.contains(uuid)) {
      return fail(KwError::execution("cannot " + std::string(what) + " var " +
                                     std::to_string(var.value) +
                                     ": an entity deleted in this statement"));
    }
  }
  return ok();
}


// Runs the clause's operator kernels over the working rows and stages what they change into the
// statement's tables; nothing is published.
Status run_storage_clause(const WriteContext& context, const ir::GraphOp& op, WorkingRows& rows,
                          WriteState& state) {
  KW_TRY(stage_created(state));
  std::span<const ir::GraphOp> one(&op, 1);
  KW_ASSIGN_OR_RETURN(auto plan, lower_over_rows(context, one, rows));
  const auto* extension = plan.as<rl::Extension>();
  const auto* node = extension != nullptr ? extension->node.get() : nullptr;
  auto& s = state.summary;
  if (const auto* set = dynamic_cast<const plan::GraphSetNode*>(node)) {
    KW_ASSIGN_OR_RETURN(auto exec, GraphSetExec::from_node(*set, nullptr));
    KW_ASSIGN_OR_RETURN(auto input, execute_logical(*context.session, set->input));
    KW_ASSIGN_OR_RETURN(const uint64_t count, exec->stage_rows(input.batches, state.staged));
    s.properties_set += count;
    return ok();
  }
  if (const auto* remove = dynamic_cast<const plan::GraphRemoveNode*>(node)) {
    KW_ASSIGN_OR_RETURN(auto exec, GraphRemoveExec::from_node(*remove, nullptr));
    KW_ASSIGN_OR_RETURN(auto input, execute_logical(*context.session, remove->input));
    KW_ASSIGN_OR_RETURN(const uint64_t count, exec->stage_rows(input.batches, state.staged));
    s.properties_removed += count;
    return ok();
  }
  return fail(KwError::plan("the write clause did not lower to a SET or REMOVE operator: " +
                            plan.display()));
}

// The entities bound in the rows whose property column holds a value, each counted once.
Result<uint64_t> entities_with_value(const WorkingRows& rows, ir::VarId var,
                                     const std::string& name) {
  const auto q = qualifier_of(var);
  const auto property = rows.schema->index_of(q, name);
  auto identity = rows.schema->index_of(q, "node_uuid");
  if (!identity) identity = rows.schema->index_of(q, "edge_uuid");
  if (!property || !identity) return 0;
  KW_ASSIGN_OR_RETURN(auto batch, single_batch(rows));
  const auto& values = *batch->column(static_cast<int>(*property));
  const auto& ids = batch->column(static_cast<int>(*identity));
  if (ids->type_id() != arrow::Type::FIXED_SIZE_BINARY) return 0;
  const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(*ids);
  UuidSet seen;
  for (int64_t row = 0; row < batch->num_rows(); ++row) {
    if (uuids.IsNull(row) || values.IsNull(row) || uuids.byte_width() != 16) continue;
    EntityUuid uuid{};
    std::copy_n(uuids.GetValue(row), 16, uuid.begin());
    seen.insert(uuid);
  }
  return seen.size();
}

Status execute_set_clause(const WriteContext& context, const ir::GraphOp& op,
                          const ir::GraphOp::Set& set, WorkingRows& rows, WriteState& state) {
  // Values are read before the write, from the same rows the operator sees.
  std::vector<std::shared_ptr<arrow::Array>> values;
  uint64_t replaced = 0;
  for (const auto& item : set.items) KW_TRY(refuse_deleted(state, rows, item.target, "SET properties on"));
  for (const auto& item : set.items) {
    KW_ASSIGN_OR_RETURN(auto array, evaluate_over_rows(context, item.value, rows));
    values.push_back(std::move(array));
    KW_ASSIGN_OR_RETURN(const uint64_t had,
                        entities_with_value(rows, item.target, property_column(rows, item)));
    replaced += had;
  }
  state.summary.properties_removed += replaced;
  KW_TRY(run_storage_clause(context, op, rows, state));
  for (size_t i = 0; i < set.items.size(); ++i) {
    const auto& item = set.items[i];
    record_targets(state, rows, item.target, GraphEventKind::kSetProperty);
    KW_ASSIGN_OR_RETURN(auto kept, keep_null_targets(rows, item.target, values[i]));
    KW_TRY(overlay_property_column(rows, item.target, property_column(rows, item),
                                   std::move(kept)));
    if (!is_edge_variable(rows, item.target)) {
      rel::record_node_shape_property(*context.lowerer, item.target, item.prop_name);
    }
  }
  return ok();
}


bool is_identity_column(std::string_view name) {
  static constexpr std::string_view kIdentity[] = {
      "node_uuid", "node_id", "type_id", "type_ids",  "created_at",    "updated_at", "edge_uuid",
      "src_uuid",  "dst_uuid", "edge_id", "src_id",   "dst_id",        "rel_type_name", "rel_type"};
  if (name.starts_with("__")) return true;
  return std::find(std::begin(kIdentity), std::end(kIdentity), name) != std::end(kIdentity);
}

// The keys of a map given as a literal or a parameter, each with the expression of its value.
Result<std::vector<std::pair<std::string, ir::ExprId>>> map_entries(const WriteContext& context,
                                                                    ir::ExprId map) {
  const auto& expr = context.plan->exprs.at(map);
  if (const auto* literal = std::get_if<ir::IrExpr::MapLiteral>(&expr.value)) {
    return literal->entries;
  }
  const ir::LiteralValue* value = nullptr;
  if (const auto* constant = std::get_if<ir::IrExpr::Literal>(&expr.value)) {
    value = &constant->value;
  } else if (const auto* parameter = std::get_if<ir::IrExpr::Parameter>(&expr.value)) {
    const auto found = context.params->find(parameter->name);
    if (found != context.params->end()) value = &found->second;
  }
  const auto* entries = value ? std::get_if<ir::LiteralValue::Map>(&value->value) : nullptr;
  if (entries == nullptr) return fail(KwError::execution("SET map expression must evaluate to a map"));
  std::vector<std::pair<std::string, ir::ExprId>> out;
  for (const auto& [key, item] : entries->entries) {
    out.emplace_back(key, context.plan->push_expr(ir::IrExpr::Literal{item}));
  }
  return out;
}

Status execute_set_clause(const WriteContext& context, const ir::GraphOp& op,
                          const ir::GraphOp::Set& set, WorkingRows& rows, WriteState& state);

// SET n = map drops the properties the map does not name, then sets its keys; SET n += map only
// sets them.
Status execute_set_map_item(const WriteContext& context, const ir::SetMapItem& item,
                            WorkingRows& rows, WriteState& state) {
  KW_ASSIGN_OR_RETURN(auto entries, map_entries(context, item.map));
  if (item.replace) {
    ir::GraphOp::Remove remove;
    const auto q = qualifier_of(item.target);
    for (const auto& field : rows.schema->fields()) {
      const auto name = plan::edge_property_name(field.field->name());
      if (field.qualifier != q || (name == field.field->name() && is_identity_column(name))) {
        continue;
      }
      const bool kept = std::any_of(entries.begin(), entries.end(),
                                    [&](const auto& entry) { return entry.first == name; });
      if (!kept) remove.items.push_back({item.target, ir::PropId{}, name});
    }
    if (!remove.items.empty()) {
      const ir::GraphOp op = remove;
      KW_TRY(execute_remove_clause(context, op, remove, rows, state));
    }
  }
  ir::GraphOp::Set set;
  for (const auto& [key, value] : entries) set.items.push_back({item.target, ir::PropId{}, key, value});
  if (set.items.empty()) return ok();
  const ir::GraphOp op = set;
  return execute_set_clause(context, op, set, rows, state);
}

// Property and map items in the order the query wrote them (their expressions were bound in
// that order), runs of property items together.
Status execute_set_items(const WriteContext& context, const ir::GraphOp& op,
                         const ir::GraphOp::Set& set, WorkingRows& rows, WriteState& state) {
  if (set.map_items.empty()) return execute_set_clause(context, op, set, rows, state);
  struct Step {
    ir::ExprId order;
    const ir::SetPropItem* prop = nullptr;
    const ir::SetMapItem* map = nullptr;
  };
  std::vector<Step> steps;
  for (const auto& item : set.items) steps.push_back({item.value, &item, nullptr});
  for (const auto& item : set.map_items) steps.push_back({item.map, nullptr, &item});
  std::stable_sort(steps.begin(), steps.end(),
                   [](const Step& a, const Step& b) { return a.order.value < b.order.value; });
  ir::GraphOp::Set run;
  const auto flush_run = [&]() -> Status {
    if (run.items.empty()) return ok();
    const ir::GraphOp run_op = run;
    run.items.clear();
    return execute_set_clause(context, run_op, std::get<ir::GraphOp::Set>(run_op.value), rows,
                              state);
  };
  for (const auto& step : steps) {
    if (step.prop) {
      run.items.push_back(*step.prop);
      continue;
    }
    KW_TRY(flush_run());
    KW_TRY(execute_set_map_item(context, *step.map, rows, state));
  }
  return flush_run();
}

}  // namespace

Status execute_remove_clause(const WriteContext& context, const ir::GraphOp& op,
                             const ir::GraphOp::Remove& remove, WorkingRows& rows,
                             WriteState& state) {
  for (const auto& item : remove.items) {
    KW_TRY(refuse_deleted(state, rows, item.target, "REMOVE properties of"));
  }
  KW_TRY(run_storage_clause(context, op, rows, state));
  KW_ASSIGN_OR_RETURN(auto batch, single_batch(rows));
  for (const auto& item : remove.items) {
    record_targets(state, rows, item.target, GraphEventKind::kRemoveProperty);
    const auto column = property_column(rows, item);
    if (!rows.schema->index_of(qualifier_of(item.target), column)) continue;
    auto nulls = arrow::MakeArrayOfNull(arrow::null(), batch->num_rows());
    if (!nulls.ok()) return fail(KwError::execution(nulls.status().ToString()));
    KW_TRY(overlay_property_column(rows, item.target, column, *nulls));
  }
  return ok();
}

namespace {

// The row's label ids with `labels` added or taken away, sorted, without repeats; null rows stay.
Status rewrite_type_ids(WorkingRows& rows, ir::VarId var, const std::vector<uint32_t>& labels,
                        bool add) {
  const auto index = rows.schema->index_of(qualifier_of(var), "type_ids");
  if (!index) return ok();
  KW_ASSIGN_OR_RETURN(auto batch, single_batch(rows));
  const auto& column = batch->column(static_cast<int>(*index));
  if (column->type_id() != arrow::Type::LIST) return ok();
  const auto& lists = static_cast<const arrow::ListArray&>(*column);
  if (lists.value_type()->id() != arrow::Type::UINT32) return ok();
  const auto& values = static_cast<const arrow::UInt32Array&>(*lists.values());
  const auto type = std::static_pointer_cast<arrow::ListType>(column->type());
  arrow::ListBuilder builder(arrow::default_memory_pool(), std::make_shared<arrow::UInt32Builder>(),
                             type);
  auto& ids = static_cast<arrow::UInt32Builder&>(*builder.value_builder());
  for (int64_t row = 0; row < lists.length(); ++row) {
    if (lists.IsNull(row)) {
      if (auto st = builder.AppendNull(); !st.ok()) return fail(KwError::execution(st.ToString()));
      continue;
    }
    std::vector<uint32_t> row_labels;
    for (int64_t i = lists.value_offset(row); i < lists.value_offset(row + 1); ++i) {
      row_labels.push_back(values.Value(i));
    }
    if (add) {
      row_labels.insert(row_labels.end(), labels.begin(), labels.end());
    } else {
      std::erase_if(row_labels, [&](uint32_t id) {
        return std::find(labels.begin(), labels.end(), id) != labels.end();
      });
    }
    std::sort(row_labels.begin(), row_labels.end());
    row_labels.erase(std::unique(row_labels.begin(), row_labels.end()), row_labels.end());
    if (auto st = builder.Append(); !st.ok()) return fail(KwError::execution(st.ToString()));
    if (auto st = ids.AppendValues(row_labels); !st.ok()) {
      return fail(KwError::execution(st.ToString()));
    }
  }
  std::shared_ptr<arrow::Array> rebuilt;
  if (auto st = builder.Finish(&rebuilt); !st.ok()) return fail(KwError::execution(st.ToString()));
  auto columns = batch->columns();
  columns[*index] = std::move(rebuilt);
  rows.batches = {arrow::RecordBatch::Make(rows.schema->to_arrow(), batch->num_rows(),
                                           std::move(columns))};
  return ok();
}

}  // namespace

Status apply_label_items(const std::vector<ir::LabelItem>& items, bool add, WorkingRows& rows,
                         WriteState& state) {
  if (items.empty()) return ok();
  KW_TRY(stage_created(state));
  LabelChanges changes;
  for (const auto& item : items) KW_TRY(refuse_deleted(state, rows, item.target, "change labels of"));
  for (const auto& item : items) {
    if (is_edge_variable(rows, item.target)) {
      return fail(KwError::plan("label items need a node variable, var " +
                                std::to_string(item.target.value) + " is a relationship"));
    }
    for (const auto& uuid : uuids_of(rows, item.target)) {
      for (const auto label : item.labels) changes[uuid].insert(label.value);
      state.record(add ? GraphEventKind::kAddLabel : GraphEventKind::kRemoveLabel, false,
                   {kNodeSubject, uuid});
    }
  }
  KW_ASSIGN_OR_RETURN(auto counts, add ? apply_label_changes(state.staged, state.root, changes, {})
                                       : apply_label_changes(state.staged, state.root, {}, changes));
  state.summary.labels_added += counts.added;
  state.summary.labels_removed += counts.removed;
  for (const auto& item : items) {
    std::vector<uint32_t> labels;
    for (const auto label : item.labels) labels.push_back(label.value);
    KW_TRY(rewrite_type_ids(rows, item.target, labels, add));
  }
  return ok();
}


Status execute_delete_clause(const WriteContext& context, const ir::GraphOp& op,
                             const ir::GraphOp::Delete& del, WorkingRows& rows,
                             WriteState& state) {
  KW_TRY(stage_created(state));
  // The lowering checks the targets as the operator would; the removal itself is staged here.
  {
    std::span<const ir::GraphOp> one(&op, 1);
    KW_TRY(lower_over_rows(context, one, rows));
  }
  // The property values that go with the deleted entities are counted before they go.
  UuidSet nodes, edges;
  for (const auto var : del.vars) {
    auto& into = is_edge_variable(rows, var) ? edges : nodes;
    for (const auto& uuid : uuids_of(rows, var)) into.insert(uuid);
  }
  if (del.detach && !nodes.empty()) {
    KW_ASSIGN_OR_RETURN(auto incident, find_incident_edges(state.staged, state.root, nodes));
    edges.insert(incident.begin(), incident.end());
  }
  KW_ASSIGN_OR_RETURN(const uint64_t edge_values,
                      count_deleted_entity_properties(state.staged, state.root, edges,
                                                      EntityKind::kEdge));
  purge_deleted_edges(state, edges);
  KW_ASSIGN_OR_RETURN(const uint64_t node_values,
                      count_deleted_entity_properties(state.staged, state.root, nodes,
                                                      EntityKind::kNode));
  purge_deleted_nodes(state, nodes);
  KW_ASSIGN_OR_RETURN(const auto counts, stage_entity_deletion(state.staged, state.root, nodes,
                                                               edges, del.detach));
  auto& s = state.summary;
  s.nodes_deleted += counts.nodes_deleted;
  s.edges_deleted += counts.edges_deleted;
  s.properties_removed += node_values + edge_values;
  if (counts.nodes_deleted + counts.edges_deleted > 0) state.deleted_stored = true;
  state.deleted.insert(nodes.begin(), nodes.end());
  state.deleted.insert(edges.begin(), edges.end());
  const auto kind = del.detach ? GraphEventKind::kDetachDelete : GraphEventKind::kDelete;
  for (const auto var : del.vars) record_targets(state, rows, var, kind);
  return ok();
}

Status apply_set_op(const WriteContext& context, const ir::GraphOp::Set& set, WorkingRows& rows,
                    WriteState& state) {
  ir::GraphOp::Set properties = set;
  properties.label_items.clear();
  if (!properties.items.empty() || !properties.map_items.empty()) {
    const ir::GraphOp property_op = properties;
    KW_TRY(execute_set_items(context, property_op, properties, rows, state));
  }
  return apply_label_items(set.label_items, true, rows, state);
}

}  // namespace kw::exec::driver
