// The background worker that re-embeds provider spaces after graph writes: one thread per engine
// at a time, started by a notice, asleep until the earliest debounce deadline, ended when nothing
// is queued. Closing the engine, dropping it or interpreter exit closes the scheduler, cancels the
// running job and joins the thread, so no job outlives the cells it works on.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "api/engine/named_lock.h"
#include "contract/cancellation.h"
#include "storage/refresh/embedding_scheduler.h"
#include "runtime/side_thread.h"

namespace kw::api {

struct KnotWright;

// Wakes a sleeping worker when a notice changes what is due, or when the engine shuts down.
struct RefreshWake {
  std::mutex lock;  // "embedding refresh wake lock"
  std::condition_variable changed;
  uint64_t epoch = 0;
  bool stopping = false;

  void notify();
};

class RefreshWorker final {
 public:
  RefreshWorker(std::shared_ptr<NamedMutex<storage::EmbeddingScheduler>> scheduler,
                std::shared_ptr<std::atomic<bool>> running);
  RefreshWorker(const RefreshWorker&) = delete;
  RefreshWorker& operator=(const RefreshWorker&) = delete;
  ~RefreshWorker();

  // Starts the thread on `context` (an engine sharing every cell) unless the worker has shut
  // down; the caller has won the running flag, which a refused start gives back.
  void start(KnotWright context);
  // Closes the scheduler, cancels the running job and joins the thread. Idempotent.
  void shutdown();

  const std::shared_ptr<RefreshWake>& wake() const { return wake_; }

 private:
  std::shared_ptr<NamedMutex<storage::EmbeddingScheduler>> scheduler_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<RefreshWake> wake_ = std::make_shared<RefreshWake>();
  CancellationToken cancel_;
  std::mutex lock_;  // "embedding refresh worker lock": the thread handle and the shut flag
  runtime::SideThread thread_;
  bool shut_ = false;
  const pid_t owner_ = ::getpid();  // the process whose thread the worker runs
};

// The scheduler's current time: the time since the engine's clock origin, never negative.
storage::SchedulerTime refresh_clock_now(std::chrono::steady_clock::time_point origin);

// Shuts down every worker of the process; the interpreter-exit hook calls it.
void shutdown_all_refresh_workers();

// The thread body, also run directly by tests: takes due lineages until nothing is queued.
void run_embedding_refresh_worker(const KnotWright& context, RefreshWake& wake,
                                  const CancellationToken& cancel);

}  // namespace kw::api
