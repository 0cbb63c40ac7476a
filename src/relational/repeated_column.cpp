/*
 * Builds a string column holding the same text in all n rows by filling Arrow's offset and data
 * buffers directly, in parallel.
 */
#include "relational/repeated_column.h"

#include <arrow/array.h>
#include <arrow/buffer.h>

#include <climits>
#include <cstring>

#include "relational/parallel.h"

namespace kw::relational {

arrow::Result<std::shared_ptr<arrow::Array>> repeated_utf8(std::string_view text, int64_t n) {
  const auto rows = static_cast<size_t>(n);
  // Offsets are signed 32-bit. Dividing avoids overflowing the product being checked.
  if (!text.empty() && rows > static_cast<size_t>(INT32_MAX) / text.size()) {
    return arrow::Status::CapacityError("repeated text column exceeds 2 GiB");
  }
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> offsets, arrow::AllocateBuffer((n + 1) * 4));
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> data,
                        arrow::AllocateBuffer(static_cast<int64_t>(text.size() * rows)));
  auto* offset = reinterpret_cast<int32_t*>(offsets->mutable_data());
  uint8_t* bytes = data->mutable_data();
  // The loop writes row starts; this is the closing offset. Three rows of "ab" give offsets 0, 2,
  // 4, 6.
  offset[rows] = static_cast<int32_t>(text.size() * rows);
  // Each row's position follows from its index alone, so ranges write separate places.
  parallel_ranges(rows, size_t{1} << 16, [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      offset[i] = static_cast<int32_t>(i * text.size());
      if (!text.empty()) std::memcpy(bytes + i * text.size(), text.data(), text.size());
    }
  });
  return std::make_shared<arrow::StringArray>(n, std::move(offsets), std::move(data));
}

}  // namespace kw::relational
