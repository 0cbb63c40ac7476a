/*
 * Writes record batches as one Parquet file directly at its target path. `write_parquet_layout`
 * makes the parent directories, `write_to` turns the Parquet library's exceptions into a status,
 * and `write_batches` sets the layout and does the writing. Callers choose the row group size, the
 * page index and the rows per page.
 */
#include "storage/catalog/parquet_file_write.h"

#include <system_error>

#include <arrow/io/file.h>
#include <arrow/record_batch.h>
#include <arrow/table.h>
#include <parquet/arrow/writer.h>
#include <parquet/exception.h>
#include <parquet/properties.h>

#include "contract/arrow_status.h"
#include "contract/parquet_writer_pool.h"
#include "storage/catalog/file_utils.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

// Memory that was refused is the statement's resource error, any other failure a storage error.
KwError storage_from_arrow(const arrow::Status& status) {
  return from_arrow(status, &KwError::storage);
}

// Opening the sink truncates a file already at `path`, so a later failure does not bring its old
// content back.
Status write_batches(const fs::path& path, const std::shared_ptr<arrow::Schema>& schema,
                     const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                     int64_t max_row_group_rows, bool page_index, int64_t max_rows_per_page) {
  auto sink_result = arrow::io::FileOutputStream::Open(path.string());
  if (!sink_result.ok()) return fail(storage_from_arrow(sink_result.status()));
  auto sink = *sink_result;
  parquet::WriterProperties::Builder props;
  props.memory_pool(parquet_writer_pool());
  props.compression(parquet::Compression::ZSTD);
  props.enable_page_checksum();
  props.max_row_group_length(max_row_group_rows);
  if (page_index) {
    props.enable_write_page_index();
  } else {
    props.disable_write_page_index();
  }
  // Zero or less leaves the library's own page limits in force. The write batch is set to the same
  // number so that one batch never covers more rows than a page may hold.
  if (max_rows_per_page > 0) {
    props.max_rows_per_page(max_rows_per_page);
    props.write_batch_size(max_rows_per_page);
  }
  parquet::ArrowWriterProperties::Builder arrow_props;
  // Stores the Arrow schema in the file's metadata, so a reader can restore Arrow types that
  // Parquet cannot express by itself.
  arrow_props.store_schema();
  auto writer_result = parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(),
                                                        sink, props.build(), arrow_props.build());
  if (!writer_result.ok()) return fail(storage_from_arrow(writer_result.status()));
  auto writer = std::move(*writer_result);
  for (const auto& batch : batches) {
    // `WriteTable` would add an empty row group for a batch of no rows.
    if (batch->num_rows() == 0) continue;
    auto table = arrow::Table::FromRecordBatches(schema, {batch});
    if (!table.ok()) return fail(storage_from_arrow(table.status()));
    // Each call starts a new row group, so groups never span batches: with a limit of 1000, a
    // batch of 2500 rows gives groups of 1000, 1000 and 500.
    const arrow::Status st = writer->WriteTable(**table, max_row_group_rows);
    if (!st.ok()) return fail(storage_from_arrow(st));
  }
  // Closing the writer puts the footer into the sink, so it must come before the sink's own close.
  arrow::Status st = writer->Close();
  if (!st.ok()) return fail(storage_from_arrow(st));
  st = sink->Close();
  if (!st.ok()) return fail(storage_from_arrow(st));
  return ok();
}

Status write_to(const fs::path& path, const std::shared_ptr<arrow::Schema>& schema,
                const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                int64_t max_row_group_rows, bool page_index, int64_t max_rows_per_page) {
  // The Parquet library reports some failures by throwing, which the status checks in
  // `write_batches` do not see.
  try {
    return write_batches(path, schema, batches, max_row_group_rows, page_index,
                         max_rows_per_page);
  } catch (const parquet::ParquetException& e) {
    return fail(storage_from_arrow(parquet_exception_status(e)));
  }
}

}  // namespace

Status write_parquet_layout(const fs::path& target, const std::shared_ptr<arrow::Schema>& schema,
                          const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                          int64_t max_row_group_rows, bool page_index,
                          int64_t max_rows_per_page) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(storage_error_from_ec(ec));
  return write_to(target, schema, batches, max_row_group_rows, page_index, max_rows_per_page);
}

}  // namespace kw::storage
