/*
 * Makes filler columns for bulk input and scans a given text column for a value that differs from
 * the expected one. The null column lies on anonymous read-only mappings owned by its Arrow
 * buffers, while the repeated text comes from the shared relational helper. The scan splits the
 * rows into slices that run in parallel, then picks the earliest hit, so the answer does not
 * depend on thread timing.
 */
#include "bulk/bulk_input_columns.h"

#include <sys/mman.h>

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/type.h>

#include <algorithm>
#include <vector>

#include "relational/parallel.h"
#include "relational/repeated_column.h"

namespace kw::bulk {
namespace {

// Read-only zero bytes mapped on demand; unmapped with the buffer.
class ZeroPagesBuffer final : public arrow::Buffer {
 public:
  static std::shared_ptr<arrow::Buffer> make(int64_t size) {
    // mmap rejects a length of zero. An empty column gets a real but empty buffer, so the caller's
    // null test still means only a failed mapping.
    if (size == 0) return std::make_shared<arrow::Buffer>(nullptr, 0);
    void* pages = mmap(nullptr, static_cast<size_t>(size), PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pages == MAP_FAILED) return nullptr;
    return std::shared_ptr<arrow::Buffer>(
        new ZeroPagesBuffer(static_cast<const uint8_t*>(pages), size));
  }
  ~ZeroPagesBuffer() override { munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(size_)); }

 private:
  ZeroPagesBuffer(const uint8_t* pages, int64_t size) : arrow::Buffer(pages, size) {}
};

constexpr size_t kSlice = size_t{1} << 16;

// Each slice keeps its own first mismatch, and the slots are then read in row order. With 150000
// rows there are 3 slots; mismatches at rows 70000 and 140000 give {-1, 70000, 140000}, and 70000
// is returned.
template <typename ArrayType>
std::optional<int64_t> first_other(const ArrayType& column, std::string_view expected) {
  const auto n = static_cast<size_t>(column.length());
  std::vector<int64_t> firsts((n + kSlice - 1) / kSlice, -1);
  relational::parallel_ranges(n, kSlice, [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const auto row = static_cast<int64_t>(i);
      if (column.IsValid(row) && column.GetView(row) != expected) {
        // Ranges must start at multiples of `kSlice`: each then writes a slot of its own, and no
        // lock is needed. The return ends this range only.
        firsts[from / kSlice] = row;
        return;
      }
    }
  });
  for (const int64_t first : firsts) {
    if (first >= 0) return first;
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<arrow::Array> null_identity_column(int64_t n) {
  // One validity bit per row, rounded up to bytes, where a zero bit means null. For 9 rows that is
  // 2 bytes here and 144 bytes of values.
  auto validity = ZeroPagesBuffer::make((n + 7) / 8);
  auto values = ZeroPagesBuffer::make(n * 16);
  if (!validity || !values) return nullptr;
  return std::make_shared<arrow::FixedSizeBinaryArray>(
      arrow::fixed_size_binary(16), n, std::move(values), std::move(validity), n);
}

std::shared_ptr<arrow::Array> repeated_text_column(std::string_view text, int64_t n) {
  auto column = relational::repeated_utf8(text, n);
  return column.ok() ? *std::move(column) : nullptr;
}

std::optional<int64_t> first_other_text(const arrow::Array& column, std::string_view expected) {
  if (column.type_id() == arrow::Type::LARGE_STRING) {
    return first_other(static_cast<const arrow::LargeStringArray&>(column), expected);
  }
  return first_other(static_cast<const arrow::StringArray&>(column), expected);
}

}  // namespace kw::bulk
