/*
 * Registers one set of fork handlers that takes the engine's locks before a fork and releases them
 * in parent and child, so that the child does not inherit them held by threads it lacks. Other
 * modules add their hooks through the two registration functions, which fill atomic tables the
 * handlers walk without a lock. The child runs its resets after the release, so a reset can take
 * those locks itself.
 */
#include "runtime/fork_module.h"

#include <pthread.h>

#include <arrow/util/thread_pool.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "runtime/fork_safe_mutex.h"

namespace kw::runtime {
namespace {

struct LockHook {
  std::atomic<void (*)()> take{nullptr};
  std::atomic<void (*)()> release{nullptr};
};

// A phase may have several resets (one per kind of process helper, say).
constexpr size_t kResetsPerPhase = 16;

// Constant initialisation makes both tables ready before any other file's namespace-scope
// initialiser registers into them.
constinit std::array<LockHook, static_cast<size_t>(ForkLock::kCount)> g_locks{};
constinit std::array<std::array<std::atomic<void (*)()>, kResetsPerPhase>,
                     static_cast<size_t>(ChildReset::kCount)>
    g_resets{};

void take_before_fork() {
  take_fork_safe_locks(ForkSafeMutex::Order::kOuter);
  for (LockHook& hook : g_locks) {
    if (auto* take = hook.take.load(std::memory_order_acquire)) take();
  }
  take_fork_safe_locks(ForkSafeMutex::Order::kLeaf);
  take_fork_safe_locks(ForkSafeMutex::Order::kInner);
}

void release_after_fork() {
  release_fork_safe_locks(ForkSafeMutex::Order::kInner);
  release_fork_safe_locks(ForkSafeMutex::Order::kLeaf);
  for (auto hook = g_locks.rbegin(); hook != g_locks.rend(); ++hook) {
    if (auto* release = hook->release.load(std::memory_order_acquire)) release();
  }
  release_fork_safe_locks(ForkSafeMutex::Order::kOuter);
}

void in_child_after_fork() {
  release_after_fork();
  for (auto& phase : g_resets) {
    for (auto& reset : phase) {
      if (auto* run = reset.load(std::memory_order_acquire)) run();
    }
  }
}

// Arrow's pool registers its own fork handler when first made; made here first, its handler is
// registered before ours, whatever order the library's parts are initialised in.
[[maybe_unused]] const int g_registered = [] {
  static_cast<void>(arrow::internal::GetCpuThreadPool());
  return ::pthread_atfork(take_before_fork, release_after_fork, in_child_after_fork);
}();

}  // namespace

bool on_fork_lock(ForkLock lock, void (*take)(), void (*release)()) {
  LockHook& hook = g_locks[static_cast<size_t>(lock)];
  // `release` is stored first, so a fork that sees `take` also sees its `release` and does not
  // leave the lock held.
  hook.release.store(release, std::memory_order_release);
  hook.take.store(take, std::memory_order_release);
  return true;
}

bool on_fork_child(ChildReset phase, void (*reset)()) {
  for (auto& slot : g_resets[static_cast<size_t>(phase)]) {
    // A failed exchange overwrites `empty` with the slot's value, so it is made null again for
    // each slot.
    void (*empty)() = nullptr;
    // The exchange claims a slot atomically, so two registrations cannot share one; a seventeenth
    // in the same phase aborts below.
    if (slot.compare_exchange_strong(empty, reset, std::memory_order_acq_rel)) return true;
  }
  std::fputs("knotwright: too many child resets in one fork phase\n", stderr);
  std::abort();
}

}  // namespace kw::runtime
