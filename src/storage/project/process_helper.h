// The one instance of a helper (a thread pool, a remover) a process keeps once it first needs
// it. Instances are never freed: a thread still working while the process exits may hold one,
// and a forked child only forgets its parent's, whose threads it does not have and whose lock
// or condition variables a parent thread may have held or waited on at the fork (waking a
// condition variable whose waiters were left behind by a fork can block for good). The child
// makes its own when it needs one.
#pragma once

#include <pthread.h>

#include <atomic>
#include <memory>

#include "runtime/fork_module.h"

namespace kw::storage {

template <typename T>
class ProcessHelper final {
 public:
  // Constructed once per helper at namespace scope, so that the fork handler is registered as
  // the library loads: registered on first use, a child forked while another thread registered
  // it would wait for that registration forever. The process's exit shuts the helper down.
  ProcessHelper() {
    fork_handled_.store(
        runtime::on_fork_child(runtime::ChildReset::kProcessHelpers, forget_in_child),
        std::memory_order_release);
  }
  ~ProcessHelper() {
    exiting_.store(true, std::memory_order_release);
    if (T* helper = slot_.exchange(nullptr, std::memory_order_acq_rel)) helper->shut_down();
  }
  ProcessHelper(const ProcessHelper&) = delete;
  ProcessHelper& operator=(const ProcessHelper&) = delete;

  // None once the process exits, without a fork handler, or when memory is short. The instance
  // kept is started (`start()`, where it has one) by the caller that made it.
  static T* get() {
    if (T* helper = slot_.load(std::memory_order_acquire)) return helper;
    if (exiting_.load(std::memory_order_acquire)) return nullptr;
    if (!fork_handled_.load(std::memory_order_acquire)) return nullptr;
    std::unique_ptr<T> fresh;
    try {
      fresh = std::make_unique<T>();
    } catch (...) {
      return nullptr;
    }
    T* expected = nullptr;
    if (!slot_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
      return expected;
    }
    T* helper = fresh.release();
    if constexpr (requires { helper->start(); }) helper->start();
    return helper;
  }

  // The instance made so far, if any; makes none.
  static T* existing() { return slot_.load(std::memory_order_acquire); }

 private:
  static void forget_in_child() { slot_.store(nullptr, std::memory_order_relaxed); }

  static inline std::atomic<T*> slot_{nullptr};
  static inline std::atomic<bool> exiting_{false};
  static inline std::atomic<bool> fork_handled_{false};
};

}  // namespace kw::storage
