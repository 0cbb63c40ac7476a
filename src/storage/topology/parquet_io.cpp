#include "storage/topology/parquet_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include "storage/catalog/parquet_reading.h"

namespace kw::storage {

namespace {

KwError storage_error(const arrow::Status& status) { return KwError::storage(status.ToString()); }

arrow::Status write_to(std::shared_ptr<arrow::io::OutputStream> sink,
                       const std::shared_ptr<arrow::Schema>& schema,
                       std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                       int64_t row_group_rows) {
  parquet::WriterProperties::Builder props;
  // Every page carries a CRC, so a damaged page fails its read instead of decoding to other rows.
  props.enable_page_checksum();
  if (row_group_rows > 0) props.max_row_group_length(row_group_rows);
  // Identities and dense ids are unique per row: a dictionary of them only costs a hash insert
  // per value and a larger file.
  for (const auto& field : schema->fields()) {
    const auto id = field->type()->id();
    const bool identity = id == arrow::Type::FIXED_SIZE_BINARY || id == arrow::Type::UINT64;
    if (identity) props.disable_dictionary(field->name());
  }
  const auto arrow_props = parquet::ArrowWriterProperties::Builder()
                               .store_schema()
                               ->disable_compliant_nested_types()
                               ->build();
  ARROW_ASSIGN_OR_RAISE(auto writer, parquet::arrow::FileWriter::Open(
                                         *schema, arrow::default_memory_pool(), sink,
                                         props.build(), arrow_props));
  const std::vector<std::shared_ptr<arrow::RecordBatch>> list(batches.begin(), batches.end());
  ARROW_ASSIGN_OR_RAISE(auto table, arrow::Table::FromRecordBatches(schema, list));
  if (table->num_rows() > 0) {
    ARROW_RETURN_NOT_OK(writer->WriteTable(
        *table, row_group_rows > 0 ? row_group_rows : parquet::DEFAULT_MAX_ROW_GROUP_LENGTH));
  }
  ARROW_RETURN_NOT_OK(writer->Close());
  return sink->Close();
}

}  // namespace

Status write_parquet_fd(int fd, const std::filesystem::path& path,
                        const std::shared_ptr<arrow::Schema>& schema,
                        std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                        int64_t row_group_rows) {
  auto sink = arrow::io::FileOutputStream::Open(fd);
  if (!sink.ok()) {
    ::close(fd);
    return fail(storage_error(sink.status()));
  }
  if (arrow::Status s = write_to(*sink, schema, batches, row_group_rows); !s.ok()) {
    (void)(*sink)->Close();
    return fail(KwError::storage(s.ToString() + " (" + path.string() + ")"));
  }
  return ok();
}

Status write_parquet_file(const std::filesystem::path& path,
                          const std::shared_ptr<arrow::Schema>& schema,
                          std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                          int64_t row_group_rows) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(KwError::storage(path.string() + ": " + std::strerror(errno)));
  return write_parquet_fd(fd, path, schema, batches, row_group_rows);
}

Result<bool> table_file_exists(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(KwError::storage("cannot stat " + path.string() + ": " + std::strerror(errno)));
}

Result<std::optional<std::shared_ptr<arrow::RecordBatch>>> read_parquet_if_exists(
    const std::filesystem::path& path) {
  KW_ASSIGN_OR_RETURN(std::optional<OpenedParquet> opened, open_parquet_if_exists(path));
  if (!opened) return std::optional<std::shared_ptr<arrow::RecordBatch>>();
  try {
    // Columns decode in parallel on Arrow's CPU pool, as pyarrow's reader does.
    opened->reader->set_use_threads(true);
    auto table = opened->reader->ReadTable();
    if (!table.ok()) return fail(storage_error(table.status()));
    KW_TRY(check_rows_read(*opened, (*table)->num_rows(), path));
    auto batch = (*table)->CombineChunksToBatch(arrow::default_memory_pool());
    if (!batch.ok()) return fail(storage_error(batch.status()));
    return std::optional<std::shared_ptr<arrow::RecordBatch>>(std::move(*batch));
  } catch (const std::exception& e) {
    return fail(KwError::storage(e.what()));
  }
}

std::shared_ptr<arrow::Schema> read_parquet_schema(const std::filesystem::path& path) {
  auto opened = open_parquet_if_exists(path);
  if (!opened || !*opened) return nullptr;
  return (*opened)->schema;
}

}  // namespace kw::storage
