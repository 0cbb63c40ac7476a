// Decoding the record batches of one stored table into its record list: the list is sized once
// for every batch, and the rows of a large batch are decoded in ranges side by side.
#pragma once

#include <arrow/record_batch.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "knowledge/knowledge_error.h"
#include "knowledge/record_room.h"
#include "relational/parallel.h"

namespace kw::knowledge {

// Rows decoded per range; a batch of one range is decoded on the calling thread alone.
inline constexpr int64_t kDecodeRange = int64_t{1} << 14;
inline constexpr size_t kDecodeThreads = 8;

// Every batch into `out`, after what it holds. `columns_of(batch)` checks a batch's columns and
// gives them typed; `decode_row(columns, row, record)` fills one default-made record. Each
// batch's columns are checked before its rows are read, so the failure is the one decoding the
// batches row by row in turn meets first; on a failure `out` holds what it held before.
template <typename Record, typename ColumnsOf, typename DecodeRow>
KnowledgeResult<void> decode_batches(std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                                     std::vector<Record>& out, ColumnsOf columns_of,
                                     DecodeRow decode_row) {
  size_t total = 0;
  for (const auto& batch : batches) total += static_cast<size_t>(batch->num_rows());
  const size_t before = out.size();
  reserve_record_room(out, total);
  out.resize(before + total);
  size_t offset = before;
  for (const auto& batch : batches) {
    auto columns = columns_of(*batch);
    if (!columns) {
      out.resize(before);
      return knowledge_fail(std::move(columns.error()));
    }
    const int64_t rows = batch->num_rows();
    const auto ranges = static_cast<size_t>((rows + kDecodeRange - 1) / kDecodeRange);
    std::vector<std::optional<KnowledgeError>> failed(ranges);
    Record* const first = out.data() + offset;
    const auto decode_range = [&](size_t r) -> relational::RelStatus {
      const int64_t begin = static_cast<int64_t>(r) * kDecodeRange;
      const int64_t end = std::min(rows, begin + kDecodeRange);
      for (int64_t row = begin; row < end; ++row) {
        if (auto st = decode_row(*columns, row, first[row]); !st) {
          failed[r] = std::move(st.error());
          break;
        }
      }
      return {};
    };
    if (ranges < 2) {
      for (size_t r = 0; r < ranges; ++r) (void)decode_range(r);
    } else {
      (void)relational::parallel_for(ranges, kDecodeThreads, decode_range);
    }
    for (auto& error : failed) {
      if (error) {
        out.resize(before);
        return knowledge_fail(std::move(*error));
      }
    }
    offset += static_cast<size_t>(rows);
  }
  return {};
}

}  // namespace kw::knowledge
