#include "relational/parallel.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>

#include <arrow/compute/cast.h>
#include <arrow/compute/initialize.h>
#include <arrow/record_batch.h>
#include <arrow/util/thread_pool.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>

#include "contract/cancellation.h"
#include "contract/fork_safe_mutex.h"
#include "contract/thread_start.h"
#include "contract/thread_storage.h"

namespace kw::relational {

namespace {

struct ForState {
  explicit ForState(size_t count) : n(count) {}
  const size_t n;
  std::mutex mu;
  std::condition_variable idle;
  size_t next = 0;
  size_t running = 0;
  bool stop = false;
  size_t failed_at = 0;
  std::optional<EngineError> error;
  std::exception_ptr thrown;  // a task's exception, answered like `error`
  // Valid while the caller waits; helpers that start later find no task left and never call it.
  const std::function<RelStatus(size_t)>* task = nullptr;
  // The caller's call, so that a task on a helper sees its cancellation as on the caller.
  const CancellationToken* cancellation = nullptr;
};

int threads_started(arrow::internal::ThreadPool& pool, int want, std::chrono::milliseconds wait);

void work(const std::shared_ptr<ForState>& st) {
  while (true) {
    size_t i;
    const std::function<RelStatus(size_t)>* task;
    const CancellationToken* cancellation;
    {
      std::lock_guard lock(st->mu);
      if (st->stop || st->next >= st->n) return;
      i = st->next++;
      ++st->running;
      task = st->task;
      cancellation = st->cancellation;
    }
    const CallCancellationScope scope(cancellation);
    RelStatus status;
    std::exception_ptr thrown;
    // An exception must not leave a pool thread (it would end the process) nor leave the caller
    // waiting: it is carried to the caller like an error.
    try {
      status = (*task)(i);
    } catch (...) {
      thrown = std::current_exception();
    }
    std::lock_guard lock(st->mu);
    --st->running;
    if (!status || thrown) {
      st->stop = true;
      if ((!st->error && !st->thrown) || i < st->failed_at) {
        st->thrown = thrown;
        if (thrown) {
          st->error.reset();
        } else {
          st->error = std::move(status).error();
        }
        st->failed_at = i;
      }
    }
    if (st->running == 0) st->idle.notify_all();
  }
}

}  // namespace

RelStatus parallel_for(size_t n, size_t threads, const std::function<RelStatus(size_t)>& task) {
  if (n == 0) return {};
  const size_t workers = std::min(threads, n);
  if (workers <= 1) {
    for (size_t i = 0; i < n; ++i) KW_TRY(task(i));
    return {};
  }
  auto* pool = arrow::internal::GetCpuThreadPool();
  size_t helpers = workers - 1;
  if (!pool->OwnsThisThread()) {
    // The helpers' threads are started first, each with its storage and only where there is
    // room for it: one the pool started for a task under an address-space cap could end the
    // process when it first touches its storage.
    const int ready = threads_started(*pool, static_cast<int>(std::min<size_t>(helpers, 4096)),
                                      std::chrono::milliseconds(100));
    helpers = std::min(helpers, static_cast<size_t>(std::max(ready, 0)));
  }
  auto st = std::make_shared<ForState>(n);
  st->task = &task;
  st->cancellation = CallCancellationScope::current();
  for (size_t h = 0; h < helpers; ++h) {
    // A helper the pool refuses leaves its share to the caller.
    const auto apart = thread_start_apart_from_fork();
    (void)pool->Spawn([st] {
      // A pool thread started by the pool itself, not by us, may lack its storage; then it
      // leaves its share to the caller.
      if (take_thread_storage()) work(st);
    });
  }
  work(st);
  std::unique_lock lock(st->mu);
  st->idle.wait(lock, [&] { return st->running == 0; });
  // Helpers that have not started yet must not reach the caller's task.
  st->stop = true;
  st->task = nullptr;
  if (st->thrown) std::rethrow_exception(st->thrown);
  if (st->error) return rel_fail(std::move(*st->error));
  return {};
}

void parallel_ranges(size_t count, size_t range, const std::function<void(size_t, size_t)>& body) {
  if (count == 0 || range == 0) return;
  const size_t ranges = (count + range - 1) / range;
  const auto threads =
      static_cast<size_t>(std::max(1, arrow::internal::GetCpuThreadPool()->GetCapacity()));
  (void)parallel_for(ranges, threads, [&](size_t r) -> RelStatus {
    body(r * range, std::min(count, (r + 1) * range));
    return {};
  });
}

namespace {

struct PoolStart {
  std::mutex mu;
  std::condition_variable changed;
  int started = 0;
  int refused = 0;  // threads that could not take their storage
  int finished = 0;
  bool released = false;
};

// Whether the address space has room for one more pool thread: its stack and the storage it
// takes first. Under a cap, a thread whose stack took the last room would end the process when
// it first touches its storage; one not started leaves the pool smaller instead.
bool room_for_a_thread() {
  size_t stack = size_t{8} << 20;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    size_t size = 0;
    if (pthread_attr_getstacksize(&attr, &size) == 0 && size > 0) stack = size;
    pthread_attr_destroy(&attr);
  }
  const size_t bytes = stack + thread_storage_bytes();
  void* room = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1,
                      0);
  if (room == MAP_FAILED) return false;
  ::munmap(room, bytes);
  return true;
}

