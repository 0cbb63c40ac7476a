#include "storage/properties/null_columns.h"

#include <arrow/api.h>

#include "storage/project/storage_errors.h"

namespace kw::storage {

namespace {

// The same rows without a validity bitmap: the zeroed value buffers of a null array read as
// zeros, empty texts and empty lists.
std::shared_ptr<arrow::ArrayData> zeroed(const std::shared_ptr<arrow::ArrayData>& nulls);

// Non-nullable struct children lose their nulls, recursively.
std::shared_ptr<arrow::ArrayData> settle_children(const std::shared_ptr<arrow::ArrayData>& data) {
  if (data->type->id() != arrow::Type::STRUCT) return data;
  auto out = data->Copy();
  for (int i = 0; i < data->type->num_fields(); ++i) {
    const auto& child = out->child_data[static_cast<size_t>(i)];
    out->child_data[static_cast<size_t>(i)] =
        data->type->field(i)->nullable() ? settle_children(child) : zeroed(child);
  }
  return out;
}

std::shared_ptr<arrow::ArrayData> zeroed(const std::shared_ptr<arrow::ArrayData>& nulls) {
  auto out = settle_children(nulls)->Copy();
  if (!out->buffers.empty()) out->buffers[0] = nullptr;
  out->null_count = 0;
  return out;
}

}  // namespace

Result<std::shared_ptr<arrow::Array>> null_property_column(
    const std::shared_ptr<arrow::DataType>& type, int64_t length) {
  auto nulls = arrow::MakeArrayOfNull(type, length);
  if (!nulls.ok()) return fail(storage_error_from_arrow(nulls.status()));
  if (type->id() != arrow::Type::STRUCT) return *std::move(nulls);
  return arrow::MakeArray(settle_children((*nulls)->data()));
}

}  // namespace kw::storage
