// A lock of process-wide state that a forked child may need too. A fork copies a lock as it is,
// so a lock another parent thread held at that moment stays held in the child for good: no
// thread of the child will ever release it. Every lock of this kind is taken by the forking
// thread before the fork and released after it, on both sides, so the child finds each one free
// and the state behind it whole.
//
// Only for leaf locks: while one is held, nothing else is locked or waited for (no other lock,
// no interpreter lock, no condition variable), else a fork beside it could wait for good. The
// object must live until the process ends or no fork can happen any more: a static or one never
// freed.
#pragma once

#include <mutex>

namespace kw {

struct ForkSafeEntry;

class ForkSafeMutex final {
 public:
  ForkSafeMutex();
  ~ForkSafeMutex();
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

  void lock() { mutex_.lock(); }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  ForkSafeEntry* entry_;
  std::mutex mutex_;
};

}  // namespace kw
