// The working memory of one statement: the bytes its operators hold (the input a sort or a join
// build side gathers, a result being collected), counted against the statement's limit.
#pragma once

#include <arrow/type_fwd.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "relational/config.h"
#include "relational/error.h"

namespace kw::relational {

class MemoryBudget final {
 public:
  explicit MemoryBudget(uint64_t limit) : limit_(limit) {}

  uint64_t limit() const { return limit_; }
  uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  // Fails with the resource error naming the limit, taking nothing, when `bytes` more would
  // pass it.
  RelStatus grow(uint64_t bytes);
  void shrink(uint64_t bytes);

 private:
  uint64_t limit_;
  std::atomic<uint64_t> used_{0};
};

// The part of a budget one operator holds; given back when the operator lets go of it.
class MemoryReservation final {
 public:
  MemoryReservation() = default;
  explicit MemoryReservation(std::shared_ptr<MemoryBudget> budget) : budget_(std::move(budget)) {}
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;
  MemoryReservation(MemoryReservation&& other) noexcept;
  MemoryReservation& operator=(MemoryReservation&& other) noexcept;
  ~MemoryReservation() { release(); }

  uint64_t size() const { return size_; }
  // Without a budget nothing is counted.
  RelStatus grow(uint64_t bytes);
  RelStatus grow_for(const arrow::RecordBatch& batch);
  void release();

 private:
  std::shared_ptr<MemoryBudget> budget_;
  uint64_t size_ = 0;
};

// The bytes of the buffers a batch holds (a buffer shared by two columns counts once).
uint64_t batch_memory_size(const arrow::RecordBatch& batch);

// "statement memory limit of <n> bytes exceeded", with the resource-limit code.
KwError memory_limit_error(uint64_t limit);


}  // namespace kw::relational
