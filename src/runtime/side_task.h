// Work started on Arrow's CPU pool beside the caller's own, its result taken later. Whoever comes
// first runs it: a pool thread, or the caller when it asks for the result before any thread took
// it. The caller thus never waits for the pool to get round to it, and a caller that is itself a
// task of the pool runs the work in place instead of handing it to the pool.
#pragma once

#include <arrow/util/thread_pool.h>

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "contract/cancellation.h"
#include "runtime/memory_cap.h"
#include "runtime/side_thread.h"

namespace kw::runtime {

template <typename T>
class SideTask final {
 public:
  explicit SideTask(std::function<T()> work) : state_(std::make_shared<State>()) {
    state_->work = std::move(work);
    auto* pool = arrow::internal::GetCpuThreadPool();
    if (pool->OwnsThisThread()) return;
    // A task the pool refuses is run by `get`.
    (void)pool->Spawn([state = state_] { state->run(); });
  }
  // The same on a thread of its own, for work that mostly waits for other work: on the pool it
  // would hold one of the pool's threads meanwhile. Without a thread to spare, `get` runs it.
  struct OwnThread {
    explicit OwnThread() = default;
  };
  SideTask(OwnThread, std::function<T()> work) : state_(std::make_shared<State>()) {
    state_->work = std::move(work);
    // Under a memory cap `get` runs it (see `memory_capped`).
    if (memory_capped()) return;
    try {
      thread_ = SideThread([state = state_] { state->run(); });
    } catch (const std::system_error&) {
    }
  }
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;
  // The work reads what its caller holds, so it never outlives the caller's wait; a failure
  // the caller never asked for stays here, as a destructor may run while another unwinds.
  ~SideTask() {
    if (state_) wait();
  }

  // What the work threw, wherever it ran, is thrown again here.
  T& get() {
    wait();
    if (state_->thrown) std::rethrow_exception(state_->thrown);
    return *state_->value;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable finished;
    bool taken = false;
    bool done = false;
    std::function<T()> work;
    std::optional<T> value;
    std::exception_ptr thrown;
    // The caller's call, which the work belongs to wherever it runs; the caller's wait keeps it.
    const CancellationToken* cancellation = CallCancellationScope::current();

    void run() {
      {
        std::lock_guard lock(mutex);
        if (taken) return;
        taken = true;
      }
      const CallCancellationScope scope(cancellation);
      std::optional<T> result;
      std::exception_ptr failure;
      try {
        result.emplace(work());
      } catch (...) {
        failure = std::current_exception();
      }
      {
        std::lock_guard lock(mutex);
        value = std::move(result);
        thrown = failure;
        work = nullptr;
        done = true;
      }
      finished.notify_all();
    }
  };

  void wait() {
    state_->run();
    std::unique_lock lock(state_->mutex);
    state_->finished.wait(lock, [&] { return state_->done; });
  }
  std::shared_ptr<State> state_;
  SideThread thread_;  // joined once the destructor has waited for the work
};

}  // namespace kw::runtime
