// A lock of process-wide state that a forked child may need too. A fork copies a lock as it is,
// so a lock another parent thread held at that moment stays held in the child for good: no
// thread of the child will ever release it. Every lock of this kind is taken by the forking
// thread before the fork and released after it, on both sides, so the child finds each one free
// and the state behind it whole.
//
// A leaf lock (the default): while one is held, nothing else is locked or waited for (no other
// lock but an inner one, no interpreter lock, no condition variable), else a fork beside it could
// wait for good.
// An outer lock may be held while leaf locks are taken, never while another outer one is: a fork
// takes every outer lock before any leaf lock, the order its holders take them in. An inner lock
// is taken by a fork after all the others, so it may be taken while any of them is held; while
// one is held, nothing is waited for but the C library's own work (a thread's start). An
// innermost lock is taken by a fork last of all: it guards one call into the C library alone
// (a read of the loader's list of modules, under a lock of the C library's that a fork neither
// takes nor resets), may be taken while any other is held, and nothing is locked under it.
//
// The object must live until the process ends or no fork can happen any more: a static or one
// never freed. The state holding one is made as the library loads (a namespace-scope reference
// to it), not on first use: a child forked while another thread was making it would wait for
// that making for good.
#pragma once

#include <mutex>

namespace kw {

struct ForkSafeEntry;

class ForkSafeMutex final {
 public:
  enum class Order { kOuter, kLeaf, kInner, kInnermost };

  explicit ForkSafeMutex(Order order = Order::kLeaf);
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
