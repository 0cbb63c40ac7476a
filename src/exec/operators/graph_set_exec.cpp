/*
 * Turns SET and REMOVE items into pending property changes on nodes and relationships, then writes
 * them and reports a count. from_node fixes each item to column positions in the input schema; at
 * run time the collect functions walk a batch target by target and file changes under table, uuid
 * and property name. The changes gather in an accumulator local to the call, so an operator
 * carries none over from one run to the next. There are two ways in: execute leads to run, which
 * drains the child and applies the changes under dir_, while stage_rows takes batches the caller
 * already holds and writes into its staged list. In both, collecting finishes before writing
 * starts, so a bad value or column type ends the call with nothing applied.
 */
#include "exec/operators/graph_set_exec.h"

#include <arrow/api.h>

#include "exec/operators/graph_delete_exec.h"
#include "exec/variable_columns.h"
#include "plan/edge_property_names.h"
#include "plan/write_nodes.h"
#include "relational/physical/physical_expr.h"
#include "rel/expr/set_value.h"
#include "storage/properties/literal_conversion.h"

namespace kw::exec {
namespace {

namespace rel = relational;
namespace lowering = ::kw::rel;

// Looks up column positions once, at plan time, so the row loops index columns directly. `found`
// covers the identity column alone; a missing type column stays an empty optional and becomes an
// error later, in resolve_property_table, when a row needs it.
MutationTarget resolve_target(const rel::PlanSchema& schema, uint32_t var, bool is_edge,
                              std::string prop_name, bool& found) {
  MutationTarget target;
  const std::string q = var_qualifier(var);
  const auto uuid = schema.index_of(q, is_edge ? "edge_uuid" : "node_uuid");
  found = uuid.has_value();
  // Position 0 is a mere filler when the identity column is absent: it names some unrelated
  // column, so callers must check `found` before using the target.
  target.uuid_column = uuid.value_or(0);
  target.is_edge = is_edge;
  target.prop_name = std::move(prop_name);
  if (is_edge) {
    target.rel_type_column = plan::edge_type_column(schema, q);
  } else {
    target.type_id_column = schema.index_of(q, "type_id");
  }
  return target;
}

// A target whose identity column is missing would make the clause report success and change
// nothing; the operator is not built.
KwError unresolved(std::string_view clause, uint32_t var, const rel::PlanSchema& schema) {
  return KwError::execution(std::string(clause) + " references var " + std::to_string(var) +
                            " not found in the input schema " + schema.to_string());
}

// Runs the input to its end, handing every batch to `step`.
rel::RelStatus for_each_batch(const rel::ExecPlanPtr& input, const rel::TaskContextPtr& context,
                              const std::function<Status(const arrow::RecordBatch&)>& step) {
  // Errors come from three places, opening the stream, pulling a batch and `step`, and the first
  // one ends the loop. Whatever `step` gathered from earlier batches stays in the caller's
  // accumulator, so callers must return on failure rather than go on to write.
  auto stream = rel::execute_stream(input, context);
  if (!stream) return rel::rel_fail(stream.error());
  while (true) {
    auto batch = (*stream)->next();
    if (!batch) return rel::rel_fail(batch.error());
    // A null batch pointer marks the end of the stream. A batch with zero rows is not the end; it
    // still goes to `step`, whose row loops then do nothing.
    if (*batch == nullptr) return {};
    if (auto st = step(**batch); !st) return rel::rel_fail(engine_error(st.error()));
  }
}

}  // namespace

// A relationship's table is named by the text in its type column; a node's comes from its numeric
// type id through `names`. With a non-zero mode and names {7: "Person"}, a row with type_id 7
// gives "Person", and one with type_id 9 gives "_untyped".
Result<std::string> resolve_property_table(const MutationTarget& target,
                                           const arrow::RecordBatch& batch, int64_t row,
                                           uint8_t mode, const TypeIdNames& names) {
  if (target.is_edge) {
    if (!target.rel_type_column) {
      return fail(KwError::execution("edge SET/REMOVE target has no rel_type_name column"));
    }
    const auto& column = *batch.column(static_cast<int>(*target.rel_type_column));
    // The column is downcast statically below, which is undefined for another array class, so its
    // type has to be checked first. The same holds for the UInt32 check on type_id.
    if (column.type_id() != arrow::Type::STRING) {
      return fail(KwError::execution("rel_type_name is not a string column"));
    }
    return std::string(static_cast<const arrow::StringArray&>(column).GetView(row));
  }
  // Tested before the type_id column is looked at, so in mode 0 a node resolves even when the
  // input carries no such column.
  if (mode == 0) return std::string("_untyped");
  if (!target.type_id_column) {
    return fail(KwError::execution(
        "node SET/REMOVE in a typed ontology requires a type_id column on the matched var"));
  }
  const auto& column = *batch.column(static_cast<int>(*target.type_id_column));
  if (column.type_id() != arrow::Type::UINT32) {
    return fail(KwError::execution("type_id is not a UInt32 column"));
  }
  const auto it = names.find(static_cast<const arrow::UInt32Array&>(column).Value(row));
  return it == names.end() ? std::string("_untyped") : it->second;
}

// Two paths: valid double, int64, bool and string cells are read in place, while nulls and other
// types (an INT32 or a LARGE_STRING, say) go through an Arrow scalar and a literal. A type added
// to the switch must give the same stored value as the scalar path would.
Result<storage::PropertyValue> cell_to_property_value(const arrow::Array& array, int64_t row) {
  // The plain kinds straight from the column: a scalar made per cell costs more than the rest of
  // a created relationship's property.
  if (array.IsValid(row)) {
    switch (array.type_id()) {
      case arrow::Type::DOUBLE:
        return storage::PropertyValue::floating(
            static_cast<const arrow::DoubleArray&>(array).Value(row));
      case arrow::Type::INT64:
        return storage::PropertyValue::integer(
            static_cast<const arrow::Int64Array&>(array).Value(row));
      case arrow::Type::BOOL:
        return storage::PropertyValue::boolean(
            static_cast<const arrow::BooleanArray&>(array).Value(row));
      case arrow::Type::STRING:
        return storage::PropertyValue::string(
            std::string(static_cast<const arrow::StringArray&>(array).GetView(row)));
      default:
        break;
    }
  }
  // Null cells arrive here as well, because the typed reads above do not look at the validity
  // bitmap and would return whatever the slot holds.
  auto scalar = array.GetScalar(row);
  if (!scalar.ok()) return fail(execution_error(scalar.status()));
  auto value = lowering::arrow_cell_to_set_value(**scalar);
  if (!value) return fail(KwError::execution(value.error().to_string()));
  return storage::property_value_from_literal(*value);
}

// Targets form the outer loop and rows the inner one. With targets t0, t1 and rows r0, r1 the
// records are made in the order t0r0, t0r1, t1r0, t1r1, then the next batch follows. When two
// records hit the same entity and property, this is the order in which the accumulator sees them,
// so swapping the loops would change it.
Status collect_set_values(const arrow::RecordBatch& batch,
    const std::vector<MutationTarget>& targets,
                          const std::vector<rel::PhysicalExprPtr>& values, uint8_t mode,
                          const TypeIdNames& names, PropertySetAccumulators& acc) {
  // values[i] belongs to targets[i]. Both callers here compile one expression per target in the
  // same order, so the lengths agree.
  const size_t pairs = std::min(targets.size(), values.size());
  for (size_t i = 0; i < pairs; ++i) {
    const auto& target = targets[i];
    // Evaluated once for the whole batch and against the input columns, so an item does not see
    // what an earlier item of the same clause has set. Rows skipped below are evaluated too, and
    // an evaluation error on one of them still fails the batch.
    KW_ASSIGN_OR_RETURN(auto value, as_execution(rel::evaluate_to_array(*values[i], batch)));
    const auto& ids = batch.column(static_cast<int>(target.uuid_column));
    for (int64_t row = 0; row < batch.num_rows(); ++row) {
      // A null identity means the row has no entity to change. Skipping comes before the uuid,
      // value and table are read, so such a row cannot fail on those. A null value on a row with
      // an entity is not skipped: it is recorded as the null value.
      if (ids->IsNull(row)) continue;
      KW_ASSIGN_OR_RETURN(auto uuid, read_uuid_cell(batch, target.uuid_column, row));
      KW_ASSIGN_OR_RETURN(auto property, cell_to_property_value(*value, row));
      KW_ASSIGN_OR_RETURN(auto table, resolve_property_table(target, batch, row, mode, names));
      record_property_set(acc, target.is_edge, std::move(table), uuid, target.prop_name,
                          std::move(property));
    }
  }
  return {};
}

// Has the same loop order and null-identity rule as collect_set_values, but there is no value to
// evaluate: a mark consists of the table, the uuid and the property name.
Status collect_removal_targets(const arrow::RecordBatch& batch,
                               const std::vector<MutationTarget>& targets, uint8_t mode,
                               const TypeIdNames& names, PendingPropertyRemovals& removals) {
  for (const auto& target : targets) {
    const auto& ids = batch.column(static_cast<int>(target.uuid_column));
    for (int64_t row = 0; row < batch.num_rows(); ++row) {
      if (ids->IsNull(row)) continue;
      KW_ASSIGN_OR_RETURN(auto uuid, read_uuid_cell(batch, target.uuid_column, row));
      KW_ASSIGN_OR_RETURN(auto table, resolve_property_table(target, batch, row, mode, names));
      mark_property_removal(removals, target.is_edge, std::move(table), uuid, target.prop_name);
    }
  }
  return {};
}

// Two schemas come in: the logical one describes the input and is kept for compiling the value
// expressions, while the Arrow one describes the operator's own output and goes into the plan
// properties.
GraphSetExec::GraphSetExec(rel::ExecPlanPtr input, std::vector<MutationTarget> targets,
                           TypeIdNames names, std::filesystem::path dir, uint8_t mode,
                           rel::SchemaPtr input_logical_schema,
                           std::shared_ptr<arrow::Schema> schema)
    : input_(std::move(input)), targets_(std::move(targets)), names_(std::move(names)),
      dir_(std::move(dir)), mode_(mode), input_logical_schema_(std::move(input_logical_schema)),
      props_(single_partition_properties(std::move(schema))) {}

// Stops at the first target that does not resolve, so an operator is never built with some of its
// items missing.
Result<std::shared_ptr<const GraphSetExec>> GraphSetExec::from_node(const plan::GraphSetNode& node,
                                                                    rel::ExecPlanPtr input) {
  std::vector<MutationTarget> targets;
  for (const auto& t : node.targets) {
    bool found = false;
    auto target = resolve_target(*node.input.schema(), t.var.value, t.is_edge, t.prop_name, found);
    if (!found) return fail(unresolved("SET", t.var.value, *node.input.schema()));
    // resolve_target leaves the value empty, and run and stage_rows dereference it without a
    // check, so a SET target has to get its expression here.
    target.value = t.value;
    targets.push_back(std::move(target));
  }
  TypeIdNames names(node.type_id_to_entity_name.begin(), node.type_id_to_entity_name.end());
  return std::make_shared<const GraphSetExec>(std::move(input), std::move(targets),
      std::move(names),
                                        node.dir, static_cast<uint8_t>(node.mode),
                                        node.input.schema(), node.schema()->to_arrow());
}

// Copies the operator and swaps the input. Column positions and the logical schema are carried
// over unchanged, so the new child must produce the same column layout as the old one. Children
// after the first are ignored.
rel::RelResult<rel::ExecPlanPtr> GraphSetExec::with_new_children(
    std::vector<rel::ExecPlanPtr> children) const {
  if (children.empty()) {
    return rel::rel_fail(rel::EngineError::internal("GraphSetExec needs one child"));
  }
  auto copy = std::make_shared<GraphSetExec>(*this);
  copy->input_ = std::move(children[0]);
  return copy;
}

// Compiles the value expressions, drains the input into one accumulator, then counts and applies.
// Because applying waits for the end of the input, the child is not read while this operator is
// writing, and an error in a late batch leaves earlier rows unapplied too.
rel::RelResult<BatchPtr> GraphSetExec::run(const rel::TaskContextPtr& context) const {
  std::vector<rel::PhysicalExprPtr> values;
  for (const auto& target : targets_) {
    auto expr = rel::create_physical_expr(*target.value, *input_logical_schema_);
    if (!expr) return rel::rel_fail(expr.error());
    values.push_back(std::move(*expr));
  }
  PropertySetAccumulators acc;
  auto st = for_each_batch(input_, context, [&](const arrow::RecordBatch& batch) {
    return collect_set_values(batch, targets_, values, mode_, names_, acc);
  });
  if (!st) return rel::rel_fail(st.error());
  // The count is taken from the pending values before they are applied; it is returned only if
  // applying then succeeds.
  const uint64_t count = count_set_values(acc, nullptr);
  if (auto applied = apply_property_sets(acc, dir_); !applied) {
    return rel::rel_fail(engine_error(std::move(applied).error()));
  }
  auto out = counts_batch(schema(), {count});
  if (!out) return rel::rel_fail(engine_error(std::move(out).error()));
  return std::move(*out);
}

// Never touches input_: the rows come from the caller and must have the layout the targets were
// resolved against. All batches share one accumulator and are written to `staged` in one go after
// the last of them, so a failing batch returns before anything from this call is staged.
Result<uint64_t> GraphSetExec::stage_rows(std::span<const BatchPtr> batches,
                                          storage::StagedList& staged,
                                          CountedValues* counted,
                                          const CountedValues* skip) const {
  std::vector<rel::PhysicalExprPtr> values;
  for (const auto& target : targets_) {
    auto expr = rel::create_physical_expr(*target.value, *input_logical_schema_);
    if (!expr) return fail(execution_error(expr.error()));
    values.push_back(std::move(*expr));
  }
  PropertySetAccumulators acc;
  for (const auto& batch : batches) {
    KW_TRY(collect_set_values(*batch, targets_, values, mode_, names_, acc));
  }
  const uint64_t added = count_set_values(acc, counted, skip);
  KW_TRY(write_property_sets(acc, staged, dir_));
  return added;
}

rel::RelResult<rel::StreamPtr> GraphSetExec::execute(size_t partition,
                                                     rel::TaskContextPtr context) const {
  if (auto st = rel::check_single_partition(*this,
      partition); !st) return rel::rel_fail(st.error());
  // The closure owns a copy of the operator and of the context, so the stream does not depend on
  // this plan node staying alive.
  return make_once_stream(schema(), [self = std::make_shared<GraphSetExec>(*this), context] {
    return self->run(context);
  });
}

std::string GraphSetExec::explain_line(rel::DisplayFormat) const {
  return "GraphSetExec: targets=" + std::to_string(targets_.size());
}

std::string GraphSetExec::debug_text() const {
  return "GraphSetExec { targets: " + std::to_string(targets_.size()) + " }";
}

// Takes no logical input schema, unlike the SET operator, since a removal has no expression to
// compile.
GraphRemoveExec::GraphRemoveExec(rel::ExecPlanPtr input, std::vector<MutationTarget> targets,
                                 TypeIdNames names, std::filesystem::path dir, uint8_t mode,
                                 std::shared_ptr<arrow::Schema> schema)
    : input_(std::move(input)), targets_(std::move(targets)), names_(std::move(names)),
      dir_(std::move(dir)), mode_(mode), props_(single_partition_properties(std::move(schema))) {}

// Resolves targets as SET does and fails on the first one without an identity column. The targets'
// `value` stays empty, and nothing on the REMOVE path reads it.
Result<std::shared_ptr<const GraphRemoveExec>> GraphRemoveExec::from_node(
    const plan::GraphRemoveNode& node, rel::ExecPlanPtr input) {
  std::vector<MutationTarget> targets;
  for (const auto& t : node.targets) {
    bool found = false;
    auto target = resolve_target(*node.input.schema(), t.var.value, t.is_edge, t.prop_name, found);
    if (!found) return fail(unresolved("REMOVE", t.var.value, *node.input.schema()));
    targets.push_back(std::move(target));
  }
  TypeIdNames names(node.type_id_to_entity_name.begin(), node.type_id_to_entity_name.end());
  return std::make_shared<const GraphRemoveExec>(std::move(input), std::move(targets),
      std::move(names),
                                           node.dir, static_cast<uint8_t>(node.mode),
                                           node.schema()->to_arrow());
}

// As with SET, the resolved column positions are kept, so a replacement child must keep the column
// order.
rel::RelResult<rel::ExecPlanPtr> GraphRemoveExec::with_new_children(
    std::vector<rel::ExecPlanPtr> children) const {
  if (children.empty()) {
    return rel::rel_fail(rel::EngineError::internal("GraphRemoveExec needs one child"));
  }
  auto copy = std::make_shared<GraphRemoveExec>(*this);
  copy->input_ = std::move(children[0]);
  return copy;
}

rel::RelResult<BatchPtr> GraphRemoveExec::run(const rel::TaskContextPtr& context) const {
  PendingPropertyRemovals removals;
  auto st = for_each_batch(input_, context, [&](const arrow::RecordBatch& batch) {
    return collect_removal_targets(batch, targets_, mode_, names_, removals);
  });
  if (!st) return rel::rel_fail(st.error());
  // Here the count comes out of the applying step itself, where SET counts its pending values
  // beforehand. As in SET, this runs only once the input has ended without error.
  auto count = apply_property_removals(removals, dir_);
  if (!count) return rel::rel_fail(engine_error(std::move(count).error()));
  auto out = counts_batch(schema(), {*count});
  if (!out) return rel::rel_fail(engine_error(std::move(out).error()));
  return std::move(*out);
}

// Marks from all the batches are gathered before the single flush, whose result is the returned
// count. input_ is not executed here.
Result<uint64_t> GraphRemoveExec::stage_rows(std::span<const BatchPtr> batches,
                                             storage::StagedList& staged) const {
  PendingPropertyRemovals removals;
  for (const auto& batch : batches) {
    KW_TRY(collect_removal_targets(*batch, targets_, mode_, names_, removals));
  }
  return flush_pending_removals(removals, staged, dir_);
}

// Running the stream's closure performs the removals, so a partition number that fails the
// single-partition check is refused before a stream exists.
rel::RelResult<rel::StreamPtr> GraphRemoveExec::execute(size_t partition,
                                                        rel::TaskContextPtr context) const {
  if (auto st = rel::check_single_partition(*this,
      partition); !st) return rel::rel_fail(st.error());
  return make_once_stream(schema(), [self = std::make_shared<GraphRemoveExec>(*this), context] {
    return self->run(context);
  });
}

std::string GraphRemoveExec::explain_line(rel::DisplayFormat) const {
  return "GraphRemoveExec: targets=" + std::to_string(targets_.size());
}

std::string GraphRemoveExec::debug_text() const {
  return "GraphRemoveExec { targets: " + std::to_string(targets_.size()) + " }";
}

}  // namespace kw::exec
