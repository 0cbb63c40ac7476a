// Text cells of a bulk input must be UTF-8, as their Arrow type promises: a cell that is not
// would be stored and then fail every reader of it.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <span>

#include "bulk/bulk_errors.h"

namespace kw::bulk {

// The most text one stored Utf8 column holds: its offsets are signed 32-bit.
inline constexpr int64_t kMaxStoredTextColumnBytes = 2147483647;

// Refuses a text column larger than a stored column holds, then the first row, in logical input
// order, whose cell in some text column (a list column's text items included) is not valid
// UTF-8; the error names that row and column.
BulkValidationResult<void> check_bulk_text_columns(
    EntityKind kind, std::span<const std::shared_ptr<arrow::RecordBatch>> batches);

}  // namespace kw::bulk
