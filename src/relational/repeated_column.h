// A column of one text on every row, as writes and receipts add beside a caller's rows.
#pragma once

#include <arrow/result.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <string_view>

namespace kw::relational {

// `text` on each of `n` rows as one Utf8 column, filled in slices on the CPU pool so that several
// threads first touch its pages. A capacity error when the column would pass Utf8's 2 GiB of text.
arrow::Result<std::shared_ptr<arrow::Array>> repeated_utf8(std::string_view text, int64_t n);

}  // namespace kw::relational
