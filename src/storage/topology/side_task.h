// Work started on Arrow's CPU pool beside the caller's own, its result taken later. Whoever comes
// first runs it: a pool thread, or the caller when it asks for the result before any thread took
// it. The caller thus never waits for the pool to get round to it, and a caller that is itself a
// task of the pool runs the work in place instead of handing it to the pool.
#pragma once

#include <arrow/util/thread_pool.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kw::storage {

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
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;
  // The work reads what its caller holds, so it never outlives the caller's wait.
  ~SideTask() {
    if (state_) (void)get();
  }

  T& get() {
    state_->run();
    std::unique_lock lock(state_->mutex);
    state_->finished.wait(lock, [&] { return state_->value.has_value(); });
    return *state_->value;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable finished;
    bool taken = false;
    std::function<T()> work;
    std::optional<T> value;

    void run() {
      {
        std::lock_guard lock(mutex);
        if (taken) return;
        taken = true;
      }
      T result = work();
      {
        std::lock_guard lock(mutex);
        value.emplace(std::move(result));
        work = nullptr;
      }
      finished.notify_all();
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace kw::storage
