// Cooperative cancellation of engine operations, shared by every layer that checks for it.
#pragma once

#include <atomic>
#include <memory>

#include "contract/error.h"

namespace kw {

// Set once, read without a lock.
class CancellationToken final {
 public:
  void cancel() { flag_->store(true); }
  bool cancelled() const { return flag_->load(); }
  // The flag itself, for the holders that take a bare flag.
  std::shared_ptr<const std::atomic<bool>> shared_flag() const { return flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
};

// The cancellation of the call this thread runs, set by whoever started the call: the Python
// module sets one so that the interrupt key stops it. Cancellation points that were handed no
// token of their own check it, and work handed to another thread carries it there.
class CallCancellationScope final {
 public:
  explicit CallCancellationScope(const CancellationToken* token) : previous_(current_) {
    current_ = token;
  }
  CallCancellationScope(const CallCancellationScope&) = delete;
  CallCancellationScope& operator=(const CallCancellationScope&) = delete;
  ~CallCancellationScope() { current_ = previous_; }

  // The token of this thread's call, or null.
  static const CancellationToken* current() { return current_; }
  static bool requested() { return current_ != nullptr && current_->cancelled(); }
  // The flag of this thread's call; a fresh flag that nothing sets when there is none.
  static std::shared_ptr<const std::atomic<bool>> current_flag() {
    if (current_ != nullptr) return current_->shared_flag();
    return std::make_shared<std::atomic<bool>>(false);
  }

 private:
  static inline thread_local const CancellationToken* current_ = nullptr;
  const CancellationToken* previous_;
};

// What a cancelled call answers where it stopped; a write it began is rolled back.
inline KwError call_cancelled_error() {
  return KwError::api(ApiErrorCode::kCancelled, "operation was cancelled");
}

}  // namespace kw
