#include "runtime/fork_safe_mutex.h"

#include <execinfo.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace kw::runtime {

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
// The heads the fork's first step walked from: a lock made on another thread meanwhile was not
// taken, so the later steps do not release it.
ForkSafeEntry* g_outer_taken = nullptr;
ForkSafeEntry* g_leaf_taken = nullptr;
ForkSafeEntry* g_inner_taken = nullptr;

std::atomic<ForkSafeEntry*>& entries_of(ForkSafeMutex::Order order) {
  return order == ForkSafeMutex::Order::kOuter   ? g_outer_entries
         : order == ForkSafeMutex::Order::kInner ? g_inner_entries
                                                 : g_leaf_entries;
}

ForkSafeEntry*& taken_of(ForkSafeMutex::Order order) {
  return order == ForkSafeMutex::Order::kOuter   ? g_outer_taken
         : order == ForkSafeMutex::Order::kInner ? g_inner_taken
                                                 : g_leaf_taken;
}

const bool g_checked = std::getenv("KNOTWRIGHT_CHECK_FORK_LOCKS") != nullptr;
constinit std::atomic<bool> g_in_use{false};
constinit thread_local int t_leaves_held = 0;

// The frames go with the message: they name the lock's maker or the nesting holder.
[[noreturn]] void misuse(const char* what) {
  std::fprintf(stderr, "knotwright: %s\n", what);
  void* frames[32];
  ::backtrace_symbols_fd(frames, ::backtrace(frames, 32), 2);
  std::abort();
}

}  // namespace

// The entry outlives the lock: a fork may be walking past it as the lock goes.
ForkSafeMutex::ForkSafeMutex(Order order)
    : entry_(std::make_unique<ForkSafeEntry>(this, nullptr).release()), order_(order) {
  if (g_checked && g_in_use.load(std::memory_order_relaxed)) {
    misuse("a fork-safe lock was made after the library was in use");
  }
  std::atomic<ForkSafeEntry*>& entries = entries_of(order);
  ForkSafeEntry* head = entries.load(std::memory_order_relaxed);
  do {
    entry_->next = head;
  } while (!entries.compare_exchange_weak(head, entry_, std::memory_order_release,
                                          std::memory_order_relaxed));
}

ForkSafeMutex::~ForkSafeMutex() { entry_->mutex.store(nullptr, std::memory_order_release); }

void ForkSafeMutex::note_leaf_taken() {
  if (g_checked && t_leaves_held > 0) misuse("two fork-safe leaf locks were held at once");
  ++t_leaves_held;
}

void ForkSafeMutex::note_leaf_released() { --t_leaves_held; }

void take_fork_safe_locks(ForkSafeMutex::Order order) {
  ForkSafeEntry* const head = entries_of(order).load(std::memory_order_acquire);
  for (ForkSafeEntry* e = head; e != nullptr; e = e->next) {
    if (ForkSafeMutex* m = e->mutex.load(std::memory_order_acquire)) m->mutex_.lock();
  }
  taken_of(order) = head;
}

void release_fork_safe_locks(ForkSafeMutex::Order order) {
  ForkSafeEntry*& taken = taken_of(order);
  for (ForkSafeEntry* e = taken; e != nullptr; e = e->next) {
    if (ForkSafeMutex* m = e->mutex.load(std::memory_order_acquire)) m->mutex_.unlock();
  }
  taken = nullptr;
}

void note_library_in_use() { g_in_use.store(true, std::memory_order_relaxed); }

}  // namespace kw::runtime
