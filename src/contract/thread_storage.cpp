#include "contract/thread_storage.h"

#include <arrow/io/interfaces.h>
#include <arrow/util/thread_pool.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace kw {

namespace {

thread_local volatile int t_warmed = 0;

}  // namespace

// Each task is held until every task has started, so the tasks land on distinct threads.
void warm_executor_threads(arrow::internal::Executor* pool) {
  const int threads = pool->GetCapacity();
  if (threads <= 0) return;
  struct Gate {
    std::mutex mutex;
    std::condition_variable all_started;
    int started = 0;
    int finished = 0;
  };
  auto gate = std::make_shared<Gate>();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  int spawned = 0;
  for (int i = 0; i < threads; ++i) {
    const auto status = pool->Spawn([gate, threads, deadline] {
      warm_thread_storage();
      std::unique_lock lock(gate->mutex);
      ++gate->started;
      gate->all_started.notify_all();
      gate->all_started.wait_until(lock, deadline, [&] { return gate->started >= threads; });
      ++gate->finished;
      gate->all_started.notify_all();
    });
    if (!status.ok()) break;
    ++spawned;
  }
  std::unique_lock lock(gate->mutex);
  gate->all_started.wait_until(lock, deadline + std::chrono::milliseconds(50),
                               [&] { return gate->finished >= spawned; });
}

void warm_thread_storage() {
  t_warmed = 1;
  static_cast<void>(std::uncaught_exceptions());
}

void warm_pool_thread_storage() {
  static std::once_flag once;
  std::call_once(once, [] {
    warm_executor_threads(arrow::internal::GetCpuThreadPool());
    warm_executor_threads(arrow::io::default_io_context().executor());
  });
}

}  // namespace kw
