/*
 * Brings node batches that carry a single type_id per row into the topology node schema by
 * deriving the type_ids list column from it. Both public functions run upgrade_one on each batch
 * and differ in the error type they return. Input batches are not modified; columns that need no
 * change are shared with the result.
 */
#include "storage/project/recovery/legacy_node_upgrade.h"

#include <arrow/api.h>

#include "storage/topology/table_schemas.h"

namespace kw::storage {

namespace {

// For type_id values 7, 9, 7 the offsets are 0, 1, 2, 3 and the new column reads [7], [9], [7].
relational::RelResult<std::shared_ptr<arrow::RecordBatch>> upgrade_one(
    const std::shared_ptr<arrow::RecordBatch>& batch) {
  const auto& schema = *batch->schema();
  // Returns the same batch pointer, without comparing the rest of its schema.
  if (schema.GetFieldIndex("type_ids") >= 0) return batch;
  // Arrow also returns -1 when the name occurs more than once, so a duplicated type_id ends in the
  // same error.
  const int type_id_index = schema.GetFieldIndex("type_id");
  if (type_id_index < 0) {
    return relational::rel_fail(relational::EngineError::execution(
        "legacy node topology missing type_id: " +
        arrow::Status::Invalid("No match for FieldRef.Name(type_id) in ", schema.ToString())
            .ToString()));
  }
  const auto type_ids = std::dynamic_pointer_cast<arrow::UInt32Array>(batch->column(type_id_index));
  if (type_ids == nullptr) {
    return relational::rel_fail(relational::EngineError::execution("type_id is not UInt32"));
  }
  const int64_t rows = batch->num_rows();
  // One element per row, taken from the value buffer whatever its validity bits say.
  auto values = std::make_shared<arrow::UInt32Array>(rows, type_ids->values());
  arrow::Int32Builder offsets;
  if (auto st = offsets.Reserve(rows + 1); !st.ok()) {
    return relational::rel_fail(relational::from_arrow_status(st));
  }
  // UnsafeAppend does not check capacity and relies on the Reserve above. A list array needs one
  // offset more than it has rows, hence the <=.
  for (int64_t i = 0; i <= rows; ++i) offsets.UnsafeAppend(static_cast<int32_t>(i));
  std::shared_ptr<arrow::Array> offset_array;
  if (auto st = offsets.Finish(&offset_array); !st.ok()) {
    return relational::rel_fail(relational::from_arrow_status(st));
  }
  const auto& node_schema = topology_node_schema();
  const auto list_type = node_schema->GetFieldByName("type_ids")->type();
  auto lists = std::make_shared<arrow::ListArray>(
      list_type, rows, offset_array->data()->buffers[1], values);
  std::vector<std::shared_ptr<arrow::Array>> columns = batch->columns();
  // RecordBatch::Make pairs columns with fields by position, not by name, so the list must land
  // directly after type_id.
  columns.insert(columns.begin() + type_id_index + 1, lists);
  // Make does not check the count itself, and the null check below indexes columns by schema
  // field.
  if (static_cast<int>(columns.size()) != node_schema->num_fields()) {
    return relational::rel_fail(relational::from_arrow_status(arrow::Status::Invalid(
        "number of columns(", columns.size(), ") must match number of fields(",
        node_schema->num_fields(), ") in schema")));
  }
  auto upgraded = arrow::RecordBatch::Make(node_schema, rows, std::move(columns));
  if (auto st = upgraded->ValidateFull(); !st.ok()) {
    return relational::rel_fail(relational::from_arrow_status(st));
  }
  // Nullability is checked separately from ValidateFull. A null type_id is caught here if its
  // field is non-nullable, even though its buffer value went into the list.
  for (int i = 0; i < node_schema->num_fields(); ++i) {
    if (!node_schema->field(i)->nullable() && upgraded->column(i)->null_count() > 0) {
      return relational::rel_fail(relational::from_arrow_status(arrow::Status::Invalid(
          "Column '", node_schema->field(i)->name(),
          "' is declared as non-nullable but contains null values")));
    }
  }
  return upgraded;
}

}  // namespace

// Keeps the order and number of batches; an empty input gives an empty result.
relational::RelResult<std::vector<std::shared_ptr<arrow::RecordBatch>>> upgrade_legacy_node_batches(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  std::vector<std::shared_ptr<arrow::RecordBatch>> out;
  for (const auto& batch : batches) {
    auto upgraded = upgrade_one(batch);
    if (!upgraded) return relational::rel_fail(std::move(upgraded).error());
    out.push_back(std::move(*upgraded));
  }
  return out;
}

Result<std::shared_ptr<arrow::RecordBatch>> upgrade_legacy_node_batch(
    const std::shared_ptr<arrow::RecordBatch>& batch) {
  auto upgraded = upgrade_one(batch);
  if (!upgraded) return fail(relational::to_kw_error(upgraded.error()));
  return std::move(*upgraded);
}

}  // namespace kw::storage
