#include "runtime/cpu_pool_threads.h"

#include <unistd.h>

#include <arrow/compute/cast.h>
#include <arrow/compute/initialize.h>
#include <arrow/util/thread_pool.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/fork_safe_mutex.h"
#include "runtime/memory_cap.h"
#include "runtime/thread_start.h"

namespace kw::runtime {

namespace {

struct PoolStart {
  std::mutex mu;
  std::condition_variable changed;
  int started = 0;
  int finished = 0;
  bool released = false;
};

// Tasks that wait for one another until all run at once: `count` of them need as many threads.
// Answers how many ran together within `wait`.
int start_threads(arrow::internal::ThreadPool& pool, int count, std::chrono::milliseconds wait) {
  auto st = std::make_shared<PoolStart>();
  int spawned = 0;
  for (; spawned < count; ++spawned) {
    const auto apart = thread_start_apart_from_fork();
    const auto status = pool.Spawn([st] {
      // As on the engine's own threads, before the pool's thread takes any of the engine's work.
      prepare_thread_for_engine_work();
      std::unique_lock lock(st->mu);
      ++st->started;
      st->changed.notify_all();
      st->changed.wait(lock, [&] { return st->released; });
      ++st->finished;
      st->changed.notify_all();
    });
    if (!status.ok()) break;
  }
  std::unique_lock lock(st->mu);
  st->changed.wait_for(lock, wait, [&] { return st->started >= spawned; });
  const int together = st->started;
  st->released = true;
  st->changed.notify_all();
  // The threads are idle again before the caller goes on (a task still ending while the process
  // exits would meet its libraries torn down).
  st->changed.wait_for(lock, wait, [&] { return st->finished == together; });
  return together;
}

struct Started {
  std::mutex mu;  // one start at a time; a start on one pool never waits for another's
  std::atomic<int> ready{0};  // threads known to run
  const pid_t process = ::getpid();  // whose threads they are: a forked child has none of them
};

// Made as the library loads and never destroyed: a statement still running at process exit may
// still start a pool.
struct StartedPools {
  ForkSafeMutex mu;  // "started pools lock"
  std::map<const arrow::internal::ThreadPool*, std::unique_ptr<Started>> pools;
};
StartedPools& g_started_pools = *std::make_unique<StartedPools>().release();

}  // namespace

// Has `pool` start its threads until `want` of them run (at most its capacity); answers how
// many it is known to run. The pool keeps them: a later submission starts none. `wait` bounds
// the wait, as the pool's threads may be busy with long work of others.
int threads_started(arrow::internal::ThreadPool& pool, int want, std::chrono::milliseconds wait) {
  const pid_t process = ::getpid();
  Started* state;
  {
    std::lock_guard lock(g_started_pools.mu);
    auto& held = g_started_pools.pools[&pool];
    // A forked child starts afresh: it has none of its parent's threads, and a parent thread
    // may have held the parent's start lock (held while threads start) at the fork. That one is
    // left as it is, never freed.
    if (held && held->process != process) static_cast<void>(held.release());
    if (!held) held = std::make_unique<Started>();
    state = held.get();
  }
  want = std::min(want, pool.GetCapacity());
  if (state->ready.load() >= want) return want;
  std::lock_guard lock(state->mu);
  if (state->ready.load() >= want) return want;
  const int together = start_threads(pool, want, wait);
  state->ready = std::max(state->ready.load(), together);
  return state->ready.load();
}

bool all_threads_started(arrow::internal::ThreadPool& pool) {
  // Under a memory cap Arrow's work stays on its caller too (see `memory_capped`).
  if (pool.OwnsThisThread() || memory_capped()) return false;
  const int ready = threads_started(pool, pool.GetCapacity(), std::chrono::seconds(1));
  return ready >= pool.GetCapacity();
}

namespace {

// The C library loads its link to the unwinder the first time an exception goes through one of
// its frames (a `std::call_once` whose work throws, say), and can only end the process when
// that load is refused its memory: made once here, it stays for the life of the process.
void prepare_process_unwinding() {
  std::once_flag once;
  try {
    std::call_once(once, [] { throw 0; });
  } catch (int) {
  }
}

// Arrow's kernels and its table of casts, and the C library's unwinder link, are each made once
// under a guard that a forked child would wait on for good had another parent thread been making
// it at the fork: they are made as the library loads, before any thread can fork beside them.
bool process_prepared() {
  static_cast<void>(arrow::compute::Initialize());
  prepare_process_unwinding();
  static_cast<void>(arrow::compute::Cast(arrow::Datum(int64_t{0}), arrow::utf8()));
  return true;
}

[[maybe_unused]] const bool g_process_prepared = process_prepared();

}  // namespace

void start_cpu_pool_threads() {
  static_cast<void>(all_threads_started(*arrow::internal::GetCpuThreadPool()));
}

}  // namespace kw::runtime
