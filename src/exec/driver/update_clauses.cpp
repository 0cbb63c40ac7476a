// SET, REMOVE, label and DELETE clauses of a write statement: each runs its operator over the
// working rows and then brings the rows in line with what it changed.

#include <arrow/api.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "exec/adjacency/adjacency_state.h"
#include "exec/delete_targets.h"
#include "exec/driver/clause_reads.h"
#include "exec/driver/held_entities.h"
#include "exec/driver/strict_map_keys.h"
#include "exec/driver/write_rows.h"
#include "exec/driver/write_runs.h"
#include "exec/operators/graph_delete_exec.h"
#include "exec/operators/graph_set_exec.h"
#include "exec/operator_common.h"
#include "exec/topology_edits.h"
#include "plan/edge_property_names.h"
#include "plan/write_nodes.h"
#include "rel/expr/lower_expr.h"
#include "rel/expr/set_value.h"
#include "rel/lowerer/write_helpers.h"
#include "rel/values/het_arrays.h"
#include "rel/values/het_value.h"
#include "rel/values/map_mark.h"
#include "rel/values/scalar_values.h"
#include "rel/values/value_kind.h"
#include "relational/logical_plan.h"
#include "storage/properties/literal_conversion.h"
#include "storage/properties/reserved_names.h"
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
  for (const auto& uuid : uuids_of(rows, var)) state.record(kind, true, {entity, uuid});
}

// A property set to null is removed: per row, the value the item assigns says which it is.
void record_set_targets(WriteState& state, const WorkingRows& rows, ir::VarId var,
                        const arrow::Array& values) {
  const uint8_t entity = is_edge_variable(rows, var) ? kEdgeSubject : kNodeSubject;
  const auto q = qualifier_of(var);
  auto index = rows.schema->index_of(q, "node_uuid");
  if (!index) index = rows.schema->index_of(q, "edge_uuid");
  if (!index) return;
  int64_t offset = 0;
  for (const auto& batch : rows.batches) {
    const auto& column = batch->column(static_cast<int>(*index));
    if (column->type_id() == arrow::Type::FIXED_SIZE_BINARY &&
        static_cast<const arrow::FixedSizeBinaryArray&>(*column).byte_width() == 16) {
      const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(*column);
      for (int64_t row = 0; row < uuids.length(); ++row) {
        if (uuids.IsNull(row)) continue;
        EntityUuid uuid{};
        std::copy_n(uuids.GetValue(row), 16, uuid.begin());
        const int64_t at = offset + row;
        const bool removed = at >= values.length() || values.IsNull(at);
        state.record(removed ? GraphEventKind::kRemoveProperty : GraphEventKind::kSetProperty,
                     true, {entity, uuid});
      }
    }
    offset += batch->num_rows();
  }
}

}  // namespace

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
  KW_ASSIGN_OR_RETURN(auto bound, rewrite_plan_with_scalars(std::move(*projected),
                                                             *context.lowerer->parameter_values));
  KW_ASSIGN_OR_RETURN(auto result, execute_logical(*context.session, bound));
  arrow::ArrayVector chunks;
  for (const auto& batch : result.batches) chunks.push_back(batch->column(0));
  if (chunks.size() == 1) return chunks.front();
  auto joined = arrow::Concatenate(chunks);
  if (!joined.ok()) return fail(KwError::execution(joined.status().ToString()));
  return *joined;
}

namespace {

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

// A SET writes `name` of an entity; `had` tells whether the entity held a value of it before.
// The first write to a value an entity was created with in this statement counts nothing.
void note_written_value(WriteState& state, bool is_edge, const EntityUuid& uuid,
                        const std::string& name, bool had) {
  if (!state.created.contains(uuid)) return;
  const bool first = state.written_values.emplace(is_edge, uuid, name).second;
  if (first && had) {
    state.created_values.emplace(is_edge, uuid, name);
  }
}

// The same for every row of the working rows; a null assigned removes the value instead.
void note_written_values(WriteState& state, const WorkingRows& rows, ir::VarId var,
                         const std::string& column, const std::string& name,
                         const arrow::Array& assigned) {
  // Only what the statement created has values already counted to tell apart.
  if (state.created.empty()) return;
  const auto q = qualifier_of(var);
  const bool is_edge = is_edge_variable(rows, var);
  const auto identity = rows.schema->index_of(q, is_edge ? "edge_uuid" : "node_uuid");
  if (!identity) return;
  const auto property = rows.schema->index_of(q, column);
  int64_t offset = 0;
  for (const auto& batch : rows.batches) {
    const auto& ids = batch->column(static_cast<int>(*identity));
    if (ids->type_id() != arrow::Type::FIXED_SIZE_BINARY ||
        static_cast<const arrow::FixedSizeBinaryArray&>(*ids).byte_width() != 16) {
      offset += batch->num_rows();
      continue;
    }
    const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(*ids);
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      if (uuids.IsNull(row)) continue;
      EntityUuid uuid{};
      std::copy_n(uuids.GetValue(row), 16, uuid.begin());
      const int64_t at = offset + row;
      if (at >= assigned.length() || assigned.IsNull(at)) {
        state.created_values.erase({is_edge, uuid, name});
        continue;
      }
      const bool had = property && !batch->column(static_cast<int>(*property))->IsNull(row);
      note_written_value(state, is_edge, uuid, name, had);
    }
    offset += batch->num_rows();
  }
}

// Clauses after a DELETE of the same statement leave the deleted entities alone; `message` tells
// what the clause would have done.
Status refuse_deleted(const WriteState& state, const WorkingRows& rows, ir::VarId var,
                      std::string_view message) {
  if (state.deleted.empty()) return ok();
  for (const auto& uuid : uuids_of(rows, var)) {
    if (state.deleted.contains(uuid)) return fail(KwError::execution(std::string(message)));
  }
  return ok();
}

constexpr std::string_view kSetDeleted =
    "cannot SET a property on an entity deleted in this statement";
