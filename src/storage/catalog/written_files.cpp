#include "storage/catalog/written_files.h"

#include <arrow/array/concatenate.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/type_traits.h>
#include <arrow/util/byte_size.h>

#include <vector>

#include "storage/catalog/decoded_file_cache.h"
#include "storage/catalog/parquet_io.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/catalog/written_bytes.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kAppendedKeepBytes = int64_t{4} << 20;
// A write keeps a small table's rows as a rule: its copy of them is made while the write still
// holds its own columns and encoders, so a bulk load's tables kept this way raised its peak by
// their whole size, to save a first read no more than one decode.
constexpr uint64_t kWrittenKeepBytes = uint64_t{4} << 20;

template <typename Offset>
Offset offset_at(const arrow::ArrayData& data, int64_t i) {
  return data.buffers[1] == nullptr ? 0 : data.GetValues<Offset>(1)[i];
}

// Whether the array is laid out as a decoder builds it: no slice offset anywhere, offsets that
// start at zero and children exactly as long as their parent uses. Callers of decoded files may
// read buffers directly on that assumption.
bool laid_from_start(const arrow::ArrayData& data) {
  if (data.offset != 0) return false;
  const arrow::DataType& type = *data.type;
  const auto child_length = [&](int64_t expected) {
    return data.child_data.size() == 1 && data.child_data[0]->length == expected &&
           laid_from_start(*data.child_data[0]);
  };
  switch (type.id()) {
    case arrow::Type::STRING:
    case arrow::Type::BINARY:
      return data.length == 0 || offset_at<int32_t>(data, 0) == 0;
    case arrow::Type::LARGE_STRING:
    case arrow::Type::LARGE_BINARY:
      return data.length == 0 || offset_at<int64_t>(data, 0) == 0;
    case arrow::Type::LIST:
    case arrow::Type::MAP:
      return (data.length == 0 || offset_at<int32_t>(data, 0) == 0) &&
             child_length(data.length == 0 ? 0 : offset_at<int32_t>(data, data.length));
    case arrow::Type::LARGE_LIST:
      return (data.length == 0 || offset_at<int64_t>(data, 0) == 0) &&
             child_length(data.length == 0 ? 0 : offset_at<int64_t>(data, data.length));
    case arrow::Type::FIXED_SIZE_LIST:
      return child_length(data.length *
                          static_cast<const arrow::FixedSizeListType&>(type).list_size());
    case arrow::Type::STRUCT:
      for (const auto& child : data.child_data) {
        if (child->length != data.length || !laid_from_start(*child)) return false;
      }
      return true;
    case arrow::Type::DICTIONARY:
    case arrow::Type::EXTENSION:
    case arrow::Type::STRING_VIEW:
    case arrow::Type::BINARY_VIEW:
    case arrow::Type::LIST_VIEW:
    case arrow::Type::LARGE_LIST_VIEW:
    case arrow::Type::SPARSE_UNION:
    case arrow::Type::DENSE_UNION:
    case arrow::Type::RUN_END_ENCODED:
      return false;
    default:
      return data.child_data.empty();
  }
}

// A decoder gives a null string, list or struct slot nothing behind it (an empty range, null
// children); a writer's array may hold values there. Such arrays are left to the read.
bool nulls_hide_nothing(const arrow::ArrayData& data) {
  if (data.GetNullCount() > 0 && !arrow::is_fixed_width(data.type->id())) return false;
  for (const auto& child : data.child_data) {
    if (child == nullptr || !nulls_hide_nothing(*child)) return false;
  }
  return true;
}

// The identity of `file` from the status its writer took, or looked up when there is none; none
// for anything but a regular file.
std::optional<FileIdentity> identity_of(const fs::path& file,
                                        const std::optional<struct stat>& file_status) {
  if (!file_status) return regular_file_identity(file);
  if (!S_ISREG(file_status->st_mode)) return std::nullopt;
  return content_identity(file, *file_status);
}

}  // namespace

