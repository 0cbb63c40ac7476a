#include "storage/catalog/parquet_reading.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <arrow/io/file.h>
#include <arrow/record_batch.h>
#include <parquet/arrow/reader.h>
#include <parquet/exception.h>
#include <parquet/properties.h>

#include "storage/catalog/file_utils.h"

namespace kw::storage {

namespace fs = std::filesystem;

Result<FileProbe> probe_file(const fs::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) == 0) return FileProbe::kPresent;
  if (errno == ENOENT || errno == ENOTDIR) return FileProbe::kMissing;
  return fail(storage_error_from_errno(errno));
}

std::shared_ptr<arrow::RecordBatch> empty_batch(const std::shared_ptr<arrow::Schema>& schema) {
  auto batch = arrow::RecordBatch::MakeEmpty(schema);
  if (batch.ok()) return *batch;
  return arrow::RecordBatch::Make(schema, 0, std::vector<std::shared_ptr<arrow::Array>>{});
}

Result<OpenedParquet> open_parquet(const fs::path& path, bool with_page_index) {
  auto file = arrow::io::ReadableFile::Open(path.string());
  if (!file.ok()) return fail(KwError::storage(file.status().ToString()));
  try {
    parquet::ReaderProperties props = parquet::default_reader_properties();
    parquet::arrow::FileReaderBuilder builder;
    arrow::Status st = builder.Open(*file, props);
    if (!st.ok()) return fail(KwError::storage(st.ToString()));
    parquet::ArrowReaderProperties arrow_props;
    arrow_props.set_batch_size(64 * 1024);
    builder.properties(arrow_props);
    if (with_page_index) {
      // Loading the page index up front lets the dense layout be proved from metadata alone.
      auto page_index = builder.raw_reader()->GetPageIndexReader();
      (void)page_index;
    }
    auto reader = builder.Build();
    if (!reader.ok()) return fail(KwError::storage(reader.status().ToString()));
    std::shared_ptr<arrow::Schema> schema;
    st = (*reader)->GetSchema(&schema);
    if (!st.ok()) return fail(KwError::storage(st.ToString()));
    return OpenedParquet{std::move(*reader), std::move(schema)};
  } catch (const std::exception& e) {
    return fail(KwError::storage(e.what()));
  }
}

Result<BatchList> read_parquet_batches(const fs::path& path,
                                       const std::shared_ptr<arrow::Schema>& fallback) {
  KW_ASSIGN_OR_RETURN(const FileProbe probe, probe_file(path));
  if (probe == FileProbe::kMissing) return BatchList{empty_batch(fallback)};
  KW_ASSIGN_OR_RETURN(OpenedParquet opened, open_parquet(path));
  try {
    auto reader = opened.reader->GetRecordBatchReader();
    if (!reader.ok()) return fail(KwError::storage(reader.status().ToString()));
    BatchList batches;
    while (true) {
      std::shared_ptr<arrow::RecordBatch> batch;
      const arrow::Status st = (*reader)->ReadNext(&batch);
      if (!st.ok()) return fail(KwError::storage(st.ToString()));
      if (batch == nullptr) break;
      batches.push_back(std::move(batch));
    }
    if (batches.empty()) return BatchList{empty_batch(opened.schema)};
    if (batches.size() == 1) return batches;
    auto joined = arrow::ConcatenateRecordBatches(batches);
    if (!joined.ok()) return fail(KwError::execution(joined.status().ToString()));
    return BatchList{std::move(*joined)};
  } catch (const std::exception& e) {
    return fail(KwError::storage(e.what()));
  }
}

std::shared_ptr<arrow::Schema> read_parquet_schema(const fs::path& path) {
  auto opened = open_parquet(path);
  if (!opened) return nullptr;
  return opened->schema;
}

std::vector<std::string> list_parquet_stems(const fs::path& dir) {
  std::vector<std::string> stems;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return stems;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path name = it->path().filename();
    if (name.extension() != ".parquet") continue;
    stems.push_back(name.stem().string());
  }
  std::sort(stems.begin(), stems.end(),
            [](const std::string& a, const std::string& b) { return a < b; });
  return stems;
}

}  // namespace kw::storage
