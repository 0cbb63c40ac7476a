// A caller's table as the one batch a load takes. The columns of a table read from Parquet come
// in one chunk per row group; joined on one thread, ten million rows spent half a second in
// copies and in the system's zeroing of the fresh pages they land on.
#pragma once

#include <arrow/result.h>
#include <arrow/type_fwd.h>

#include <memory>

namespace kw::bulk {

// The table's rows as one batch, as `arrow::Table::CombineChunksToBatch` gives them (no check
// of non-null fields: a null in a required column is the engine's to refuse). Columns of fixed
// width without nulls are copied piece by piece on the CPU pool into room that is not cleared
// first; the other columns are joined by Arrow, each as a task of its own beside them.
arrow::Result<std::shared_ptr<arrow::RecordBatch>> combine_chunks_to_batch(
    const arrow::Table& table);

}  // namespace kw::bulk
