#include "api/engine/engine_runtime.h"

#include <pthread.h>
#include <unistd.h>

#include "api/engine/named_lock.h"
#include "contract/cancellation.h"
#include "runtime/cpu_count.h"
#include "runtime/cpu_pool_threads.h"
#include "runtime/fork_safe_mutex.h"
#include "runtime/memory_cap.h"
#include "runtime/thread_pool.h"
#include "exec/driver/helper_thread.h"
#include "relational/parallel.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <vector>

namespace kw::api {

namespace {

thread_local const RuntimeState* t_current_runtime = nullptr;
thread_local bool t_inside_runtime = false;

}  // namespace

class RuntimeState final {
 public:
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
  }

  // The worker loop; `self` keeps the state alive until the last worker leaves.
  static void work(const std::shared_ptr<RuntimeState>& self) {
    t_current_runtime = self.get();
    t_inside_runtime = true;
    // The worker runs on a pool thread, which goes on to other work once the runtime stops.
    struct Leave {
      ~Leave() {
        t_current_runtime = nullptr;
        t_inside_runtime = false;
      }
    } const leave;
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(self->mutex_);
        self->ready_.wait(lock, [&] { return self->stopping_ || !self->tasks_.empty(); });
        if (self->tasks_.empty()) return;
        task = std::move(self->tasks_.front());
        self->tasks_.pop_front();
      }
      task();
    }
  }

  // The process whose threads these are: a forked child has the state but none of the workers.
  const pid_t owner = ::getpid();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
};

RuntimeHolder::~RuntimeHolder() {
  if (!state_) return;
  if (state_->owner != ::getpid()) {
    // The child of a fork has the workers' lock and condition as the parent's workers left them
    // (a waiter may be recorded in them) but not the workers: waking or destroying them can wait
    // forever, so the child lets the state go untouched, never freed.
    static_cast<void>(new std::shared_ptr<RuntimeState>(std::move(state_)));
    return;
  }
  // The workers leave their loop and their pool threads go back to the pool.
  state_->stop();
}

Result<std::shared_ptr<RuntimeHolder>> build_engine_runtime() {
  runtime::fit_cpu_pool_to_usable_cpus();
  runtime::note_library_in_use();
  auto state = std::make_shared<RuntimeState>();
  for (int i = 0; i < 2; ++i) {
    const int rc = runtime::run_on_pool([state] { RuntimeState::work(state); }, kEngineThreadStack);
    if (rc != 0) {
      state->stop();
      return fail(KwError::execution("failed to build runtime: " + std::string(std::strerror(rc))));
    }
  }
  // The threads a statement needs, started while memory is there and kept for the process: a
  // statement run later, under a cap set since, starts none. Under a cap already, where their
  // stacks and arenas would take room the statements need, they start as statements ask.
  if (!runtime::memory_capped()) {
    runtime::keep_idle_pool_threads(runtime::kPoolThreadsAtOpen);
    runtime::start_cpu_pool_threads();
  }
  return std::make_shared<RuntimeHolder>(std::move(state));
}

// A forked child holds its parent's engines but none of their workers, so work posted to them
// would wait for good: the child is told to open its own.
KwError engine_of_parent_process() {
  return KwError::lifecycle(
      "this KnotWright instance belongs to the process this one was forked from; open "
      "KnotWright(path) again in this process");
}

bool inside_engine_runtime() { return t_inside_runtime; }

namespace {

// Engine work that could not get memory ends as a resource error of its statement; the locks and
// write state it held unwind with it, so the engine stays usable.
KwError out_of_memory() { return statement_out_of_memory(); }

// A thread the system cannot start (no address space or threads left) is the same shortage.
KwError no_thread() {
  return KwError::api(ApiErrorCode::kResourceLimit,
                      "out of resources: the statement needs a thread the system cannot start");
}

bool thread_shortage(const std::system_error& e) {
  return e.code() == std::errc::resource_unavailable_try_again;
}

}  // namespace

Status run_catching_allocation(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory());
  } catch (const std::system_error& e) {
    if (!thread_shortage(e)) throw;
    return fail(no_thread());
  }
  return ok();
}

Status run_on_scoped_thread(const std::function<void()>& work) {
  try {
    return exec::driver::run_on_helper_thread([&]() -> Status {
      // A pool thread: the flag goes with the work.
      t_inside_runtime = true;
      struct Leave {
        ~Leave() { t_inside_runtime = false; }
      } const leave;
      return run_catching_allocation(work);
    });
  } catch (const std::system_error& e) {
    if (thread_shortage(e)) return fail(no_thread());
    return fail(internal_fault("failed to spawn thread"));
  }
}