constexpr std::string_view kSetMapDeleted =
    "cannot SET properties on an entity deleted in this statement";
constexpr std::string_view kRemoveDeleted =
    "cannot REMOVE a property from an entity deleted in this statement";
constexpr std::string_view kLabelsDeleted =
    "cannot mutate labels on an entity deleted in this statement";


// The SET operator a clause lowered to, or none when it lowered to something else.
const plan::GraphSetNode* set_node_of(const relational::LogicalPlan& plan) {
  const auto* extension = plan.as<rl::Extension>();
  return extension != nullptr ? dynamic_cast<const plan::GraphSetNode*>(extension->node.get())
                              : nullptr;
}

// Runs a SET operator over its input and stages what it writes into the statement's tables.
Status stage_set_node(const WriteContext& context, const plan::GraphSetNode& set,
                      WriteState& state) {
  KW_ASSIGN_OR_RETURN(auto exec, GraphSetExec::from_node(set, nullptr));
  KW_ASSIGN_OR_RETURN(auto input, execute_logical(*context.session, set.input));
  KW_ASSIGN_OR_RETURN(const uint64_t count,
                      exec->stage_rows(input.batches, state.staged, state.counted(),
                                       &state.created_values));
  state.summary.properties_set += count;
  return ok();
}

// Runs the clause's operator kernels over the working rows and stages what they change into the
// statement's tables; nothing is published.
Status run_storage_clause(const WriteContext& context, const ir::GraphOp& op, WorkingRows& rows,
                          WriteState& state) {
  KW_TRY(stage_created(state));
  std::span<const ir::GraphOp> one(&op, 1);
  KW_ASSIGN_OR_RETURN(auto plan, lower_over_rows(context, one, rows));
  if (const auto* set = set_node_of(plan)) return stage_set_node(context, *set, state);
  const auto* extension = plan.as<rl::Extension>();
  const auto* node = extension != nullptr ? extension->node.get() : nullptr;
  auto& s = state.summary;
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

// Stages a SET clause's items with the values already read for them, one per row: the item's
// expression is not read again over the operator's input, which for a node read through a held
// relationship would read its tables once more for every batch.
Status stage_read_values(const WriteContext& context, const ir::GraphOp& op, WorkingRows& rows,
                         const std::vector<std::shared_ptr<arrow::Array>>& values,
                         WriteState& state) {
  KW_ASSIGN_OR_RETURN(auto batch, single_batch(rows));
  auto fields = rows.schema->fields();
  auto columns = batch->columns();
  std::vector<std::string> names;
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i]->length() != batch->num_rows()) {
      return run_storage_clause(context, op, rows, state);
    }
    names.push_back("__kw_set_value_" + std::to_string(i));
    fields.push_back({std::nullopt, arrow::field(names.back(), values[i]->type(), true)});
    columns.push_back(values[i]);
  }
  auto schema = rl::PlanSchema::make(std::move(fields));
  if (!schema) return fail(plan_error(schema.error()));
  const WorkingRows with_values{
      *schema, {arrow::RecordBatch::Make((*schema)->to_arrow(), batch->num_rows(), columns)}};
  KW_TRY(stage_created(state));
  std::span<const ir::GraphOp> one(&op, 1);
  KW_ASSIGN_OR_RETURN(auto plan, lower_over_rows(context, one, with_values));
  const auto* node = set_node_of(plan);
  const auto carries_values = [&] {
    return std::ranges::all_of(names, [&](const auto& name) {
      return node->input.schema()->index_of(std::nullopt, name).has_value();
    });
  };
  if (node == nullptr || node->targets.size() != values.size() || !carries_values()) {
    return run_storage_clause(context, op, rows, state);
  }
  auto targets = node->targets;
  for (size_t i = 0; i < targets.size(); ++i) {
    targets[i].value = rl::col(rl::Column(std::nullopt, names[i]));
  }
  const plan::GraphSetNode read_node(node->input, std::move(targets),
                                     node->type_id_to_entity_name, node->dir, node->mode);
  return stage_set_node(context, read_node, state);
}

