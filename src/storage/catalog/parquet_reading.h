#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <arrow/type_fwd.h>
#include <parquet/arrow/reader.h>

#include "contract/error.h"

namespace kw::storage {

using BatchList = std::vector<std::shared_ptr<arrow::RecordBatch>>;

// What a stat of a table file found. Only a missing file may read as an empty table: any other
// failure (no access, an I/O error) is reported, so that a damaged table is never mistaken for
// an empty one and rewritten.
enum class FileProbe : uint8_t { kPresent, kMissing };
Result<FileProbe> probe_file(const std::filesystem::path& path);

// An opened Parquet file: the reader and the Arrow schema stored in the file.
struct OpenedParquet {
  std::unique_ptr<parquet::arrow::FileReader> reader;
  std::shared_ptr<arrow::Schema> schema;
};
// Opens the file and reads its footer (optionally with the page index). Failures are storage
// errors carrying the I/O or Parquet text.
Result<OpenedParquet> open_parquet(const std::filesystem::path& path, bool with_page_index = false);

// The whole file as exactly one batch of the file's schema. A missing file is one empty batch of
// `fallback`.
Result<BatchList> read_parquet_batches(const std::filesystem::path& path,
                                       const std::shared_ptr<arrow::Schema>& fallback);

// The Arrow schema stored in the file, or nothing when it cannot be opened or its footer read.
std::shared_ptr<arrow::Schema> read_parquet_schema(const std::filesystem::path& path);

// Sorted stems of the "*.parquet" entries of a directory; an unreadable directory lists nothing.
std::vector<std::string> list_parquet_stems(const std::filesystem::path& dir);

// One batch with zero rows of `schema`.
std::shared_ptr<arrow::RecordBatch> empty_batch(const std::shared_ptr<arrow::Schema>& schema);

}  // namespace kw::storage