// Tasks that wait for one another until all run at once: `count` of them need as many threads.
// Answers how many were handed to the pool and how many of those ran together.
std::pair<int, int> start_threads(arrow::internal::ThreadPool& pool, int count,
                                  std::chrono::milliseconds wait) {
  auto st = std::make_shared<PoolStart>();
  // Without a cap on the address space every thread finds room: they start side by side.
  rlimit space{};
  const bool capped = ::getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur != RLIM_INFINITY;
  int spawned = 0;
  for (; spawned < count; ++spawned) {
    if (capped && !room_for_a_thread()) break;
    const auto apart = thread_start_apart_from_fork();
    const auto status = pool.Spawn([st] {
      // Each task has a thread of its own: the thread takes its storage now, while there is
      // memory for it, rather than in the first task of a statement that finds none.
      const bool taken = take_thread_storage();
      std::unique_lock lock(st->mu);
      if (!taken) {
        ++st->refused;
        st->changed.notify_all();
        return;
      }
      ++st->started;
      st->changed.notify_all();
      st->changed.wait(lock, [&] { return st->released; });
      ++st->finished;
      st->changed.notify_all();
    });
    if (!status.ok()) break;
    if (!capped) continue;
    // One thread at a time: the room found for the next is what this one left once it had its
    // storage. Bounded: threads busy with long work of others are not waited for.
    std::unique_lock lock(st->mu);
    if (!st->changed.wait_for(lock, wait,
                              [&] { return st->started + st->refused == spawned + 1; })) {
      ++spawned;
      break;
    }
    // A thread without its storage is not counted: the pool is made smaller than it.
    if (st->refused > 0) break;
  }
  std::unique_lock lock(st->mu);
  st->changed.wait_for(lock, wait, [&] { return st->started + st->refused >= spawned; });
  const int together = st->started;
  st->released = true;
  st->changed.notify_all();
  // The threads are idle again before the caller goes on (a task still ending while the process
  // exits would meet its libraries torn down).
  st->changed.wait_for(lock, wait, [&] { return st->finished == together; });
  return {spawned, together};
}

}  // namespace

namespace {

struct Started {
  std::mutex mu;  // one start at a time; a start on one pool never waits for another's
  std::atomic<int> ready{0};  // threads known to run, each with its storage
  const pid_t process = ::getpid();  // whose threads they are: a forked child has none of them
};

// Made as the library loads and never destroyed: a statement still running at process exit may
// still start a pool.
struct StartedPools {
  ForkSafeMutex mu;  // "started pools lock"
  std::map<const arrow::internal::ThreadPool*, std::unique_ptr<Started>> pools;
};
StartedPools& g_started_pools = *std::make_unique<StartedPools>().release();

// Starts threads of `pool`, one at a time and each with its storage, until `want` of them run
// (at most its capacity); answers how many it is known to run so. A pool that can start no more
// keeps the ones it has, so that no later submission starts one unprepared; `wait` bounds the
// wait for each, as the pool's threads may be busy with long work of others.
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
  const auto [spawned, together] = start_threads(pool, want, wait);
  if (together == want) {
    state->ready = want;
  } else if (spawned < want && together == spawned && together > 0 &&
             pool.SetCapacity(together).ok()) {
    state->ready = together;
  }
  return state->ready.load();
}

}  // namespace

