#include "api/embeddings/refresh_worker.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>

#include "api/embeddings/embedding_spaces.h"
#include "api/embeddings/refresh_binding.h"
#include "api/engine/engine.h"
#include "runtime/side_thread.h"
#include "runtime/fork_module.h"

namespace kw::api {

namespace {

using storage::EmbeddingLease;
using storage::LeaseOutcome;
using storage::SchedulerTime;

// A notice whose lineage cannot start yet (a bound refused the take) waits this long before the
// worker looks again, so that a failing take never spins.
constexpr std::chrono::milliseconds kRetryPause{10};
// Deadlines further out than this are looked at again after it.
constexpr std::chrono::hours kLongestSleep{1};

struct WorkerRegistry {
  std::mutex lock;  // "embedding refresh worker registry lock"
  std::set<RefreshWorker*> live;
};

std::atomic<WorkerRegistry*> g_registry{nullptr};

// A forked child starts a registry of its own: a parent thread may have held the parent's at the
// fork, and the parent's workers have no thread in the child. Registered as the library loads,
// so that no fork runs beside the registration.
[[maybe_unused]] const bool g_registry_forgotten =
    runtime::on_fork_child(runtime::ChildReset::kRefreshWorkers,
                           [] { g_registry.store(nullptr, std::memory_order_relaxed); });

// Never destroyed: a worker may still shut down during exit-time destruction.
WorkerRegistry& registry() {
  WorkerRegistry* kept = g_registry.load(std::memory_order_acquire);
  if (kept != nullptr) return *kept;
  auto fresh = std::make_unique<WorkerRegistry>();
  if (g_registry.compare_exchange_strong(kept, fresh.get(), std::memory_order_acq_rel)) {
    return *fresh.release();
  }
  return *kept;
}

bool is_cancellation(const KwError& error) {
  if (error.is_api(ApiErrorCode::kCancelled)) return true;
  if (error.kind() == KwError::Kind::kProvider) return error.message() == "cancelled";
  return error.kind() == KwError::Kind::kExecution &&
         error.message() == storage::SearchStorageError::cancelled().to_string();
}

LeaseOutcome run_job(const KnotWright& context, const EmbeddingLease& lease,
                     const CancellationToken& cancel) {
  const auto binding = refresh_binding_of(context, lease.lineage_key);
  if (!binding) return LeaseOutcome::kFailed;
  // The user moved or removed the alias since the notice: the change cancelled the refresh,
  // which sends and records nothing. The binding stays for the alias's return.
  auto space = resolve_embedding_space(context, binding->refresh_space_name());
  if (!space || space->compatibility_id != lease.lineage_key) return LeaseOutcome::kCancelled;
  Status refreshed = fail(call_cancelled_error());
  try {
    refreshed = binding->refresh_space(context);
  } catch (...) {
    // The thread has no caller to hand a fault to; the job ends as failed.
    return cancel.cancelled() ? LeaseOutcome::kCancelled : LeaseOutcome::kFailed;
  }
  if (refreshed) return LeaseOutcome::kSucceeded;
  if (cancel.cancelled() || is_cancellation(refreshed.error())) return LeaseOutcome::kCancelled;
  return LeaseOutcome::kFailed;
}

// Takes and runs due lineages one at a time while any is due; whether a take was refused.
bool run_due_jobs(const KnotWright& context, const CancellationToken& cancel) {
  for (;;) {
    std::optional<EmbeddingLease> lease;
    {
      auto [guard, poisoned] = context.embedding_refresh->lock_mutex();
      if (poisoned) return true;
      auto taken = storage::take_due_lineage(*guard, refresh_clock_now(context.opened_at));
      if (!taken) return true;
      lease = std::move(*taken);
    }
    if (!lease) return false;
    const LeaseOutcome outcome = run_job(context, *lease, cancel);
    auto [guard, poisoned] = context.embedding_refresh->lock_mutex();
    if (!poisoned) static_cast<void>(storage::complete_scheduler_lease(*guard, *lease, outcome));
  }
}

// The earliest deadline of queued work, or none when nothing is queued (follow-ups included).
std::optional<SchedulerTime> next_deadline(const KnotWright& context, bool& queued) {
  queued = false;
  auto [guard, poisoned] = context.embedding_refresh->lock_mutex();
  if (poisoned || guard->closed) return std::nullopt;
  auto snapshot = storage::inspect_embedding_scheduler(*guard);
  if (!snapshot || snapshot->queued.empty()) return std::nullopt;
  queued = true;
  return storage::earliest_refresh_deadline(*guard);
}

std::chrono::steady_clock::time_point wake_time(std::chrono::steady_clock::time_point origin,
                                                std::optional<SchedulerTime> deadline,
                                                bool refused) {
  const auto now = std::chrono::steady_clock::now();
  auto latest = now + kLongestSleep;
  if (!deadline) return now + kRetryPause;
  const auto seconds = std::chrono::seconds(std::min<uint64_t>(
      deadline->seconds, std::chrono::duration_cast<std::chrono::seconds>(kLongestSleep).count() +
                             std::chrono::duration_cast<std::chrono::seconds>(now - origin)
                                 .count()));
  auto at = origin + seconds + std::chrono::nanoseconds(deadline->nanos);
  if (refused) at = std::max(at, now + kRetryPause);
  return std::min(at, latest);
}

}  // namespace

void RefreshWake::notify() {
  {
    const std::lock_guard guard(lock);
    ++epoch;
  }
  changed.notify_all();
}

SchedulerTime refresh_clock_now(std::chrono::steady_clock::time_point origin) {
  const auto elapsed = std::chrono::steady_clock::now() - origin;
  if (elapsed.count() <= 0) return SchedulerTime{};
  const auto seconds = std::chrono::floor<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  return SchedulerTime{static_cast<uint64_t>(seconds.count()),
                       static_cast<uint32_t>(nanos.count())};
}

void run_embedding_refresh_worker(const KnotWright& context, RefreshWake& wake,
                                  const CancellationToken& cancel) {
  // A provider call inside the job reads the worker's token as its call's cancellation.
  const CallCancellationScope scope(&cancel);
  std::atomic<bool>& running = *context.refresh_worker_active;
  while (!cancel.cancelled()) {
    uint64_t epoch = 0;
    {
      const std::lock_guard guard(wake.lock);
      if (wake.stopping) break;
      epoch = wake.epoch;
    }
    const bool refused = run_due_jobs(context, cancel);
    bool queued = false;
    const auto deadline = next_deadline(context, queued);
    if (!queued) {
      running.store(false);
      next_deadline(context, queued);
      bool expected = false;
      if (!queued || !running.compare_exchange_strong(expected, true)) return;
      continue;
    }
    std::unique_lock guard(wake.lock);
    wake.changed.wait_until(guard, wake_time(context.opened_at, deadline, refused),
                            [&] { return wake.epoch != epoch || wake.stopping; });
  }
  running.store(false);
}

RefreshWorker::RefreshWorker(std::shared_ptr<NamedMutex<storage::EmbeddingScheduler>> scheduler,
                             std::shared_ptr<std::atomic<bool>> running)
    : scheduler_(std::move(scheduler)), running_(std::move(running)) {
  const std::lock_guard guard(registry().lock);
  registry().live.insert(this);
}

RefreshWorker::~RefreshWorker() {
  shutdown();
  // A child's registry never held its parent's workers.
  if (owner_ != ::getpid()) return;
  const std::lock_guard guard(registry().lock);
  registry().live.erase(this);
}

void RefreshWorker::start(KnotWright context) {
  const std::lock_guard guard(lock_);
  if (shut_) {
    running_->store(false);
    return;
  }
  // The context must not keep this worker alive: dropping the engine joins the thread.
  context.refresh_worker.reset();
  // An earlier thread has given up the running flag and is at its end.
  if (thread_.joinable()) thread_.join();
  try {
    thread_ = runtime::SideThread(
        [context = std::move(context), wake = wake_, cancel = cancel_] {
          // "knotwright-embedding-refresh", cut to the 15 bytes a thread name holds.
          ::pthread_setname_np(::pthread_self(), "knotwright-embe");
          // Nothing may leave the thread (the process would end): a job refused its memory ends
          // this worker, and the next wake starts another.
          try {
            run_embedding_refresh_worker(context, *wake, cancel);
          } catch (...) {
            context.refresh_worker_active->store(false);
          }
        });
  } catch (const std::system_error&) {
    running_->store(false);
  }
}

void RefreshWorker::shutdown() {
  if (owner_ != ::getpid()) {
    // A worker a forked child inherited: its thread ran in the parent only, so there is nothing
    // to join, and a parent thread may have held its locks at the fork.
    if (thread_.joinable()) thread_.detach();
    return;
  }
  runtime::SideThread ending;
  {
    const std::lock_guard guard(lock_);
    if (shut_) return;
    shut_ = true;
    if (scheduler_) {
      auto [scheduler, poisoned] = scheduler_->lock_mutex();
      static_cast<void>(poisoned);
      storage::close_embedding_scheduler(*scheduler);
    }
    cancel_.cancel();
    {
      const std::lock_guard wake_guard(wake_->lock);
      wake_->stopping = true;
    }
    wake_->changed.notify_all();
    ending = std::move(thread_);
  }
  // Joined outside the lock: a job that ends by starting nothing never needs it, but a notice
  // racing the shutdown may.
  if (ending.joinable() && !ending.runs_here()) ending.join();
  if (ending.joinable()) ending.detach();
}

void shutdown_all_refresh_workers() {
  // Held throughout: a worker leaves the registry only after its own shutdown, under this lock,
  // so none is freed while it is being shut down here. A worker thread never takes it.
  const std::lock_guard guard(registry().lock);
  for (RefreshWorker* worker : registry().live) worker->shutdown();
}

}  // namespace kw::api
