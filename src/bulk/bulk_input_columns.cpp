#include "bulk/bulk_input_columns.h"

#include <sys/mman.h>

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/type.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "relational/parallel.h"

namespace kw::bulk {
namespace {

// Read-only zero bytes mapped on demand; unmapped with the buffer.
class ZeroPagesBuffer final : public arrow::Buffer {
 public:
  static std::shared_ptr<arrow::Buffer> make(int64_t size) {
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

template <typename ArrayType>
std::optional<int64_t> first_other(const ArrayType& column, std::string_view expected) {
  const auto n = static_cast<size_t>(column.length());
  std::vector<int64_t> firsts((n + kSlice - 1) / kSlice, -1);
  relational::parallel_ranges(n, kSlice, [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const auto row = static_cast<int64_t>(i);
      if (column.IsValid(row) && column.GetView(row) != expected) {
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
  auto validity = ZeroPagesBuffer::make((n + 7) / 8);
  auto values = ZeroPagesBuffer::make(n * 16);
  if (!validity || !values) return nullptr;
  return std::make_shared<arrow::FixedSizeBinaryArray>(
      arrow::fixed_size_binary(16), n, std::move(values), std::move(validity), n);
}

std::shared_ptr<arrow::Array> repeated_text_column(std::string_view text, int64_t n) {
  const auto rows = static_cast<size_t>(n);
  if (!text.empty() && rows > static_cast<size_t>(INT32_MAX) / text.size()) return nullptr;
  auto offsets = arrow::AllocateBuffer((n + 1) * 4);
  auto data = arrow::AllocateBuffer(static_cast<int64_t>(text.size() * rows));
  if (!offsets.ok() || !data.ok()) return nullptr;
  auto* offset = reinterpret_cast<int32_t*>((*offsets)->mutable_data());
  uint8_t* bytes = (*data)->mutable_data();
  offset[rows] = static_cast<int32_t>(text.size() * rows);
  relational::parallel_ranges(rows, kSlice, [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      offset[i] = static_cast<int32_t>(i * text.size());
      if (!text.empty()) std::memcpy(bytes + i * text.size(), text.data(), text.size());
    }
  });
  return std::make_shared<arrow::StringArray>(
      n, std::shared_ptr<arrow::Buffer>(*std::move(offsets)),
      std::shared_ptr<arrow::Buffer>(*std::move(data)));
}

std::optional<int64_t> first_other_text(const arrow::Array& column, std::string_view expected) {
  if (column.type_id() == arrow::Type::LARGE_STRING) {
    return first_other(static_cast<const arrow::LargeStringArray&>(column), expected);
  }
  return first_other(static_cast<const arrow::StringArray&>(column), expected);
}

}  // namespace kw::bulk
