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
// one is held, nothing is waited for but the C library's own work (a thread's start).
//
// The object must live until the process ends or no fork can happen any more: a static or one
// never freed. The state holding one is made as the library loads (a namespace-scope reference
// to it), not on first use: a child forked while another thread was making it would wait for
// that making for good. runtime/fork_module.h holds the order a fork takes them in.
//
// With KNOTWRIGHT_CHECK_FORK_LOCKS set (the test runs set it), the process aborts when a lock is
// made once the library is in use (a lock made on first use) or a leaf lock is taken while the
// same thread holds another.
#pragma once

#include <mutex>

namespace kw::runtime {

struct ForkSafeEntry;

class ForkSafeMutex final {
 public:
  enum class Order { kOuter, kLeaf, kInner };

  explicit ForkSafeMutex(Order order = Order::kLeaf);
  ~ForkSafeMutex();
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

  void lock() {
    if (order_ == Order::kLeaf) note_leaf_taken();
    mutex_.lock();
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    if (order_ == Order::kLeaf) note_leaf_taken();
    return true;
  }
  void unlock() {
    mutex_.unlock();
    if (order_ == Order::kLeaf) note_leaf_released();
  }

 private:
  friend void take_fork_safe_locks(Order order);
  friend void release_fork_safe_locks(Order order);
  static void note_leaf_taken();
  static void note_leaf_released();

  ForkSafeEntry* entry_;
  const Order order_;
  std::mutex mutex_;
};

// The fork module's steps: every lock of `order` taken before a fork, and released after it on
// both sides.
void take_fork_safe_locks(ForkSafeMutex::Order order);
void release_fork_safe_locks(ForkSafeMutex::Order order);

// The library is in use from here on (its first engine opens): a fork-safe lock made later is
// one made on first use.
void note_library_in_use();

}  // namespace kw::runtime