std::shared_ptr<arrow::RecordBatch> decoded_form(
    const std::shared_ptr<arrow::Schema>& schema,
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches, KeptRows kept) {
  if (schema == nullptr) return nullptr;
  const int width = schema->num_fields();
  uint64_t bytes = 0;
  std::vector<std::shared_ptr<arrow::RecordBatch>> filled;
  for (const auto& batch : batches) {
    if (batch == nullptr || batch->num_columns() != width) return nullptr;
    for (int c = 0; c < width; ++c) {
      const auto& field = *schema->field(c);
      const auto& column = *batch->column(c);
      if (!column.type()->Equals(*field.type())) return nullptr;
      if (!field.nullable() && column.null_count() > 0) return nullptr;
      if (!nulls_hide_nothing(*column.data())) return nullptr;
    }
    if (batch->num_rows() == 0) continue;
    bytes += static_cast<uint64_t>(arrow::util::TotalBufferSize(*batch));
    filled.push_back(batch);
  }
  if ((kept == KeptRows::kSmall && bytes > kWrittenKeepBytes) ||
      !DecodedFileCache::shared().admits(bytes)) {
    return nullptr;
  }
  if (filled.empty()) {
    auto empty = arrow::RecordBatch::MakeEmpty(schema);
    return empty.ok() ? *empty : nullptr;
  }
  int64_t rows = 0;
  for (const auto& batch : filled) rows += batch->num_rows();
  std::vector<std::shared_ptr<arrow::Array>> columns;
  columns.reserve(static_cast<size_t>(width));
  for (int c = 0; c < width; ++c) {
    // Always copied into buffers of the cache's own: a writer's columns may wrap memory that is
    // reused once the write returns. The copy also joins the batches and drops slice offsets,
    // as a decoder gives the rows of every row group.
    arrow::ArrayVector parts;
    parts.reserve(filled.size());
    for (const auto& batch : filled) parts.push_back(batch->column(c));
    auto column = arrow::Concatenate(parts);
    if (!column.ok() || !laid_from_start(*(*column)->data())) return nullptr;
    columns.push_back(std::move(*column));
  }
  return arrow::RecordBatch::Make(schema, rows, std::move(columns));
}

void keep_written_file(const fs::path& file, const std::shared_ptr<arrow::Schema>& schema,
                       std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                       KeptRows kept) {
  keep_written_file(file, std::nullopt, schema, batches, kept);
}

void keep_written_file(const fs::path& file, const std::optional<struct stat>& file_status,
                       const std::shared_ptr<arrow::Schema>& schema,
                       std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                       KeptRows kept) {
  auto& cache = DecodedFileCache::shared();
  const std::optional<FileIdentity> identity = identity_of(file, file_status);
  if (!identity) return;
  // A schema the file does not give back (a type the format stores as another, or one its read
  // refuses) is left to the read, with its answer or its error.
  auto decoded = reads_back_as_written(schema) ? decoded_form(schema, batches, kept) : nullptr;
  if (decoded == nullptr) {
    cache.forget(identity->path);
    return;
  }
  cache.keep(*identity, BatchList{std::move(decoded)});
}

void keep_appended_file(const fs::path& file, const fs::path& stored,
                        const std::shared_ptr<arrow::Schema>& schema,
                        std::span<const std::shared_ptr<arrow::RecordBatch>> batches) {
  keep_appended_file(file, std::nullopt, stored, std::nullopt, schema, batches);
}

void keep_appended_file(const fs::path& file, const std::optional<struct stat>& file_status,
                        const fs::path& stored, const std::optional<struct stat>& stored_status,
                        const std::shared_ptr<arrow::Schema>& schema,
                        std::span<const std::shared_ptr<arrow::RecordBatch>> batches) {
  auto& cache = DecodedFileCache::shared();
  const std::optional<FileIdentity> stored_identity = identity_of(stored, stored_status);
  if (!stored_identity) return;
  std::optional<DecodedFileCache::Kept> kept = cache.find_kept(*stored_identity);
  // Rows a read kept come as one batch; parts are what earlier appends left.
  if (!kept || kept->batches.empty() || (!kept->parts && kept->batches.size() != 1) ||
      !kept->batches.front()->schema()->Equals(*schema, true)) {
    return;
  }
  // Joining the new rows to a large table would cost every small append the whole table again;
  // parts joined at the first read cost each append its own rows only.
  if (kept->bytes > kAppendedKeepBytes) return;
  const std::optional<FileIdentity> identity = identity_of(file, file_status);
  if (!identity) return;
  // A schema the file does not give back (a type the format stores as another, or one its read
  // refuses) is left to the read, with its answer or its error; so are rows that would make the
  // table too large to keep.
  auto added = reads_back_as_written(schema) ? decoded_form(schema, batches) : nullptr;
  if (added == nullptr ||
      kept->bytes + static_cast<uint64_t>(arrow::util::TotalBufferSize(*added)) >
          kWrittenKeepBytes) {
    cache.forget(identity->path);
    return;
  }
  BatchList parts = std::move(kept->batches);
  if (added->num_rows() > 0) parts.push_back(std::move(added));
  cache.keep_parts(*identity, std::move(parts));
}

void refile_written_file(const fs::path& temp, const fs::path& target) {
  auto& cache = DecodedFileCache::shared();
  refile_written_bytes(temp, target);
  if (const auto identity = regular_file_identity(target)) {
    cache.refile(temp.string(), *identity);
    refile_kept_parquet_schema(temp, *identity);
  } else {
    cache.forget(temp.string());
    forget_kept_parquet_schema(temp);
  }
}

void forget_written_file(const fs::path& temp) {
  DecodedFileCache::shared().forget(temp.string());
  forget_kept_parquet_schema(temp);
  forget_written_bytes(temp);
}

}  // namespace kw::storage