Status run_on_engine_worker(const RuntimeHolder& holder, const std::function<void()>& work) {
  // A copy: the work may outlive the last holder, whose release does not wait for it.
  const std::shared_ptr<RuntimeState> state = holder.runtime();
  if (!state) return fail(internal_fault("runtime present until drop"));
  if (t_current_runtime == state.get()) return run_catching_allocation(work);
  if (state->owner != ::getpid()) return fail(engine_of_parent_process());
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  bool panicked = false;
  // The caller waits, so its call's cancellation outlives the work.
  const CancellationToken* call = CallCancellationScope::current();
  bool exhausted = false;
  bool threadless = false;
  state->post([&] {
    try {
      const CallCancellationScope scope(call);
      work();
    } catch (const std::bad_alloc&) {
      exhausted = true;
    } catch (const std::system_error& e) {
      threadless = thread_shortage(e);
      panicked = !threadless;
    } catch (...) {
      panicked = true;
    }
    std::lock_guard lock(mutex);
    done = true;
    done_signal.notify_one();
  });
  std::unique_lock lock(mutex);
  done_signal.wait(lock, [&] { return done; });
  if (exhausted) return fail(out_of_memory());
  if (threadless) return fail(no_thread());
  if (panicked) return fail(KwError::execution("execution thread panicked"));
  return ok();
}

namespace {

// The status of started work; empty when it ran out of memory, which the waiter answers without
// needing memory on the worker.
std::optional<Status> run_started_work(const std::function<Status()>& work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::system_error& e) {
    return fail(thread_shortage(e) ? no_thread()
                                   : KwError::execution("execution thread panicked"));
  } catch (...) {
    return fail(KwError::execution("execution thread panicked"));
  }
}

}  // namespace

struct WorkerTask::Shared {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  std::optional<Status> status;
};

WorkerTask::~WorkerTask() {
  if (shared_) static_cast<void>(wait());
}

Status WorkerTask::wait() {
  if (!shared_) return ran_in_place_ ? std::move(*ran_in_place_) : ok();
  const std::shared_ptr<Shared> shared = std::move(shared_);
  std::unique_lock lock(shared->mutex);
  shared->done_signal.wait(lock, [&] { return shared->done; });
  return shared->status ? std::move(*shared->status) : fail(out_of_memory());
}

WorkerTask start_on_engine_worker(const RuntimeHolder& holder, std::function<Status()> work) {
  WorkerTask task;
  const std::shared_ptr<RuntimeState> state = holder.runtime();
  if (!state || t_current_runtime == state.get()) {
    std::optional<Status> out = run_started_work(work);
    task.ran_in_place_ = out ? std::move(*out) : fail(out_of_memory());
    return task;
  }
  if (state->owner != ::getpid()) {
    task.ran_in_place_ = fail(engine_of_parent_process());
    return task;
  }
  auto shared = std::make_shared<WorkerTask::Shared>();
  const CancellationToken* call = CallCancellationScope::current();
  // A post that cannot get its memory throws here, before the work can start.
  state->post([shared, call, work = std::move(work)] {
    std::optional<Status> status;
    {
      const CallCancellationScope scope(call);
      status = run_started_work(work);
    }
    std::lock_guard lock(shared->mutex);
    shared->status = std::move(status);
    shared->done = true;
    shared->done_signal.notify_one();
  });
  task.shared_ = std::move(shared);
  return task;
}

std::function<std::function<void()>(std::function<void()>)> engine_worker_runner(
    const RuntimeHolder& holder) {
  return [&holder](std::function<void()> work) -> std::function<void()> {
    auto thrown = std::make_shared<std::exception_ptr>();
    // The exception itself, not its status, goes back to the waiter: the storage code beneath
    // reports its own failures and leaves memory and thread shortages to the engine's catch.
    auto task = std::make_shared<WorkerTask>(
        start_on_engine_worker(holder, [thrown, work = std::move(work)]() -> Status {
          try {
            work();
          } catch (...) {
            *thrown = std::current_exception();
          }
          return ok();
        }));
    return [task, thrown] {
      const Status ran = task->wait();
      if (*thrown) std::rethrow_exception(*thrown);
      // What is left is a worker that ran out of memory before the work could run.
      if (!ran) throw std::bad_alloc();
    };
  };
}

Status block_on_engine_runtime(const RuntimeHolder& holder, const std::function<void()>& work) {
  if (!holder.runtime()) return fail(internal_fault("runtime present until drop"));
  if (t_inside_runtime) return run_on_scoped_thread(work);
  t_inside_runtime = true;
  struct Reset {
    ~Reset() { t_inside_runtime = false; }
  } reset;
  return run_catching_allocation(work);
}

}  // namespace kw::api