// The entities bound in the rows whose property held a value the row's new value, null, takes
// away, each counted once: an overwrite removes nothing.
Result<uint64_t> entities_losing_value(const WorkingRows& rows, ir::VarId var,
                                       const std::string& name, const arrow::Array& assigned) {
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
    if (row < assigned.length() && !assigned.IsNull(row)) continue;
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
  uint64_t removed = 0;
  for (const auto& item : set.items) {
    KW_TRY(storage::check_property_name(item.prop_name, is_edge_variable(rows, item.target)));
  }
  for (const auto& item : set.items) KW_TRY(refuse_deleted(state, rows, item.target, kSetDeleted));
  for (const auto& item : set.items) {
    KW_ASSIGN_OR_RETURN(auto array, evaluate_over_rows(context, item.value, rows));
    KW_ASSIGN_OR_RETURN(const uint64_t lost, entities_losing_value(rows, item.target,
                                                                   property_column(rows, item),
                                                                   *array));
    removed += lost;
    note_written_values(state, rows, item.target, property_column(rows, item), item.prop_name,
                        *array);
    values.push_back(std::move(array));
  }
  state.summary.properties_removed += removed;
  if (state.deferred_sets) {
    for (const auto& item : set.items) {
      auto& sets = *state.deferred_sets;
      const auto [at, added] = sets.try_emplace({item.target.value, item.prop_name});
      auto& deferred = at->second;
      if (added) deferred.order = sets.size();
      deferred.value = item.value;
      for (const auto& uuid : uuids_of(rows, item.target)) deferred.entities.insert(uuid);
    }
  } else {
    KW_TRY(stage_read_values(context, op, rows, values, state));
  }
  for (size_t i = 0; i < set.items.size(); ++i) {
    const auto& item = set.items[i];
    record_set_targets(state, rows, item.target, *values[i]);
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

using MapEntries = std::vector<std::pair<std::string, ir::ExprId>>;

// The keys of a map given as a literal or a parameter, each with the expression of its value;
// none for a map whose keys are known only row by row (an entity, properties(), a map value).
Result<std::optional<MapEntries>> map_entries(const WriteContext& context, ir::ExprId map) {
  const auto& expr = context.plan->exprs.at(map);
  if (const auto* literal = std::get_if<ir::IrExpr::MapLiteral>(&expr.value)) {
    return std::optional<MapEntries>(literal->entries);
  }
  const ir::LiteralValue* value = nullptr;
  if (const auto* constant = std::get_if<ir::IrExpr::Literal>(&expr.value)) {
    value = &constant->value;
  } else if (const auto* parameter = std::get_if<ir::IrExpr::Parameter>(&expr.value)) {
    const auto found = context.params->find(parameter->name);
    if (found != context.params->end()) value = &found->second;
  } else {
    return std::optional<MapEntries>();
  }
  const auto* entries = value ? std::get_if<ir::LiteralValue::Map>(&value->value) : nullptr;
  if (entries == nullptr) return fail(KwError::execution("SET map expression must evaluate to a map"));
  MapEntries out;
  for (const auto& [key, item] : entries->entries) {
    out.emplace_back(key, context.plan->push_expr(ir::IrExpr::Literal{item}));
  }
  return std::optional<MapEntries>(std::move(out));
}

// A stored value from an evaluated cell: heterogeneous values, and lists of them, are read as the
// plain values they carry.
Result<ir::LiteralValue> set_literal_of(std::shared_ptr<arrow::Scalar> cell) {
  cell = rel::normalize_het_scalar(std::move(cell));
  const auto id = cell->type->id();
  if (cell->is_valid && (id == arrow::Type::LIST || id == arrow::Type::LARGE_LIST)) {
    const auto items = rel::scalar_list_values(*cell);
    if (items && rel::is_het_value_type(items->type().get())) {
      ir::LiteralValue::List list;
      for (int64_t i = 0; i < items->length(); ++i) {
        auto item = items->GetScalar(i);
        if (!item.ok()) return fail(KwError::execution(item.status().message()));
        KW_ASSIGN_OR_RETURN(auto value, set_literal_of(*item));
        list.items.push_back(std::move(value));
      }
      return ir::LiteralValue{std::move(list)};
    }
  }
  auto value = rel::arrow_cell_to_set_value(*cell);
  if (!value) return fail(KwError::execution(value.error().to_string()));
  return std::move(*value);
}

// The fields of an entity value that are not its properties.
bool is_entity_field(std::string_view name) {
  return name == "labels" || name == "rel_type" || is_identity_column(name);
}

// One row's map: the entries with a value, and the names given an explicit null. An entity
// stands for its properties; a null there is a property it lacks.
struct RowMap {
  std::vector<std::pair<std::string, std::shared_ptr<arrow::Scalar>>> values;
  std::set<std::string> null_keys;
};

Result<std::optional<RowMap>> row_map(const std::shared_ptr<arrow::Scalar>& cell) {
  if (!cell->is_valid || cell->type->id() == arrow::Type::NA) return std::optional<RowMap>();
  std::shared_ptr<arrow::Scalar> map = cell;
  if (rel::is_het_value_type(cell->type.get())) {
    auto decoded = rel::decode_het_scalar(*cell);
    if (!decoded || (*decoded)->type->id() == arrow::Type::NA) {
      if (decoded) return std::optional<RowMap>();
      return fail(KwError::execution("SET source is not a map"));
    }
    map = *decoded;
    if (map->type->id() != arrow::Type::STRUCT) {
      return fail(KwError::execution("SET source is not a map"));
    }
  } else if (cell->type->id() != arrow::Type::STRUCT) {
    return fail(KwError::execution("SET map expression must evaluate to a map"));
  }
  const auto& fields = static_cast<const arrow::StructType&>(*map->type).fields();
  // An entity carries its 16-byte identity; a map that merely has a key such as `labels` is a
  // map, and its keys are checked as property names.
  const bool entity = rel::entity_identity_field(*map->type).has_value();
  const auto& children = static_cast<const arrow::StructScalar&>(*map).value;
  RowMap out;
  for (size_t i = 0; i < std::min(fields.size(), children.size()); ++i) {
    const auto& name = fields[i]->name();
    if (entity && is_entity_field(name)) continue;
    auto value = rel::normalize_het_scalar(children[i]);
    std::erase_if(out.values, [&](const auto& entry) { return entry.first == name; });
    out.null_keys.erase(name);
    if (!value->is_valid || value->type->id() == arrow::Type::NA) {
      // A key the row's map lacks (other rows hold it) leaves the property as it is.
      if (!entity && !rel::is_absent_when_null_field(*fields[i])) out.null_keys.insert(name);
      continue;
    }
    out.values.emplace_back(name, std::move(value));
  }
  return std::optional<RowMap>(std::move(out));
}

// SET n = m and SET n += m where m is known only when it is evaluated: each row's map is applied
// to the row's entity. With `=` the properties the map does not name are removed.
Status apply_evaluated_map_item(const WriteContext& context, const ir::SetMapItem& item,
                                WorkingRows& rows, WriteState& state) {
  const auto q = qualifier_of(item.target);
  const bool is_edge = is_edge_variable(rows, item.target);
  const auto identity = rows.schema->index_of(q, is_edge ? "edge_uuid" : "node_uuid");
  if (!identity) {
    if (auto refused = rel::mixed_value_target(*context.lowerer, *rows.schema, *context.bindings,
                                               item.target, "SET")) {
      return fail(KwError::plan(std::move(*refused)));
    }
    return fail(KwError::plan(rel::write_target_text(*context.lowerer, "SET", item.target) +
                              " has no identity column in the input"));
  }
  KW_ASSIGN_OR_RETURN(auto maps, evaluate_over_rows(context, item.map, rows));
  const auto decode = [&](int64_t row) -> Result<std::optional<RowMap>> {
    auto cell = maps->GetScalar(row);
    if (!cell.ok()) return fail(KwError::execution(cell.status().message()));
    return row_map(*cell);
  };
  // Strict mode decodes every row's map up front and applies the maps it checked.
  std::vector<std::optional<RowMap>> decoded;
  if (item.strict_keys) {
    // Every row's keys pass before any row's map is applied, a row without its entity (an
    // OPTIONAL MATCH that found none) too: the same map written out is refused at bind.
    decoded.reserve(static_cast<size_t>(maps->length()));
    // Each key once, in the order the rows first give it: the refusal names them so.
    std::vector<std::string> keys;
    std::set<std::string, std::less<>> seen;
    const auto note = [&](const std::string& name) {
      if (seen.insert(name).second) keys.push_back(name);
    };
    for (int64_t row = 0; row < maps->length(); ++row) {
      KW_ASSIGN_OR_RETURN(auto map, decode(row));
      if (map) {
        for (const auto& [name, value] : map->values) note(name);
        for (const auto& name : map->null_keys) note(name);
      }
      decoded.push_back(std::move(map));
    }
    KW_TRY(check_strict_map_keys(context, item, keys));
  }
  KW_TRY(stage_created(state));
  KW_ASSIGN_OR_RETURN(auto batch, single_batch(rows));
  MutationTarget target;
  target.uuid_column = *identity;
  target.is_edge = is_edge;
  if (is_edge) {
    target.rel_type_column = plan::edge_type_column(*rows.schema, q);
  } else {
    target.type_id_column = rows.schema->index_of(q, "type_id");
  }
  const auto& lowerer = *context.lowerer;
  const uint8_t mode =
      lowerer.write_target ? static_cast<uint8_t>(lowerer.write_target->mode) : uint8_t{0};
  const auto label_names = lowerer.written_label_names();
  const TypeIdNames names(label_names.begin(), label_names.end());
  // The variable's properties as the rows hold them: property name -> column.
  std::map<std::string, size_t> held;
  for (size_t i = 0; i < rows.schema->size(); ++i) {
    const auto& field = rows.schema->at(i);
    if (field.qualifier != q) continue;
    const auto& column = field.field->name();
    const auto name = is_edge ? plan::edge_property_name(column) : column;
    if (name == column && is_identity_column(name)) continue;
    held.emplace(name, i);
  }
  const int64_t length = batch->num_rows();
  // What each row's property columns read afterwards; absent where the row keeps its value.
  std::map<std::string, std::vector<std::shared_ptr<arrow::Scalar>>> overlay;
  const auto overlay_of = [&](const std::string& name) -> auto& {
    auto [it, added] = overlay.try_emplace(name);
    if (added) it->second.resize(static_cast<size_t>(length));
    return it->second;
  };
  PropertySetAccumulators sets;
  PendingPropertyRemovals removals;
  auto& s = state.summary;
  const auto& ids = *batch->column(static_cast<int>(*identity));
  const uint8_t subject = is_edge ? kEdgeSubject : kNodeSubject;
  for (int64_t row = 0; row < length; ++row) {
    if (ids.IsNull(row)) continue;
    std::optional<RowMap> map;
    if (static_cast<size_t>(row) < decoded.size()) {
      map = std::move(decoded[static_cast<size_t>(row)]);
    } else {
      KW_ASSIGN_OR_RETURN(map, decode(row));
    }
    if (!map) continue;
    for (const auto& [name, value] : map->values) {
      KW_TRY(storage::check_property_name(name, is_edge));
    }
    for (const auto& name : map->null_keys) KW_TRY(storage::check_property_name(name, is_edge));
    KW_ASSIGN_OR_RETURN(const auto uuid, read_uuid_cell(*batch, *identity, row));
    if (state.deleted.contains(uuid)) {
      return fail(KwError::execution(std::string(kSetMapDeleted)));
    }
    KW_ASSIGN_OR_RETURN(auto table, resolve_property_table(target, *batch, row, mode, names));
    std::set<std::string> existing;
    for (const auto& [name, column] : held) {
      if (!batch->column(static_cast<int>(column))->IsNull(row)) existing.insert(name);
    }
    std::set<std::string> assigned;
    for (const auto& [name, value] : map->values) assigned.insert(name);
    std::set<std::string> to_remove;
    for (const auto& name : existing) {
      if (item.replace ? !assigned.contains(name) : map->null_keys.contains(name)) {
        to_remove.insert(name);
      }
    }
    for (const auto& name : to_remove) {
      state.created_values.erase({is_edge, uuid, name});
      mark_property_removal(removals, is_edge, table, uuid, name);
      overlay_of(name)[static_cast<size_t>(row)] = std::make_shared<arrow::NullScalar>();
    }
    if (item.replace) {
      // Columns of properties the row lacks read null as well.
      for (const auto& [name, column] : held) {
        if (!assigned.contains(name)) {
          overlay_of(name)[static_cast<size_t>(row)] = std::make_shared<arrow::NullScalar>();
        }
      }
    }
    for (const auto& [name, value] : map->values) {
      KW_ASSIGN_OR_RETURN(auto literal, set_literal_of(value));
      note_written_value(state, is_edge, uuid, name, existing.contains(name));
      unmark_property_removal(removals, is_edge, table, uuid, name);
      record_property_set(sets, is_edge, table, uuid, name,
                          storage::property_value_from_literal(literal));
      overlay_of(name)[static_cast<size_t>(row)] = value;
    }
    s.properties_removed += to_remove.size();
    if (!map->values.empty()) state.record(GraphEventKind::kSetProperty, true, {subject, uuid});
    if (!to_remove.empty()) state.record(GraphEventKind::kRemoveProperty, true, {subject, uuid});
  }
  // An entity met on several rows counts each of its values once, as a property item does.
  s.properties_set += count_set_values(sets, state.counted(), &state.created_values);
  KW_TRY(flush_pending_removals(removals, state.staged, state.root));
  KW_TRY(write_property_sets(sets, state.staged, state.root));
  // Later clauses read the new values; a column whose values share no type keeps its old ones.
  for (auto& [name, values] : overlay) {
    const auto column_name = is_edge ? plan::edge_property_column(name) : name;
    const auto current = rows.schema->index_of(q, column_name);
    for (int64_t row = 0; row < length; ++row) {
      auto& value = values[static_cast<size_t>(row)];
      if (value) continue;
      if (current) {
        auto kept = batch->column(static_cast<int>(*current))->GetScalar(row);
        if (!kept.ok()) return fail(KwError::execution(kept.status().message()));
        value = *kept;
      } else {
        value = std::make_shared<arrow::NullScalar>();
      }
    }
    auto column = column_of_values(values);
    if (!column) continue;
    KW_TRY(overlay_property_column(rows, item.target, column_name, std::move(column)));
    KW_ASSIGN_OR_RETURN(batch, single_batch(rows));
    if (!is_edge) rel::record_node_shape_property(*context.lowerer, item.target, name);
  }
  return ok();
}

Status execute_set_clause(const WriteContext& context, const ir::GraphOp& op,
                          const ir::GraphOp::Set& set, WorkingRows& rows, WriteState& state);

// SET n = map drops the properties the map does not name, then sets its keys; SET n += map only
// sets them.
Status execute_set_map_item(const WriteContext& context, const ir::SetMapItem& item,
                            WorkingRows& rows, WriteState& state) {
  KW_TRY(refuse_deleted(state, rows, item.target, kSetMapDeleted));
  KW_ASSIGN_OR_RETURN(auto constant, map_entries(context, item.map));
  if (!constant) return apply_evaluated_map_item(context, item, rows, state);
  const auto& entries = *constant;
  std::vector<std::string> keys;
  for (const auto& entry : entries) keys.push_back(entry.first);
  KW_TRY(check_strict_map_keys(context, item, keys));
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

// Whether a property item's value may read what an earlier item of the clause wrote: it reads a
// bound node or relationship, or a value that may hold one.
bool reads_entities(const WriteContext& context, const WorkingRows& rows, ir::ExprId value) {
  std::set<uint32_t> vars;
  collect_expression_variables(context.plan->exprs, value, vars);
  for (const uint32_t v : vars) {
    const auto q = qualifier_of(ir::VarId{v});
    if (rows.schema->index_of(q, "node_uuid") || rows.schema->index_of(q, "edge_uuid")) {
      return true;
    }
    const auto name = context.bindings->find(ir::VarId{v});
    if (name == context.bindings->end()) return true;
    const auto column = rows.schema->index_of(std::nullopt, name->second);
    if (!column || holds_entities(*rows.schema->fields()[*column].field->type())) return true;
  }
  return false;
}

// The passes of a clause's property and map items: a run of property items, or one map item.
struct Pass {
  ir::GraphOp::Set run;
  const ir::SetMapItem* map = nullptr;
  // The graph reads (places, in plan order) made again before the pass.
  std::vector<size_t> rereads;
};

// One item as the passes place it.
struct PlacedItem {
  size_t pass = 0;
  ir::VarId target;
  // The property it writes; none for a map item, which may write any.
  const std::string* prop = nullptr;
  // The graph reads (places) its value takes.
  std::vector<size_t> taken;
};

struct PassPlan {
  std::vector<Pass> passes;
  std::vector<PlacedItem> items;
};

// Property and map items in the order the query wrote them (their expressions were bound in
// that order), each seeing what the items before it wrote. Property items go together in one
// pass while none reads what another of the pass writes or writes a property another does; an
// item reading a graph read that an earlier item wrote a property of starts a pass of its own
// after any item, and that read is made again for it.
PassPlan plan_set_passes(const WriteContext& context, const ir::GraphOp::Set& set,
                         const WorkingRows& rows, const ItemGraphReads* graph_reads) {
  const size_t read_count = graph_reads == nullptr ? 0 : graph_reads->reads.size();
  // The graph reads (places) a value takes.
  const auto reads_of = [&](ir::ExprId value) {
    std::vector<size_t> out;
    if (read_count == 0) return out;
    std::set<uint32_t> vars;
    collect_expression_variables(context.plan->exprs, value, vars);
    for (size_t i = 0; i < read_count; ++i) {
      if (vars.contains(graph_reads->reads[i].output)) out.push_back(i);
    }
    return out;
  };
  const auto joins_run = [&](const ir::GraphOp::Set& run, const ir::SetPropItem& item) {
    if (run.items.empty()) return true;
    const bool named = std::any_of(run.items.begin(), run.items.end(), [&](const auto& earlier) {
      return earlier.prop_name == item.prop_name;
    });
    return !named && !reads_entities(context, rows, item.value);
  };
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
  PassPlan plan;
  auto& passes = plan.passes;
  // Which reads the passes before the open one, and the open one's items, wrote a property of
  // since the read was last made.
  std::vector<bool> stale_before(read_count, false);
  std::vector<bool> stale_open(read_count, false);
  const auto wrote = [&](const std::string* name) {
    for (size_t i = 0; i < read_count; ++i) {
      const auto& read = graph_reads->reads[i];
      // A map item may write any property.
      const bool seen = name == nullptr ? read.every_property || !read.properties.empty()
                                        : read.every_property || read.properties.contains(*name);
      if (seen) stale_open[i] = true;
    }
  };
  // Which reads the open pass's items take.
  std::vector<bool> taken_open(read_count, false);
  const auto open_pass = [&](const ir::SetMapItem* map) {
    for (size_t i = 0; i < read_count; ++i) {
      stale_before[i] = stale_before[i] || stale_open[i];
      stale_open[i] = false;
      taken_open[i] = false;
    }
    passes.push_back({{}, map, {}});
  };
  // Makes again, before the open pass, the reads of `taken` the passes before it left stale, and
  // the stale ones those take the values of.
  const auto reread_before_open = [&](const std::vector<size_t>& taken) {
    if (read_count == 0) return;
    auto& rereads = passes.back().rereads;
    if (graph_reads->all_together) {
      if (taken.empty() || passes.size() == 1) return;
      rereads.resize(read_count);
      for (size_t i = 0; i < read_count; ++i) rereads[i] = i;
      return;
    }
    std::vector<bool> wanted(read_count, false);
    for (const size_t i : taken) wanted[i] = stale_before[i];
    for (size_t j = read_count; j-- > 0;) {
      if (!wanted[j]) continue;
      for (const size_t i : graph_reads->reads[j].needs) wanted[i] = wanted[i] || stale_before[i];
    }
    for (const size_t i : rereads) wanted[i] = true;
    rereads.clear();
    for (size_t i = 0; i < read_count; ++i) {
      if (!wanted[i]) continue;
      rereads.push_back(i);
      stale_before[i] = false;
    }
  };
  for (const auto& step : steps) {
    auto taken = reads_of(step.order);
    if (step.map) {
      open_pass(step.map);
      reread_before_open(taken);
      wrote(nullptr);
      plan.items.push_back({passes.size() - 1, step.map->target, nullptr, std::move(taken)});
      continue;
    }
    // An item reading what the open pass writes goes after it; one reading what the passes
    // before it wrote may join it, the read made again before it.
    // So does one writing what an item of the open pass read: no row's read meets it.
    bool writes_read = false;
    for (size_t i = 0; i < read_count && !writes_read; ++i) {
      const auto& read = graph_reads->reads[i];
      writes_read = taken_open[i] &&
                    (read.every_property || read.properties.contains(step.prop->prop_name));
    }
    const bool after_open =
        graph_reads != nullptr && !passes.empty() &&
        (graph_reads->all_together
             ? !taken.empty()
             : writes_read || std::any_of(taken.begin(), taken.end(),
                                          [&](size_t i) { return stale_open[i]; }));
    if (after_open || passes.empty() || passes.back().map ||
        !joins_run(passes.back().run, *step.prop)) {
      open_pass(nullptr);
    }
    reread_before_open(taken);
    passes.back().run.items.push_back(*step.prop);
    wrote(&step.prop->prop_name);
    for (const size_t i : taken) {
      taken_open[i] = true;
      for (const size_t j : graph_reads->reads[i].needs) taken_open[j] = true;
    }
    plan.items.push_back(
        {passes.size() - 1, step.prop->target, &step.prop->prop_name, std::move(taken)});
  }
  return plan;
}

Status execute_set_items(const WriteContext& context, const ir::GraphOp& op,
                         const ir::GraphOp::Set& set, WorkingRows& rows, WriteState& state,
                         const ItemGraphReads* graph_reads) {
  const auto plan = plan_set_passes(context, set, rows, graph_reads);
  const auto& passes = plan.passes;
  if (passes.size() == 1 && !passes.front().map) {
    return execute_set_clause(context, op, set, rows, state);
  }
  const auto apply_passes = [&]() -> Status {
    for (size_t i = 0; i < passes.size(); ++i) {
      const auto& pass = passes[i];
      if (!pass.rereads.empty()) KW_TRY(graph_reads->reread(rows, pass.rereads));
      const WorkingRows before = rows;
      std::vector<ir::VarId> targets;
      if (pass.map) {
        KW_TRY(execute_set_map_item(context, *pass.map, rows, state));
        targets.push_back(pass.map->target);
      } else {
        const ir::GraphOp run_op = pass.run;
        KW_TRY(execute_set_clause(context, run_op, std::get<ir::GraphOp::Set>(run_op.value),
                                  rows, state));
        for (const auto& item : pass.run.items) targets.push_back(item.target);
      }
      // Another variable, or a value, holding an entity the pass wrote reads it in the next.
      if (i + 1 < passes.size()) {
        KW_TRY(refresh_other_holders(before, rows, targets, RunReads{}));
      }
    }
    return ok();
  };
  if (passes.size() == 1) return apply_passes();
  // Several passes may set one value, which counts once.
  const bool counting = !state.counted_values;
  if (counting) state.counted_values.emplace();
  const Status done = apply_passes();
  if (counting) state.counted_values.reset();
  return done;
}

}  // namespace

SetItemPlaces set_item_places(const WriteContext& context, const ir::GraphOp::Set& set,
                              const WorkingRows& rows, const ItemGraphReads& graph_reads) {
  ir::GraphOp::Set properties = set;
  properties.label_items.clear();
  const auto plan = plan_set_passes(context, properties, rows, &graph_reads);
  SetItemPlaces out;
  out.passes = plan.passes.size();
  for (const auto& item : plan.items) {
    out.items.push_back({item.pass, item.target,
                         item.prop ? std::optional<std::string>(*item.prop) : std::nullopt,
                         item.taken});
  }
  return out;
}

Status stage_deferred_sets(const WriteContext& context, const WorkingRows& rows,
                          WriteState& state) {
  if (!state.deferred_sets) return ok();
  const auto deferred = std::move(*state.deferred_sets);
  state.deferred_sets.reset();
  KW_ASSIGN_OR_RETURN(auto batch, single_batch(rows));
  const auto identities_of = [&](uint32_t var) -> const arrow::FixedSizeBinaryArray* {
    const auto q = qualifier_of(ir::VarId{var});
    auto identity = rows.schema->index_of(q, "node_uuid");
    if (!identity) identity = rows.schema->index_of(q, "edge_uuid");
    if (!identity) return nullptr;
    return &static_cast<const arrow::FixedSizeBinaryArray&>(
        *batch->column(static_cast<int>(*identity)));
  };
  // An entity's property holds what the last row that wrote it left, under whichever variable
  // that row held it (in one row, the later item's): (row, item) of that write, per property.
  using Write = std::pair<int64_t, size_t>;
  std::map<std::string, std::unordered_map<EntityUuid, Write, storage::UuidHasher>> last_write;
  for (const auto& [key, written] : deferred) {
    const auto* ids = identities_of(key.first);
    if (ids == nullptr) continue;
    auto& last = last_write[key.second];
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      if (ids->IsNull(row)) continue;
      EntityUuid uuid{};
      std::copy_n(ids->GetValue(row), 16, uuid.begin());
      if (!written.entities.contains(uuid)) continue;
      auto [at, added] = last.try_emplace(uuid, Write{row, written.order});
      if (!added) at->second = std::max(at->second, Write{row, written.order});
    }
  }
  KW_TRY(stage_created(state));
  for (const auto& [key, written] : deferred) {
    const ir::VarId var{key.first};
    const auto q = qualifier_of(var);
    const auto* ids = identities_of(key.first);
    if (ids == nullptr || written.entities.empty()) continue;
    const auto& writes = last_write[key.second];
    std::vector<int64_t> picked;
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      if (ids->IsNull(row)) continue;
      EntityUuid uuid{};
      std::copy_n(ids->GetValue(row), 16, uuid.begin());
      const auto found = writes.find(uuid);
      if (found != writes.end() && found->second == Write{row, written.order}) {
        picked.push_back(row);
      }
    }
    if (picked.empty()) continue;
    arrow::ArrayVector columns;
    for (const auto& column : batch->columns()) {
      KW_ASSIGN_OR_RETURN(auto taken, take_rows(column, picked));
      columns.push_back(std::move(taken));
    }
    WorkingRows last{rows.schema, {arrow::RecordBatch::Make(batch->schema(),
                                                            static_cast<int64_t>(picked.size()),
                                                            std::move(columns))}};
    ir::GraphOp::Set set;
    set.items.push_back({var, ir::PropId{}, key.second, written.value});
    const ir::GraphOp op = set;
    std::span<const ir::GraphOp> one(&op, 1);
    KW_ASSIGN_OR_RETURN(auto plan, lower_over_rows(context, one, last));
    const auto* node = set_node_of(plan);
    if (node == nullptr || node->targets.size() != 1) {
      return fail(KwError::plan("the write clause did not lower to a SET operator: " +
                                plan.display()));
    }
    // The values are those the rows hold now, not the item's expression over them again.
    auto targets = node->targets;
    const auto column = property_column(last, set.items.front());
    if (!node->input.schema()->index_of(q, column)) {
      return fail(KwError::plan("SET lost the column of `" + key.second + "`"));
    }
    targets.front().value = rl::qualified_col(q, column);
    const plan::GraphSetNode written_node(node->input, std::move(targets),
                                          node->type_id_to_entity_name, node->dir, node->mode);
    KW_TRY(stage_set_node(context, written_node, state));
  }
  return ok();
}

