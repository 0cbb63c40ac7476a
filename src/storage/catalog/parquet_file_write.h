#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include <arrow/type_fwd.h>

#include "contract/error.h"

namespace kw::storage {

// Writes the batches as one Parquet file (Arrow schema stored, zstd, statistics and page index)
// under a unique temporary name beside `target`, creating missing directories, then renames it
// over `target`. Readers see the previous file or the whole new one; on failure the temporary
// file is removed and the previous target stays as it was.
Status write_parquet_file_atomic(const std::filesystem::path& target,
                                 const std::shared_ptr<arrow::Schema>& schema,
                                 const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches);

// Writes a Parquet file in place with the same settings, rows split into row groups of at most
// `max_row_group_rows` rows; for tests and benchmarks that need a given file layout.
Status write_parquet_file(const std::filesystem::path& target,
                          const std::shared_ptr<arrow::Schema>& schema,
                          const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                          int64_t max_row_group_rows, bool page_index = true);

// A fresh path beside `target`: the target's file name, a dot, six random alphanumeric
// characters and ".tmp". The file is created exclusively; the caller owns it.
Result<std::filesystem::path> create_temp_beside(const std::filesystem::path& target);

}  // namespace kw::storage
