#include "contract/fork_safe_mutex.h"

#include <pthread.h>

#include <atomic>
#include <memory>

namespace kw {

struct ForkSafeEntry {
  std::atomic<ForkSafeMutex*> mutex;
  ForkSafeEntry* next;
};

namespace {

// Pushed at the head and never removed (an entry whose lock is gone holds none), so a fork walks
// the list without a lock of its own.
constinit std::atomic<ForkSafeEntry*> g_fork_safe_entries{nullptr};
// The head the fork's first step walked from: a lock made on another thread meanwhile was not
// taken, so the later steps do not release it.
ForkSafeEntry* g_fork_safe_taken = nullptr;

void take_all_before_fork() {
  g_fork_safe_taken = g_fork_safe_entries.load(std::memory_order_acquire);
  for (ForkSafeEntry* e = g_fork_safe_taken; e != nullptr; e = e->next) {
    if (ForkSafeMutex* m = e->mutex.load(std::memory_order_acquire)) m->lock();
  }
}

void release_all_after_fork() {
  for (ForkSafeEntry* e = g_fork_safe_taken; e != nullptr; e = e->next) {
    if (ForkSafeMutex* m = e->mutex.load(std::memory_order_acquire)) m->unlock();
  }
  g_fork_safe_taken = nullptr;
}

// Registered as the library loads: a registration on first use could run beside a fork.
[[maybe_unused]] const int g_fork_safe_registered =
    ::pthread_atfork(take_all_before_fork, release_all_after_fork, release_all_after_fork);

}  // namespace

// The entry outlives the lock: a fork may be walking past it as the lock goes.
ForkSafeMutex::ForkSafeMutex() : entry_(std::make_unique<ForkSafeEntry>(this, nullptr).release()) {
  ForkSafeEntry* head = g_fork_safe_entries.load(std::memory_order_relaxed);
  do {
    entry_->next = head;
  } while (!g_fork_safe_entries.compare_exchange_weak(head, entry_, std::memory_order_release,
                                                      std::memory_order_relaxed));
}

ForkSafeMutex::~ForkSafeMutex() { entry_->mutex.store(nullptr, std::memory_order_release); }

}  // namespace kw
