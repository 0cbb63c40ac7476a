// The working memory of one statement: the bytes its operators hold (the input a sort or a join
// build side gathers, a result being collected), counted against the statement's limit.
#pragma once

#include <arrow/type_fwd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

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
  // Keeps `held` until the statement's run lets go of its budget: what a call of the statement
  // read once for all the batches and pool tasks of the run, and no longer than that run.
  void hold(std::shared_ptr<const void> held);

 private:
  uint64_t limit_;
  std::atomic<uint64_t> used_{0};
  std::mutex held_lock_;
  std::vector<std::shared_ptr<const void>> held_;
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
  const std::shared_ptr<MemoryBudget>& budget() const { return budget_; }
  // Without a budget nothing is counted.
  RelStatus grow(uint64_t bytes);
  RelStatus grow_for(const arrow::RecordBatch& batch);
  void release();

 private:
  std::shared_ptr<MemoryBudget> budget_;
  uint64_t size_ = 0;
};

// The budget of the statement whose operators this thread pulls, for work below them that has
// no task context of its own (an adjacency the statement builds): set while a stream is drained.
class MemoryBudgetScope final {
 public:
  explicit MemoryBudgetScope(std::shared_ptr<MemoryBudget> budget);
  ~MemoryBudgetScope();
  MemoryBudgetScope(const MemoryBudgetScope&) = delete;
  MemoryBudgetScope& operator=(const MemoryBudgetScope&) = delete;

  // Null outside any scope.
  static std::shared_ptr<MemoryBudget> current();

 private:
  std::shared_ptr<MemoryBudget> previous_;
};

// The bytes of the buffers a batch or an array refers to: a slice counts its own rows, not the
// whole of the buffers it shares with the batch it was cut from.
uint64_t batch_memory_size(const arrow::RecordBatch& batch);
uint64_t array_memory_size(const arrow::Array& array);

// "statement memory limit of <n> bytes exceeded", with the resource-limit code.
KwError memory_limit_error(uint64_t limit);

// Hands the memory the allocators keep for reuse back to the system; the C heap only once it
// holds 64 MiB free. A bulk load or an adjacency build frees gigabytes at its end; kept, that
// memory sits under whatever the caller does next instead of being reused by it, and the
// process's peak is the sum of both.
void release_unused_memory();

}  // namespace kw::relational
