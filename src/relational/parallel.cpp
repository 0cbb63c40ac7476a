#include "relational/parallel.h"

#include <pthread.h>
#include <sys/mman.h>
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
#include "relational/memory_budget.h"
#include "runtime/cpu_pool_threads.h"
#include "runtime/memory_cap.h"
#include "runtime/thread_start.h"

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
  // The caller's statement, whose working memory a task on a helper counts against as well.
  std::shared_ptr<MemoryBudget> budget;
};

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
    const MemoryBudgetScope budget(st->budget);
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
  // Under a cap on the address space the tasks run on the caller alone: each helper's working
  // memory and allocator arena count against the cap, and with several running, the last of it
  // goes to small allocations inside other libraries, some of which end the process rather than
  // fail when refused.
  const size_t workers = runtime::memory_capped() ? 1 : std::min(threads, n);
  if (workers <= 1) {
    for (size_t i = 0; i < n; ++i) KW_TRY(task(i));
    return {};
  }
  auto* pool = arrow::internal::GetCpuThreadPool();
  size_t helpers = workers - 1;
  if (!pool->OwnsThisThread()) {
    // Only threads the pool is known to run: they are started once, normally by the first open,
    // and kept, so a statement after that starts none (under an address-space cap a new thread
    // can end the process); a pool slow to start them leaves their share to the caller.
    const int ready = runtime::threads_started(
        *pool, static_cast<int>(std::min<size_t>(helpers, 4096)), std::chrono::milliseconds(100));
    helpers = std::min(helpers, static_cast<size_t>(std::max(ready, 0)));
  }
  auto st = std::make_shared<ForState>(n);
  st->task = &task;
  st->cancellation = CallCancellationScope::current();
  st->budget = MemoryBudgetScope::current();
  for (size_t h = 0; h < helpers; ++h) {
    // A helper the pool refuses leaves its share to the caller.
    const auto apart = runtime::thread_start_apart_from_fork();
    (void)pool->Spawn([st] { work(st); });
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
