/*
 * Keeps a count of active reads and of delivered rows beside a cancel flag, so that a holder can
 * stop new reads and wait for running ones.
 */
#include "exec/demand/demand_cell.h"

#include <limits>

namespace kw::exec {

ReadPermit& ReadPermit::operator=(ReadPermit&& other) noexcept {
  if (this != &other) {
    release();
    cell_ = std::move(other.cell_);
  }
  return *this;
}

ReadPermit::~ReadPermit() { release(); }

void ReadPermit::release() {
  if (cell_ == nullptr) return;
  cell_->release_one();
  cell_.reset();
}

std::optional<ReadPermit> DemandCell::try_acquire() {
  if (cancelled_.load()) return std::nullopt;
  active_permits_.fetch_add(1);
  // The flag is read again once the count is raised. Otherwise a cancel followed by wait_idle
  // could slip in between, see a count of zero and return while this read starts.
  if (cancelled_.load()) {
    release_one();
    return std::nullopt;
  }
  return ReadPermit(shared_from_this());
}

void DemandCell::release_one() {
  if (active_permits_.fetch_sub(1) == 1) {
    // Without the lock the notification could fall between a waiter's test of the count and its
    // sleep, and be lost.
    std::lock_guard lock(waiters_lock_);
    waiters_.notify_all();
  }
}

uint64_t DemandCell::add_delivered(uint64_t rows) {
  const uint64_t before = delivered_rows_.fetch_add(rows);
  if (before > std::numeric_limits<uint64_t>::max() - rows) {
    return std::numeric_limits<uint64_t>::max();
  }
  return before + rows;
}

void DemandCell::wait_idle() {
  std::unique_lock lock(waiters_lock_);
  waiters_.wait(lock, [&] { return active_permits_.load() == 0; });
}

}  // namespace kw::exec
