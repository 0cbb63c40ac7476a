#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include <arrow/type_fwd.h>

#include "contract/error.h"

namespace kw::storage {

// Writes a Parquet file in place (Arrow schema stored, zstd, statistics, optionally the page
// index), rows split into row groups and pages of at most the given sizes; for tests and
// benchmarks that need a given file layout.
Status write_parquet_layout(const std::filesystem::path& target,
                          const std::shared_ptr<arrow::Schema>& schema,
                          const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                          int64_t max_row_group_rows, bool page_index = true,
                          int64_t max_rows_per_page = 0);

}  // namespace kw::storage
