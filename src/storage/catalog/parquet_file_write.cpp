#include "storage/catalog/parquet_file_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <system_error>

#include <arrow/io/file.h>
#include <arrow/record_batch.h>
#include <arrow/table.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include "contract/arrow_status.h"
#include "storage/catalog/file_utils.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

std::string random_suffix() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, sizeof(kAlphabet) - 2);
  std::string out(6, 'x');
  for (char& c : out) c = kAlphabet[pick(rng)];
  return out;
}

KwError storage_from_arrow(const arrow::Status& status) {
  return KwError::storage(status.ToString());
}

Status write_to(const fs::path& path, const std::shared_ptr<arrow::Schema>& schema,
                const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                int64_t max_row_group_rows, bool page_index) {
  auto sink_result = arrow::io::FileOutputStream::Open(path.string());
  if (!sink_result.ok()) return fail(storage_from_arrow(sink_result.status()));
  auto sink = *sink_result;
  parquet::WriterProperties::Builder props;
  props.compression(parquet::Compression::ZSTD);
  props.max_row_group_length(max_row_group_rows);
  if (page_index) props.enable_write_page_index();
  parquet::ArrowWriterProperties::Builder arrow_props;
  arrow_props.store_schema();
  auto writer_result = parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(),
                                                        sink, props.build(), arrow_props.build());
  if (!writer_result.ok()) return fail(storage_from_arrow(writer_result.status()));
  auto writer = std::move(*writer_result);
  for (const auto& batch : batches) {
    if (batch->num_rows() == 0) continue;
    auto table = arrow::Table::FromRecordBatches(schema, {batch});
    if (!table.ok()) return fail(storage_from_arrow(table.status()));
    const arrow::Status st = writer->WriteTable(**table, max_row_group_rows);
    if (!st.ok()) return fail(storage_from_arrow(st));
  }
  arrow::Status st = writer->Close();
  if (!st.ok()) return fail(storage_from_arrow(st));
  st = sink->Close();
  if (!st.ok()) return fail(storage_from_arrow(st));
  return ok();
}

}  // namespace

Result<fs::path> create_temp_beside(const fs::path& target) {
  const fs::path dir = target.parent_path();
  const std::string base = target.has_filename() ? target.filename().string() : "csr";
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = dir / (base + "." + random_suffix() + ".tmp");
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) return fail(storage_error_from_errno(errno));
  }
  return fail(storage_error_from_errno(EEXIST));
}

Status write_parquet_file(const fs::path& target, const std::shared_ptr<arrow::Schema>& schema,
                          const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                          int64_t max_row_group_rows, bool page_index) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(storage_error_from_ec(ec));
  return write_to(target, schema, batches, max_row_group_rows, page_index);
}

Status write_parquet_file_atomic(const fs::path& target,
                                 const std::shared_ptr<arrow::Schema>& schema,
                                 const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(storage_error_from_ec(ec));
  KW_ASSIGN_OR_RETURN(const fs::path temp, create_temp_beside(target));
  auto written = write_to(temp, schema, batches, 1 << 20, true);
  if (!written) {
    fs::remove(temp, ec);
    return written;
  }
  fs::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail(storage_error_from_ec(ec));
  }
  return ok();
}

}  // namespace kw::storage
