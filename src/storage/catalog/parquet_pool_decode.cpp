/*
 * Maps the wanted leaves to top-level fields, decodes each field into a slot of its own in
 * parallel, and joins the slots into one table in field order once the reads have ended.
 */
#include "storage/catalog/parquet_pool_decode.h"

#include <parquet/arrow/schema.h>

#include <numeric>
#include <utility>

#include "relational/parallel.h"

namespace kw::storage {

arrow::Result<std::shared_ptr<arrow::Table>> decode_on_cpu_pool(
    parquet::arrow::FileReader& reader, const std::vector<int>& leaves, int row_group) {
  const auto& manifest = reader.manifest();
  std::vector<int> fields;
  if (leaves.empty()) {
    fields.resize(manifest.schema_fields.size());
    std::iota(fields.begin(), fields.end(), 0);
  } else {
    // Leaves under one top-level field collapse to that field: leaves 0 and 1 of a struct at field
    // 0 give {0}, read once.
    ARROW_ASSIGN_OR_RAISE(fields, manifest.GetFieldIndices(leaves));
  }
  // Each read decodes on its own thread: the reader's pool stays out of it.
  reader.set_use_threads(false);
  std::vector<std::shared_ptr<arrow::ChunkedArray>> columns(fields.size());
  // Sized before the reads start, so each task writes only its own index and needs no lock.
  std::vector<arrow::Status> statuses(fields.size());
  const auto read = [&](size_t i) -> relational::RelStatus {
    if (row_group < 0) {
      statuses[i] = reader.ReadColumn(fields[i], &columns[i]);
    } else {
      statuses[i] = reader.RowGroup(row_group)->Column(fields[i])->Read(&columns[i]);
    }
    // An Arrow failure stays in its slot and is not reported to `parallel_for`.
    return {};
  };
  const auto threads =
      static_cast<size_t>(std::max(1, arrow::internal::GetCpuThreadPool()->GetCapacity()));
  // A read's exception comes back here, on the caller's thread, once every read has ended.
  if (auto done = relational::parallel_for(fields.size(), threads, read); !done) {
    return arrow::Status::UnknownError(done.error().to_string());
  }
  arrow::FieldVector schema_fields;
  schema_fields.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    // Checked in field order, so the error returned does not depend on which read failed first.
    ARROW_RETURN_NOT_OK(statuses[i]);
    schema_fields.push_back(manifest.schema_fields[static_cast<size_t>(fields[i])].field);
  }
  return arrow::Table::Make(arrow::schema(std::move(schema_fields), manifest.schema_metadata),
                            std::move(columns));
}

}  // namespace kw::storage
