// Parquet columns decoded side by side on Arrow's CPU pool. Arrow's own parallel reads hand the
// pool tasks that let a refused allocation out (a column's arrays built under an address-space
// cap), and an exception that leaves a pool task ends the process; here each column is one task
// of the engine's own, a plain read on its thread, whose exception the caller meets.
#pragma once

#include <arrow/result.h>
#include <arrow/table.h>
#include <parquet/arrow/reader.h>

#include <memory>
#include <vector>

namespace kw::storage {

// The whole fields holding `leaves` (every field when empty) of `reader`, over every row group
// or only `row_group`, as `ReadTable` gives them. A refused allocation is out of memory (or
// `std::bad_alloc`, thrown on the caller's thread).
arrow::Result<std::shared_ptr<arrow::Table>> decode_on_cpu_pool(
    parquet::arrow::FileReader& reader, const std::vector<int>& leaves = {}, int row_group = -1);

}  // namespace kw::storage
