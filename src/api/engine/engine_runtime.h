// The engine's runtime: two worker threads with a known, large stack, and the bridge that runs
// one piece of engine work to completion for a blocking caller.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "contract/error.h"

namespace kw::api {

// Stack of every thread the runtime starts: deep enough for statements at the parser's nesting
// limit, whatever stack the calling thread has.
inline constexpr size_t kEngineThreadStack = 64u << 20;

class RuntimeState;

// Shared by the engine, its clones and its stream readers. The last holder stops the workers in
// the background: running work finishes, nobody waits for it.
class RuntimeHolder final {
 public:
  explicit RuntimeHolder(std::shared_ptr<RuntimeState> state) : state_(std::move(state)) {}
  ~RuntimeHolder();
  RuntimeHolder(const RuntimeHolder&) = delete;
  RuntimeHolder& operator=(const RuntimeHolder&) = delete;

  const std::shared_ptr<RuntimeState>& runtime() const { return state_; }

 private:
  std::shared_ptr<RuntimeState> state_;
};

Result<std::shared_ptr<RuntimeHolder>> build_engine_runtime();

// The refusal of an engine a forked child holds from its parent: its workers are the parent's.
KwError engine_of_parent_process();

// Whether the calling thread is driving engine work of some runtime (a worker, or a caller
// inside `block_on_engine_runtime`).
bool inside_engine_runtime();

// Runs `work` on this thread; memory or a thread it cannot get ends it as the statement's
// resource error instead of an exception.
Status run_catching_allocation(const std::function<void()>& work);

// Runs `work` on the statement executor's helper thread and joins it. A fault that escapes the
// work becomes "execution thread panicked"; a thread that cannot start, "failed to spawn thread".
Status run_on_scoped_thread(const std::function<void()>& work);

// Runs `work` on one of the runtime's workers and waits; on a worker of the same runtime it runs
// in place.
Status run_on_engine_worker(const RuntimeHolder& holder, const std::function<void()>& work);

// Engine work started on a runtime worker while its caller goes on with other work. The worker
// threads were started while memory was there, so a refused allocation inside the work ends it
// as the resource error instead of ending the process (a thread started for the occasion may
// be refused its thread-local storage and abort).
class WorkerTask final {
 public:
  WorkerTask() = default;
  WorkerTask(WorkerTask&&) = default;
  WorkerTask& operator=(WorkerTask&&) = delete;
  // Waits: the work may hold references into its caller's frame.
  ~WorkerTask();

  // The work's status, once it has ended.
  Status wait();

  struct Shared;

 private:
  friend WorkerTask start_on_engine_worker(const RuntimeHolder& holder,
                                           std::function<Status()> work);
  std::shared_ptr<Shared> shared_;
  std::optional<Status> ran_in_place_;
};

// Starts `work` on one of the runtime's workers and returns without waiting; on a worker of the
// same runtime (or with no runtime) it runs in place before this returns.
WorkerTask start_on_engine_worker(const RuntimeHolder& holder, std::function<Status()> work);

// Work beside the caller on one of the runtime's workers, for the storage code that takes a
// runner: the returned wait throws what the work threw, and dropping it waits too.
std::function<std::function<void()>(std::function<void()>)> engine_worker_runner(
    const RuntimeHolder& holder);

// Runs `work` to completion for a blocking caller: in place on a plain thread, on a scoped
// helper thread when the caller is already inside a runtime.
Status block_on_engine_runtime(const RuntimeHolder& holder, const std::function<void()>& work);

// Typed forms of the two bridges.
template <typename T>
Result<T> run_on_engine_worker(const RuntimeHolder& holder,
                               const std::function<Result<T>()>& work) {
  std::optional<Result<T>> out;
  KW_TRY(run_on_engine_worker(holder, [&] { out.emplace(work()); }));
  return std::move(*out);
}

template <typename T>
Result<T> block_on_engine_runtime(const RuntimeHolder& holder,
                                  const std::function<Result<T>()>& work) {
  std::optional<Result<T>> out;
  KW_TRY(block_on_engine_runtime(holder, [&] { out.emplace(work()); }));
  return std::move(*out);
}

}  // namespace kw::api
