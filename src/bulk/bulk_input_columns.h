// Columns the convenience bulk methods add to a caller's table, and the check of a type-name
// column the caller gave. A load of ten million rows would otherwise spend longer building an
// identity column no cell of which is read than validating the rows.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace kw::bulk {

// `n` null FixedSizeBinary(16) cells. Both buffers lie on zero pages that the system maps only
// where they are read: a null cell's bytes are never read, so the column costs no memory.
// None when the pages cannot be mapped.
std::shared_ptr<arrow::Array> null_identity_column(int64_t n);

// `text` on each of `n` rows as one Utf8 column, filled in slices on the CPU pool. None when the
// column would pass Utf8's 2 GiB of text, or cannot be allocated.
std::shared_ptr<arrow::Array> repeated_text_column(std::string_view text, int64_t n);

// The first row of a Utf8 or LargeUtf8 column that holds a value other than `expected`, nulls
// passing; none when every value matches. The column must be one of those two types.
std::optional<int64_t> first_other_text(const arrow::Array& column, std::string_view expected);

}  // namespace kw::bulk