Status execute_remove_clause(const WriteContext& context, const ir::GraphOp& op,
                             const ir::GraphOp::Remove& remove, WorkingRows& rows,
                             WriteState& state) {
  // A reserved name is no property: removing it is refused as setting it is.
  for (const auto& item : remove.items) {
    KW_TRY(storage::check_property_name(item.prop_name, is_edge_variable(rows, item.target)));
  }
  for (const auto& item : remove.items) {
    KW_TRY(refuse_deleted(state, rows, item.target, kRemoveDeleted));
  }
  KW_TRY(run_storage_clause(context, op, rows, state));
  KW_ASSIGN_OR_RETURN(auto batch, single_batch(rows));
  for (const auto& item : remove.items) {
    const bool is_edge = is_edge_variable(rows, item.target);
    for (const auto& uuid : uuids_of(rows, item.target)) {
      state.created_values.erase({is_edge, uuid, item.prop_name});
    }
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
  if (column->type_id() != arrow::Type::LIST) {
    return fail(KwError::execution("node type_ids are not a list"));
  }
  const auto& lists = static_cast<const arrow::ListArray&>(*column);
  if (lists.value_type()->id() != arrow::Type::UINT32) {
    return fail(KwError::execution("node type_ids are not UInt32"));
  }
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
  for (const auto& item : items) KW_TRY(refuse_deleted(state, rows, item.target, kLabelsDeleted));
  for (const auto& item : items) {
    const auto q = qualifier_of(item.target);
    // A node unwound from a list carries no label column; its stored labels still change.
    if (!rows.schema->index_of(q, "node_uuid")) {
      return fail(KwError::plan("label mutation target is not a bound node"));
    }
    for (const auto& uuid : uuids_of(rows, item.target)) {
      for (const auto label : item.labels) changes[uuid].insert(label.value);
      state.record(add ? GraphEventKind::kAddLabel : GraphEventKind::kRemoveLabel, true,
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
  // A variable bound to a value rather than to an entity's columns (WITH collect(n) AS ns) is
  // resolved through its value, like an expression target.
  std::vector<ir::ExprId> value_targets;
  for (const auto var : del.vars) {
    const auto q = qualifier_of(var);
    if (rows.schema->index_of(q, "node_uuid") || rows.schema->index_of(q, "edge_uuid")) continue;
    const auto bound = context.bindings->find(var);
    if (bound == context.bindings->end() || !rows.schema->index_of(std::nullopt, bound->second)) {
      return fail(KwError::plan(rel::write_target_text(*context.lowerer, "DELETE", var) +
                                " has no node_uuid/edge_uuid column in the input — it must be "
                                "bound by a preceding MATCH or CREATE"));
    }
    value_targets.push_back(context.plan->push_expr(ir::IrExpr::VarRef{var}));
  }
  value_targets.insert(value_targets.end(), del.exprs.begin(), del.exprs.end());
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
  UuidSet identities;
  for (const auto expr : value_targets) {
    KW_ASSIGN_OR_RETURN(auto values, evaluate_over_rows(context, expr, rows));
    for (int64_t row = 0; row < values->length(); ++row) {
      auto value = values->GetScalar(row);
      if (!value.ok()) return fail(KwError::execution(value.status().message()));
      KW_TRY(resolve_delete_targets(**value, nodes, edges, &identities));
    }
  }
  KW_TRY(settle_delete_identities(state.staged, state.root, identities, nodes, edges));
  // An entity deleted by an earlier clause of the statement is neither deleted nor counted again.
  for (const auto& uuid : state.deleted) {
    nodes.erase(uuid);
    edges.erase(uuid);
  }
  if (del.detach && !nodes.empty()) {
    KW_ASSIGN_OR_RETURN(auto incident, find_incident_edges(state.staged, state.root, nodes));
    edges.insert(incident.begin(), incident.end());
  }
  // Only the stored entities' values count: what this statement created was never stored.
  const auto stored = [&](const UuidSet& uuids) {
    UuidSet out;
    for (const auto& uuid : uuids) {
      if (!state.created.contains(uuid)) out.insert(uuid);
    }
    return out;
  };
  KW_ASSIGN_OR_RETURN(const uint64_t edge_values,
                      count_deleted_entity_properties(state.staged, state.root, stored(edges),
                                                      EntityKind::kEdge));
  purge_deleted_edges(state, edges);
  KW_ASSIGN_OR_RETURN(const uint64_t node_values,
                      count_deleted_entity_properties(state.staged, state.root, stored(nodes),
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
  for (const auto& uuid : nodes) state.record(kind, false, {kNodeSubject, uuid});
  for (const auto& uuid : edges) state.record(kind, false, {kEdgeSubject, uuid});
  return ok();
}

Status apply_set_clause_in_passes(const WriteContext& context, WriteState& state,
                                  size_t position, const ir::GraphOp::Set& set,
                                  WorkingRows& rows, const ItemGraphReads& graph_reads) {
  ir::GraphOp::Set properties = set;
  properties.label_items.clear();
  const auto plan = plan_set_passes(context, properties, rows, &graph_reads);
  const size_t count = graph_reads.reads.size();
  const auto sees = [&](size_t read, const std::string* prop) {
    const auto& r = graph_reads.reads[read];
    if (prop == nullptr) return r.every_property || !r.properties.empty();
    return r.every_property || r.properties.contains(*prop);
  };
  const auto made = [&](const WorkingRows& part, size_t read) {
    const auto bound = context.bindings->find(ir::VarId{graph_reads.reads[read].output});
    return bound == context.bindings->end() ||
           part.schema->index_of(std::nullopt, bound->second).has_value();
  };
  const auto& passes = plan.passes;
  const auto apply_passes = [&]() -> Status {
    for (size_t p = 0; p < passes.size(); ++p) {
      const auto& pass = passes[p];
      // The values of a pass's runs serve them alone: reads they dropped are made again.
      std::vector<size_t> rereads = pass.rereads;
      for (size_t i = 0; i < count; ++i) {
        if (!made(rows, i) && std::find(rereads.begin(), rereads.end(), i) == rereads.end()) {
          rereads.push_back(i);
        }
      }
      std::sort(rereads.begin(), rereads.end());
      if (!rereads.empty()) KW_TRY(graph_reads.reread(rows, rereads));
      // A read this pass takes waits for what an earlier row writes of it in this pass.
      ReadWaits waits(count, std::set<uint32_t>{});
      std::vector<ir::VarId> targets;
      for (const auto& item : plan.items) {
        if (item.pass != p) continue;
        targets.push_back(item.target);
        for (size_t i = 0; i < count; ++i) {
          bool taken_here = std::find(item.taken.begin(), item.taken.end(), i) != item.taken.end();
          for (const auto& other : plan.items) {
            if (other.pass != p) continue;
            for (const size_t j : other.taken) {
              const auto& needs = graph_reads.reads[j].needs;
              taken_here = taken_here || j == i ||
                           std::find(needs.begin(), needs.end(), i) != needs.end();
            }
          }
          if (taken_here && sees(i, item.prop)) waits[i]->insert(item.target.value);
        }
      }
      const WorkingRows before = rows;
      KW_TRY(apply_clause_in_runs(
          context, state, position, rows, targets,
          [&](WorkingRows& part, int64_t) -> Status {
            if (pass.map) return execute_set_map_item(context, *pass.map, part, state);
            const ir::GraphOp run_op = pass.run;
            return execute_set_clause(context, run_op, std::get<ir::GraphOp::Set>(run_op.value),
                                      part, state);
          },
          false, &waits));
      // Another variable, or a value, holding an entity the pass wrote reads it in the next.
      if (p + 1 < passes.size()) {
        KW_TRY(refresh_other_holders(before, rows, targets, RunReads{}));
      }
    }
    for (size_t i = 0; i < count; ++i) {
      if (!made(rows, i)) return graph_reads.reread_all(rows);
    }
    return ok();
  };
  {
    // Several passes may set one value, which counts once.
    const bool counting = !state.counted_values;
    if (counting) state.counted_values.emplace();
    const Status done = apply_passes();
    if (counting) state.counted_values.reset();
    KW_TRY(done);
  }
  if (set.label_items.empty()) return ok();
  std::vector<ir::VarId> targets;
  for (const auto& item : set.label_items) targets.push_back(item.target);
  const ReadWaits none(count, std::set<uint32_t>{});
  return apply_clause_in_runs(
      context, state, position, rows, targets,
      [&](WorkingRows& part, int64_t) {
        return apply_label_items(set.label_items, true, part, state);
      },
      false, &none);
}

Status apply_set_op(const WriteContext& context, const ir::GraphOp::Set& set, WorkingRows& rows,
                    WriteState& state, const ItemGraphReads* graph_reads) {
  ir::GraphOp::Set properties = set;
  properties.label_items.clear();
  if (!properties.items.empty() || !properties.map_items.empty()) {
    const ir::GraphOp property_op = properties;
    KW_TRY(execute_set_items(context, property_op, properties, rows, state, graph_reads));
  }
  return apply_label_items(set.label_items, true, rows, state);
}

}  // namespace kw::exec::driver
