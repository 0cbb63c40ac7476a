// Admission of one engine's readers and writers: an exclusive lock for writers, taken directly
// or, in "queued_writer" mode, after a FIFO queue of numbered tickets.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "api/engine/engine_options.h"
#include "contract/cancellation.h"
#include "contract/error.h"

namespace kw::api {

class WriteCoordinator;

class ReadSlot final {
 public:
  explicit ReadSlot(std::shared_lock<std::shared_mutex> lock) : lock_(std::move(lock)) {}
  ReadSlot(ReadSlot&&) noexcept = default;
  ReadSlot& operator=(ReadSlot&&) noexcept = default;

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

class WriteSlot final {
 public:
  WriteSlot(std::shared_ptr<WriteCoordinator> coordinator, bool queued);
  WriteSlot(WriteSlot&& other) noexcept;
  WriteSlot& operator=(WriteSlot&&) = delete;
  WriteSlot(const WriteSlot&) = delete;
  // Ends the queue turn, then releases the exclusive side; an unwinding fault poisons it.
  ~WriteSlot();

 private:
  std::shared_ptr<WriteCoordinator> coordinator_;
  bool queued_ = false;
  int exceptions_ = 0;
};

class WriteCoordinator final : public std::enable_shared_from_this<WriteCoordinator> {
 public:
  WriteCoordinator(uint64_t capacity, WriteMode mode) : capacity_(capacity), mode_(mode) {}

  WriteMode mode() const { return mode_; }
  // Waiting writers (the admitted one is not counted).
  size_t queued() const;
  uint64_t next_ticket() const;
  // Bumped as a writer is admitted and again as it leaves, so odd while one holds the slot.
  // This process changes the engine's graph workspace only under a slot: an even count equal to
  // one read before a look at the files says they are still as that look found them.
  uint64_t writes() const { return writes_.load(std::memory_order_acquire); }

 private:
  friend class WriteSlot;
  friend Result<WriteSlot> acquire_write_slot(const std::shared_ptr<WriteCoordinator>&,
                                              const CancellationToken*);
  friend Result<ReadSlot> acquire_read_slot(const std::shared_ptr<WriteCoordinator>&);
  friend void poison_write_coordinator_for_testing(WriteCoordinator&, bool queue, bool access);

  // Hands the turn back after an admitted writer failed to hold `access`.
  Status end_turn_after_failure();

  mutable std::mutex queue_mutex_;
  bool queue_poisoned_ = false;
  std::deque<uint64_t> queue_;
  uint64_t next_ticket_ = 0;
  bool writer_active_ = false;
  uint64_t capacity_;
  std::condition_variable turn_changed_;
  std::shared_mutex access_;
  std::atomic<bool> access_poisoned_{false};
  std::atomic<uint64_t> writes_{0};
  WriteMode mode_;
};

Result<WriteSlot> acquire_write_slot(const std::shared_ptr<WriteCoordinator>& coordinator,
                                     const CancellationToken* token = nullptr);
Result<ReadSlot> acquire_read_slot(const std::shared_ptr<WriteCoordinator>& coordinator);

// Sets the poisoned flags as a holder's fault would.
void poison_write_coordinator_for_testing(WriteCoordinator& coordinator, bool queue, bool access);

}  // namespace kw::api
