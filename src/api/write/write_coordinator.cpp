/*
 * Hands out exclusive write slots and shared read slots over one lock. In queued mode a writer
 * first takes a ticket and waits for its turn at the front of the queue, then takes the lock; in
 * the other modes it goes straight to the lock. The queue mutex guards the tickets and the
 * active-writer flag, and is released before the lock is waited for. Destroying a slot ends the
 * turn and unlocks.
 */
#include "api/write/write_coordinator.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>

namespace kw::api {

namespace {

KwError queue_poisoned() { return KwError::validation("write queue lock poisoned"); }
KwError access_poisoned() { return KwError::validation("write coordinator lock poisoned"); }
KwError cancelled() {
  return KwError::api(ApiErrorCode::kCancelled, "queued write was cancelled before execution");
}

}  // namespace

size_t WriteCoordinator::queued() const {
  std::lock_guard lock(queue_mutex_);
  return queue_.size();
}

uint64_t WriteCoordinator::next_ticket() const {
  std::lock_guard lock(queue_mutex_);
  return next_ticket_;
}

// For a writer that won its turn but gets no slot: no destructor will clear the flag, and queued
// writers and readers would wait on.
Status WriteCoordinator::end_turn_after_failure() {
  std::lock_guard lock(queue_mutex_);
  if (queue_poisoned_) return fail(queue_poisoned());
  writer_active_ = false;
  turn_changed_.notify_all();
  return ok();
}

WriteSlot::WriteSlot(std::shared_ptr<WriteCoordinator> coordinator, bool queued)
    : coordinator_(std::move(coordinator)),
      queued_(queued),
      exceptions_(std::uncaught_exceptions()) {
  // Stepped here and again on release, so the count differs by one while a write is held.
  coordinator_->writes_.fetch_add(1, std::memory_order_acq_rel);
}

WriteSlot::WriteSlot(WriteSlot&& other) noexcept
    : coordinator_(std::move(other.coordinator_)),
      queued_(other.queued_),
      exceptions_(other.exceptions_) {}

WriteSlot::~WriteSlot() {
  // A moved-from slot has an empty pointer and must neither unlock nor count.
  if (!coordinator_) return;
  if (queued_) {
    std::lock_guard lock(coordinator_->queue_mutex_);
    if (!coordinator_->queue_poisoned_) {
      coordinator_->writer_active_ = false;
      coordinator_->turn_changed_.notify_all();
    }
  }
  // Compared with the count at construction, so only an exception begun during the write poisons:
  // a slot made and released during one unwinding sees 1 > 1, which is false.
  if (std::uncaught_exceptions() > exceptions_) coordinator_->access_poisoned_.store(true);
  coordinator_->writes_.fetch_add(1, std::memory_order_acq_rel);
  coordinator_->access_.unlock();
}

Result<WriteSlot> acquire_write_slot(const std::shared_ptr<WriteCoordinator>& c,
                                     const CancellationToken* token) {
  if (c->mode_ != WriteMode::kQueuedWriter) {
    c->access_.lock();
    if (c->access_poisoned_.load()) {
      c->access_.unlock();
      return fail(access_poisoned());
    }
    return WriteSlot(c, false);
  }
  if (token != nullptr && token->cancelled()) return fail(cancelled());
  {
    std::unique_lock lock(c->queue_mutex_);
    if (c->queue_poisoned_) return fail(queue_poisoned());
    // The running writer has left the queue and does not count: with capacity 2, one may run while
    // two wait.
    if (c->queue_.size() >= c->capacity_) {
      return fail(KwError::api(ApiErrorCode::kResourceLimit, "write queue capacity exceeded"));
    }
    if (c->next_ticket_ == std::numeric_limits<uint64_t>::max()) {
      return fail(KwError::api(ApiErrorCode::kResourceLimit, "write queue ticket space exhausted"));
    }
    const uint64_t ticket = c->next_ticket_++;
    c->queue_.push_back(ticket);
    for (;;) {
      if (token != nullptr && token->cancelled()) {
        std::erase(c->queue_, ticket);
        // The next ticket may now be in front, or the queue empty for readers.
        c->turn_changed_.notify_all();
        return fail(cancelled());
      }
      if (!c->writer_active_ && !c->queue_.empty() && c->queue_.front() == ticket) break;
      // The timeout has the token looked at again about every 50 ms, even when nothing notifies.
      c->turn_changed_.wait_for(lock, std::chrono::milliseconds(50));
      if (c->queue_poisoned_) return fail(queue_poisoned());
    }
    c->queue_.pop_front();
    c->writer_active_ = true;
  }
  // Readers admitted earlier may still hold the lock shared, hence the second look at the token
  // below.
  c->access_.lock();
  if (c->access_poisoned_.load()) {
    c->access_.unlock();
    KW_TRY(c->end_turn_after_failure());
    return fail(access_poisoned());
  }
  if (token != nullptr && token->cancelled()) {
    c->access_.unlock();
    KW_TRY(c->end_turn_after_failure());
    return fail(cancelled());
  }
  return WriteSlot(c, true);
}

Result<ReadSlot> acquire_read_slot(const std::shared_ptr<WriteCoordinator>& c) {
  if (c->mode_ == WriteMode::kQueuedWriter) {
    std::unique_lock lock(c->queue_mutex_);
    if (c->queue_poisoned_) return fail(queue_poisoned());
    // Readers give way to queued writers as well as the active one.
    while (c->writer_active_ || !c->queue_.empty()) {
      c->turn_changed_.wait(lock);
      if (c->queue_poisoned_) return fail(queue_poisoned());
    }
  }
  std::shared_lock lock(c->access_);
  if (c->access_poisoned_.load()) return fail(access_poisoned());
  return ReadSlot(std::move(lock));
}

void poison_write_coordinator_for_testing(WriteCoordinator& c, bool queue, bool access) {
  if (queue) {
    std::lock_guard lock(c.queue_mutex_);
    c.queue_poisoned_ = true;
  }
  if (access) c.access_poisoned_.store(true);
}

}  // namespace kw::api
