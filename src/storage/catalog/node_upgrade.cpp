/*
 * Gives an older node batch its missing list column by laying list offsets over the existing
 * `type_id` array, so the ids themselves are not copied. The result is then checked against the
 * node schema by column count and types before it is handed out.
 */
#include "storage/catalog/node_upgrade.h"

#include <arrow/api.h>

#include "storage/topology/table_schemas.h"

namespace kw::storage {

Result<std::shared_ptr<arrow::RecordBatch>> upgrade_legacy_node_batch(
    const std::shared_ptr<arrow::RecordBatch>& batch) {
  if (batch->schema()->GetFieldIndex("type_ids") >= 0) return batch;
  const int index = batch->schema()->GetFieldIndex("type_id");
  if (index < 0) {
    return fail(KwError::execution("legacy node topology missing type_id: Schema error: No field "
                                   "named type_id"));
  }
  const auto type_id = batch->column(index);
  if (type_id->type_id() != arrow::Type::UINT32) {
    return fail(KwError::execution("type_id is not UInt32"));
  }
  const int64_t rows = batch->num_rows();
  // n rows need n + 1 offsets, list i spanning offsets i to i + 1: three rows give 0, 1, 2, 3. A
  // null `type_id` becomes a list holding one null, not a null list.
  arrow::Int32Builder offsets;
  auto st = offsets.Reserve(rows + 1);
  for (int64_t i = 0; st.ok() && i <= rows; ++i) st = offsets.Append(static_cast<int32_t>(i));
  std::shared_ptr<arrow::Array> offset_array;
  if (st.ok()) st = offsets.Finish(&offset_array);
  if (!st.ok()) return fail(KwError::execution(st.ToString()));
  const auto list_type = topology_node_schema()->GetFieldByName("type_ids")->type();
  auto lists = arrow::ListArray::FromArrays(list_type, *offset_array, *type_id);
  if (!lists.ok()) return fail(KwError::execution(lists.status().ToString()));
  std::vector<std::shared_ptr<arrow::Array>> columns = batch->columns();
  // `Make` pairs columns with schema fields by position, so the lists must go directly after
  // `type_id`, where the schema is expected to have them.
  columns.insert(columns.begin() + index + 1, *lists);
  auto rebuilt = arrow::RecordBatch::Make(topology_node_schema(), rows, columns);
  const arrow::Status valid = rebuilt->Validate();
  if (!valid.ok() || static_cast<int>(columns.size()) != topology_node_schema()->num_fields()) {
    return fail(KwError::execution(valid.ok() ? "legacy node batch does not fit the node schema"
                                              : valid.ToString()));
  }
  // Only types are compared here; the column names are those of the schema passed to `Make`.
  for (int i = 0; i < rebuilt->num_columns(); ++i) {
    if (!rebuilt->column(i)->type()->Equals(*topology_node_schema()->field(i)->type())) {
      return fail(KwError::execution("legacy node batch does not fit the node schema"));
    }
  }
  return rebuilt;
}

}  // namespace kw::storage
