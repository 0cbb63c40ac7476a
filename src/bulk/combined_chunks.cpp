#include "bulk/combined_chunks.h"

#include <arrow/array.h>
#include <arrow/array/concatenate.h>
#include <arrow/buffer.h>
#include <arrow/record_batch.h>
#include <arrow/table.h>
#include <arrow/type.h>
#include <arrow/util/thread_pool.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "relational/parallel.h"

namespace kw::bulk {
namespace {

// Copies are shared out in pieces of about this many bytes.
constexpr int64_t kPieceBytes = int64_t{4} << 20;

// The bytes a row takes in a column copied by hand; none for a column Arrow joins (bits,
// offsets, children, or nulls to carry).
std::optional<int64_t> copied_row_bytes(const arrow::ChunkedArray& column) {
  const arrow::DataType& type = *column.type();
  int64_t bytes = 0;
  if (type.id() == arrow::Type::FIXED_SIZE_BINARY) {
    bytes = static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width();
  } else if (arrow::is_primitive(type.id()) && type.id() != arrow::Type::BOOL) {
    bytes = static_cast<const arrow::FixedWidthType&>(type).bit_width() / 8;
  } else {
    return std::nullopt;
  }
  if (bytes <= 0 || column.null_count() != 0) return std::nullopt;
  return bytes;
}

// One task of the join: a piece of a copied column, or a whole column Arrow joins.
struct Task {
  int column;
  const arrow::Array* chunk;  // null: Arrow joins the column
  int64_t from_row;           // rows [from_row, to_row) of the chunk
  int64_t to_row;
  int64_t out_row;  // where the piece's first row lands
};

}  // namespace

arrow::Result<std::shared_ptr<arrow::RecordBatch>> combine_chunks_to_batch(
    const arrow::Table& table) {
  const int n = table.num_columns();
  const int64_t rows = table.num_rows();
  std::vector<std::shared_ptr<arrow::Array>> out(static_cast<size_t>(n));
  std::vector<std::shared_ptr<arrow::Buffer>> room(static_cast<size_t>(n));
  std::vector<int64_t> width(static_cast<size_t>(n), 0);
  std::vector<Task> tasks;
  for (int i = 0; i < n; ++i) {
    const arrow::ChunkedArray& column = *table.column(i);
    if (column.num_chunks() == 1) {
      out[static_cast<size_t>(i)] = column.chunk(0);
      continue;
    }
    const auto bytes = copied_row_bytes(column);
    if (!bytes || column.num_chunks() == 0 || column.length() != rows) {
      tasks.push_back({i, nullptr, 0, 0, 0});
      continue;
    }
    width[static_cast<size_t>(i)] = *bytes;
    // Every byte is written by a piece below, so the room is not cleared first.
    ARROW_ASSIGN_OR_RAISE(room[static_cast<size_t>(i)], arrow::AllocateBuffer(rows * *bytes));
    const int64_t piece_rows = std::max<int64_t>(1, kPieceBytes / *bytes);
    int64_t at = 0;
    for (const auto& chunk : column.chunks()) {
      for (int64_t from = 0; from < chunk->length(); from += piece_rows) {
        const int64_t to = std::min(chunk->length(), from + piece_rows);
        tasks.push_back({i, chunk.get(), from, to, at + from});
      }
      at += chunk->length();
    }
  }
  // Arrow's joins are the longest tasks: they go first, the pieces fill in around them.
  std::stable_partition(tasks.begin(), tasks.end(),
                        [](const Task& t) { return t.chunk == nullptr; });
  std::vector<arrow::Status> joined(static_cast<size_t>(n));
  const auto threads = static_cast<size_t>(std::max(1, arrow::GetCpuThreadPoolCapacity()));
  (void)relational::parallel_for(tasks.size(), threads, [&](size_t k) -> relational::RelStatus {
    const Task& t = tasks[k];
    const auto c = static_cast<size_t>(t.column);
    if (t.chunk == nullptr) {
      const auto& chunks = table.column(t.column)->chunks();
      if (chunks.empty()) {
        auto empty = arrow::MakeEmptyArray(table.column(t.column)->type());
        joined[c] = empty.status();
        if (empty.ok()) out[c] = *std::move(empty);
      } else {
        auto whole = arrow::Concatenate(chunks);
        joined[c] = whole.status();
        if (whole.ok()) out[c] = *std::move(whole);
      }
      return {};
    }
    const arrow::ArrayData& data = *t.chunk->data();
    const int64_t w = width[c];
    std::memcpy(room[c]->mutable_data() + t.out_row * w,
                data.buffers[1]->data() + (data.offset + t.from_row) * w,
                static_cast<size_t>((t.to_row - t.from_row) * w));
    return {};
  });
  for (int i = 0; i < n; ++i) {
    const auto c = static_cast<size_t>(i);
    ARROW_RETURN_NOT_OK(joined[c]);
    if (room[c] != nullptr) {
      out[c] = arrow::MakeArray(arrow::ArrayData::Make(table.column(i)->type(), rows,
                                                       {nullptr, std::move(room[c])}, 0));
    }
  }
  return arrow::RecordBatch::Make(table.schema(), rows, std::move(out));
}

}  // namespace kw::bulk
