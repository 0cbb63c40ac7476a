#include "bulk/bulk_text_check.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/util/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace kw::bulk {
namespace {

// Whether the `n` bytes at `data` are all ASCII; stops at the first block that is not.
bool all_ascii(const uint8_t* data, int64_t n) {
  constexpr int64_t kBlock = 4096;
  for (int64_t at = 0; at < n; at += kBlock) {
    const int64_t stop = std::min(n, at + kBlock);
    uint64_t high = 0;
    int64_t i = at;
    for (; i + 8 <= stop; i += 8) {
      uint64_t word;
      std::memcpy(&word, data + i, 8);
      high |= word;
    }
    for (; i < stop; ++i) high |= data[i];
    if ((high & 0x8080808080808080ull) != 0) return false;
  }
  return true;
}

template <typename StringArray>
std::optional<int64_t> first_invalid_text(const StringArray& array, int64_t begin, int64_t end) {
  // Bytes that are all ASCII are UTF-8 however the cells cut them: a load's type names and most
  // property texts are then checked in one pass over their bytes rather than a call per cell.
  if (begin < end && array.raw_data() != nullptr) {
    const auto from = array.value_offset(begin);
    const auto to = array.value_offset(end);
    if (from <= to && all_ascii(array.raw_data() + from, static_cast<int64_t>(to - from))) {
      return std::nullopt;
    }
  }
  for (int64_t i = begin; i < end; ++i) {
    if (array.IsNull(i)) continue;
    const auto view = array.GetView(i);
    if (!arrow::util::ValidateUTF8(reinterpret_cast<const uint8_t*>(view.data()),
                                   static_cast<int64_t>(view.size()))) {
      return i;
    }
  }
  return std::nullopt;
}

std::optional<int64_t> first_invalid(const arrow::Array& array, int64_t begin, int64_t end);

template <typename ListArray>
std::optional<int64_t> first_invalid_list(const ListArray& list, int64_t begin, int64_t end) {
  const arrow::Array& values = *list.values();
  for (int64_t i = begin; i < end; ++i) {
    if (list.IsNull(i)) continue;
    const int64_t from = list.value_offset(i);
    if (first_invalid(values, from, from + list.value_length(i))) return i;
  }
  return std::nullopt;
}

// The first position in [begin, end) of `array` whose value holds text that is not UTF-8.
std::optional<int64_t> first_invalid(const arrow::Array& array, int64_t begin, int64_t end) {
  switch (array.type_id()) {
    case arrow::Type::STRING:
      return first_invalid_text(static_cast<const arrow::StringArray&>(array), begin, end);
    case arrow::Type::LARGE_STRING:
      return first_invalid_text(static_cast<const arrow::LargeStringArray&>(array), begin, end);
    case arrow::Type::LIST:
      return first_invalid_list(static_cast<const arrow::ListArray&>(array), begin, end);
    case arrow::Type::LARGE_LIST:
      return first_invalid_list(static_cast<const arrow::LargeListArray&>(array), begin, end);
    default:
      return std::nullopt;
  }
}

bool holds_text(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
      return true;
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
      return holds_text(*type.field(0)->type());
    default:
      return false;
  }
}

}  // namespace

BulkValidationResult<void> check_bulk_text_columns(
    EntityKind kind, std::span<const std::shared_ptr<arrow::RecordBatch>> batches) {
  // Stored text columns are Utf8: more text than its offsets reach is refused before any of it
  // is read, rather than after the load has copied it.
  for (const auto& batch : batches) {
    for (int c = 0; c < batch->num_columns(); ++c) {
      if (batch->column(c)->type_id() != arrow::Type::LARGE_STRING) continue;
      const auto& column = static_cast<const arrow::LargeStringArray&>(*batch->column(c));
      const int64_t bytes = column.length() == 0 ? 0
                                                 : column.value_offset(column.length()) -
                                                       column.value_offset(0);
      if (bytes > kMaxStoredTextColumnBytes) {
        auto e = BulkValidationError::without_location(
            kind, BulkReasonCode::kUnsupportedPropertyType,
            "text column of " + std::to_string(bytes) +
                " bytes is more than a stored column holds (" +
                std::to_string(kMaxStoredTextColumnBytes) + " bytes)");
        e.field = batch->schema()->field(c)->name();
        return std::unexpected(std::move(e));
      }
    }
  }
  arrow::util::InitializeUTF8();
  uint64_t start = 0;
  for (const auto& batch : batches) {
    std::optional<std::pair<int64_t, int>> first;  // row, column
    for (int c = 0; c < batch->num_columns(); ++c) {
      const auto& column = *batch->column(c);
      if (!holds_text(*column.type())) continue;
      const int64_t end = first ? first->first : column.length();
      if (const auto row = first_invalid(column, 0, end)) first.emplace(*row, c);
    }
    if (first) {
      return std::unexpected(BulkValidationError::at_row(
          start + static_cast<uint64_t>(first->first),
          batch->schema()->field(first->second)->name(),
          "text is not valid UTF-8", kind, BulkReasonCode::kSchemaMismatch));
    }
    start += static_cast<uint64_t>(batch->num_rows());
  }
  return {};
}

}  // namespace kw::bulk