bool all_threads_started(arrow::internal::ThreadPool& pool) {
  if (pool.OwnsThisThread()) return false;
  const int ready = threads_started(pool, pool.GetCapacity(), std::chrono::seconds(1));
  return ready >= pool.GetCapacity();
}

namespace {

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

void prepare_for_refused_memory() {
  // Started up front only while the address space is not capped, where the room their stacks
  // and allocator arenas reserve costs nothing; under a cap they start as statements need them,
  // each only where there is room for it.
  rlimit space{};
  if (::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur == RLIM_INFINITY) {
    static_cast<void>(all_threads_started(*arrow::internal::GetCpuThreadPool()));
  }
}

namespace {

class ParallelMapStream final : public RecordBatchStream {
 public:
  ParallelMapStream(std::shared_ptr<arrow::Schema> schema, std::shared_ptr<RecordBatchStream> input,
                    size_t threads, BatchMap map)
      : schema_(std::move(schema)), input_(std::move(input)), threads_(threads), map_(std::move(map)) {}

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }

  RelResult<std::shared_ptr<arrow::RecordBatch>> next() override {
    while (!done_) {
      if (!ready_.empty()) {
        auto r = std::move(ready_.front());
        ready_.pop_front();
        if (!r) {
          done_ = true;
          return r;
        }
        if (*r) return r;
        continue;
      }
      if (input_done_) {
        done_ = true;
        break;
      }
      if (threads_ <= 1) {
        auto b = input_->next();
        if (!b || !*b) {
          input_done_ = true;
          if (!b) ready_.push_back(rel_fail(b.error()));
          continue;
        }
        ready_.push_back(map_(*b));
        continue;
      }
      fill();
    }
    return nullptr;
  }

 private:
  // Reads a window of input batches and maps them at once.
  void fill() {
    std::vector<std::shared_ptr<arrow::RecordBatch>> window;
    std::optional<EngineError> input_error;
    const size_t want = threads_ * 2;
    while (window.size() < want) {
      auto b = input_->next();
      if (!b) {
        input_error = std::move(b).error();
        input_done_ = true;
        break;
      }
      if (!*b) {
        input_done_ = true;
        break;
      }
      window.push_back(std::move(*b));
    }
    std::vector<std::optional<RelResult<std::shared_ptr<arrow::RecordBatch>>>> out(window.size());
    (void)parallel_for(window.size(), threads_, [&](size_t i) -> RelStatus {
      out[i] = map_(window[i]);
      if (!*out[i]) return rel_fail(out[i]->error());
      return {};
    });
    for (auto& r : out) {
      // Batches after a failing one were never mapped.
      if (!r) break;
      const bool failed = !r->has_value();
      ready_.push_back(std::move(*r));
      if (failed) {
        input_done_ = true;
        return;
      }
    }
    if (input_error) ready_.push_back(rel_fail(std::move(*input_error)));
  }

  std::shared_ptr<arrow::Schema> schema_;
  std::shared_ptr<RecordBatchStream> input_;
  size_t threads_;
  BatchMap map_;
  std::deque<RelResult<std::shared_ptr<arrow::RecordBatch>>> ready_;
  bool input_done_ = false;
  bool done_ = false;
};

}  // namespace

StreamPtr make_parallel_map_stream(std::shared_ptr<arrow::Schema> schema,
                                   std::shared_ptr<RecordBatchStream> input, size_t threads,
                                   BatchMap map) {
  return std::make_unique<ParallelMapStream>(std::move(schema), std::move(input), threads,
                                             std::move(map));
}

void prepare_huge_page_room(void* data, size_t bytes, size_t least_pages) {
  constexpr uintptr_t kHuge = uintptr_t{1} << 21;
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (data == nullptr || last <= first || (last - first) / kHuge < least_pages) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  // One byte written per huge page maps (and has the system zero) the page on the writing
  // thread; the values placed after it then meet mapped pages.
  parallel_ranges(last - first, kHuge, [&](size_t from, size_t to) {
    for (uintptr_t at = first + from; at < first + to; at += kHuge) {
      *reinterpret_cast<volatile unsigned char*>(at) = 0;
    }
  });
}

}  // namespace kw::relational
