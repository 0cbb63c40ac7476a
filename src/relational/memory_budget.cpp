#include "relational/memory_budget.h"

#include <arrow/memory_pool.h>
#include <arrow/record_batch.h>
#include <arrow/type_traits.h>
#include <arrow/util/byte_size.h>
#include <malloc.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

namespace kw::relational {

RelStatus MemoryBudget::grow(uint64_t bytes) {
  uint64_t used = used_.load(std::memory_order_relaxed);
  while (true) {
    if (bytes > limit_ || used > limit_ - bytes) {
      return rel_fail(EngineError::external(memory_limit_error(limit_)));
    }
    if (used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed)) return {};
  }
}

void MemoryBudget::shrink(uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

void MemoryBudget::hold(std::shared_ptr<const void> held) {
  const std::lock_guard guard(held_lock_);
  held_.push_back(std::move(held));
}

MemoryReservation::MemoryReservation(MemoryReservation&& other) noexcept
    : budget_(std::move(other.budget_)), size_(other.size_) {
  other.size_ = 0;
}

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

RelStatus MemoryReservation::grow(uint64_t bytes) {
  if (!budget_ || bytes == 0) return {};
  KW_TRY(budget_->grow(bytes));
  size_ += bytes;
  return {};
}

RelStatus MemoryReservation::grow_for(const arrow::RecordBatch& batch) {
  return grow(batch_memory_size(batch));
}

void MemoryReservation::release() {
  if (budget_ && size_ > 0) budget_->shrink(size_);
  size_ = 0;
}

namespace {
thread_local std::shared_ptr<MemoryBudget> t_budget;
}  // namespace

MemoryBudgetScope::MemoryBudgetScope(std::shared_ptr<MemoryBudget> budget)
    : previous_(std::exchange(t_budget, std::move(budget))) {}

MemoryBudgetScope::~MemoryBudgetScope() { t_budget = std::move(previous_); }

std::shared_ptr<MemoryBudget> MemoryBudgetScope::current() { return t_budget; }

namespace {

int64_t bitmap_bytes(const arrow::ArrayData& data, const std::shared_ptr<arrow::Buffer>& buffer) {
  if (buffer == nullptr) return 0;
  return (data.offset + data.length + 7) / 8 - data.offset / 8;
}

template <typename Offset>
int64_t binary_bytes(const arrow::ArrayData& data) {
  int64_t bytes = 0;
  if (data.buffers[1] != nullptr) {
    bytes += static_cast<int64_t>(sizeof(Offset)) * data.length;
    if (data.buffers[2] != nullptr) {
      const auto* offsets = data.GetValues<Offset>(1);
      bytes += static_cast<int64_t>(offsets[data.length] - offsets[0]);
    }
  }
  return bytes;
}

// The bytes a flat array refers to, counted as Arrow's referenced size counts them; none for a
// nested or dictionary array, which Arrow's own walk measures. Small batches pass through
// every operator, and Arrow's walk builds arrays of ranges for each of them.
std::optional<int64_t> flat_referenced_size(const arrow::ArrayData& data) {
  if (!data.child_data.empty() || data.dictionary != nullptr) return std::nullopt;
  const auto& type = *data.type;
  int64_t bytes = data.buffers.empty() ? 0 : bitmap_bytes(data, data.buffers[0]);
  switch (type.id()) {
    case arrow::Type::NA:
      return 0;
    case arrow::Type::BOOL:
      return bytes + bitmap_bytes(data, data.buffers[1]);
    case arrow::Type::STRING:
    case arrow::Type::BINARY:
      return bytes + binary_bytes<int32_t>(data);
    case arrow::Type::LARGE_STRING:
    case arrow::Type::LARGE_BINARY:
      return bytes + binary_bytes<int64_t>(data);
    default:
      break;
  }
  if (!arrow::is_fixed_width(type.id()) || data.buffers.size() != 2) return std::nullopt;
  const int bits = type.bit_width();
  if (bits <= 0 || bits % 8 != 0) return std::nullopt;
  if (data.buffers[1] != nullptr) bytes += bits / 8 * data.length;
  return bytes;
}

}  // namespace

namespace {

// Through each column's ArrayData and its child data, never the batch's or a struct's boxed
// arrays: those are made on first use under the C++ runtime's shared-pointer locks, which a
// child forked beside the making would find held.
int64_t data_memory_size(const arrow::ArrayData& data) {
  if (const auto flat = flat_referenced_size(data)) return *flat;
  const auto referenced = arrow::util::ReferencedBufferSize(data);
  return referenced.ok() ? *referenced : arrow::util::TotalBufferSize(data);
}

}  // namespace

uint64_t batch_memory_size(const arrow::RecordBatch& batch) {
  int64_t bytes = 0;
  for (const auto& column : batch.column_data()) bytes += data_memory_size(*column);
  return static_cast<uint64_t>(bytes);
}

uint64_t array_memory_size(const arrow::Array& array) {
  return static_cast<uint64_t>(data_memory_size(*array.data()));
}

KwError memory_limit_error(uint64_t limit) {
  return KwError::api(ApiErrorCode::kResourceLimit,
                      "statement memory limit of " + std::to_string(limit) + " bytes exceeded");
}

uint64_t default_memory_limit_bytes() {
  // The machine's memory does not change while the process runs; asking costs a system call
  // for every statement.
  static const uint64_t kLimit = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return uint64_t{1} << 30;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) / 4;
  }();
  return kLimit;
}

void release_unused_memory() {
  arrow::default_memory_pool()->ReleaseUnused();
  // A small write frees little, and trimming it would only hand back pages the next statement
  // then has the system map and zero again.
  constexpr size_t kTrimFloor = size_t{64} << 20;
  if (::mallinfo2().fordblks >= kTrimFloor) ::malloc_trim(0);
}

}  // namespace kw::relational
