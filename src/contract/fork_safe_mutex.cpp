#include "contract/fork_safe_mutex.h"

#include <pthread.h>

#include <arrow/util/thread_pool.h>

#include <atomic>
#include <memory>

namespace kw {

struct ForkSafeEntry {
  std::atomic<ForkSafeMutex*> mutex;
  ForkSafeEntry* next;
};

namespace {

// Pushed at the head and never removed (an entry whose lock is gone holds none), so a fork walks
// the lists without a lock of its own.
constinit std::atomic<ForkSafeEntry*> g_outer_entries{nullptr};
constinit std::atomic<ForkSafeEntry*> g_leaf_entries{nullptr};
constinit std::atomic<ForkSafeEntry*> g_inner_entries{nullptr};
constinit std::atomic<ForkSafeEntry*> g_innermost_entries{nullptr};
// The heads the fork's first step walked from: a lock made on another thread meanwhile was not
// taken, so the later steps do not release it.
ForkSafeEntry* g_outer_taken = nullptr;
ForkSafeEntry* g_leaf_taken = nullptr;
ForkSafeEntry* g_inner_taken = nullptr;
ForkSafeEntry* g_innermost_taken = nullptr;

ForkSafeEntry* take_all(const std::atomic<ForkSafeEntry*>& entries) {
  ForkSafeEntry* const head = entries.load(std::memory_order_acquire);
  for (ForkSafeEntry* e = head; e != nullptr; e = e->next) {
    if (ForkSafeMutex* m = e->mutex.load(std::memory_order_acquire)) m->lock();
  }
  return head;
}

void release_all(ForkSafeEntry*& taken) {
  for (ForkSafeEntry* e = taken; e != nullptr; e = e->next) {
    if (ForkSafeMutex* m = e->mutex.load(std::memory_order_acquire)) m->unlock();
  }
  taken = nullptr;
}

void take_all_before_fork() {
  g_outer_taken = take_all(g_outer_entries);
  g_leaf_taken = take_all(g_leaf_entries);
  g_inner_taken = take_all(g_inner_entries);
  g_innermost_taken = take_all(g_innermost_entries);
}

void release_all_after_fork() {
  release_all(g_innermost_taken);
  release_all(g_inner_taken);
  release_all(g_leaf_taken);
  release_all(g_outer_taken);
}

// Registered as the library loads: a registration on first use could run beside a fork.
// Arrow's pools are registered first, so that a fork takes our locks before theirs: a thread
// asks a pool for a worker while it holds our thread-start lock, and a fork holding the pool's
// lock already would wait for ours for good. Which goes first otherwise hangs on the order the
// library's parts are initialised in.
[[maybe_unused]] const int g_fork_safe_registered = [] {
  static_cast<void>(arrow::internal::GetCpuThreadPool());
  return ::pthread_atfork(take_all_before_fork, release_all_after_fork, release_all_after_fork);
}();

}  // namespace

// The entry outlives the lock: a fork may be walking past it as the lock goes.
ForkSafeMutex::ForkSafeMutex(Order order)
    : entry_(std::make_unique<ForkSafeEntry>(this, nullptr).release()) {
  std::atomic<ForkSafeEntry*>& entries = order == Order::kOuter       ? g_outer_entries
                                         : order == Order::kInner     ? g_inner_entries
                                         : order == Order::kInnermost ? g_innermost_entries
                                                                      : g_leaf_entries;
  ForkSafeEntry* head = entries.load(std::memory_order_relaxed);
  do {
    entry_->next = head;
  } while (!entries.compare_exchange_weak(head, entry_, std::memory_order_release,
                                          std::memory_order_relaxed));
}

ForkSafeMutex::~ForkSafeMutex() { entry_->mutex.store(nullptr, std::memory_order_release); }

}  // namespace kw
