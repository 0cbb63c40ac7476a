#include "storage/project/flush_pool.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/side_thread.h"
#include "storage/project/process_helper.h"

namespace kw::storage {

namespace {

int flush_one(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

class FlushPool;

// One caller's flushes; its caller lets it go only once no helper can reach it any more.
struct FlushBatch {
  std::span<const int> fds;
  std::span<int> errors;
  size_t next = 0;      // the first flush nobody took yet; under the pool's lock
  size_t finished = 0;  // under the pool's lock
  std::condition_variable all_finished;
  // A started batch's own copies of the descriptors and the place for their errors.
  std::vector<int> owned_fds;
  std::vector<int> owned_errors;
  FlushPool* pool = nullptr;
};

class FlushPool final {
 public:
  // With the caller, as many threads as the widest group a statement's publication flushes (its
  // files and the directories of the new generation, about ten): each flush is then under way
  // at once instead of in waves of four, which a busy disk makes several waits long.
  static constexpr size_t kHelpers = 9;

  // Started after the pool is shared: a caller meanwhile finds fewer helpers, or none, and
  // takes the flushes they would have taken.
  void start() {
    // The helpers take no signals: those meant for the process go to the threads that handle
    // them.
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    const bool masked = ::pthread_sigmask(SIG_SETMASK, &all, &previous) == 0;
    for (size_t i = 0; i < kHelpers; ++i) {
      const std::lock_guard lock(mutex_);
      if (stopping_) break;
      try {
        helpers_.reserve(kHelpers);
        helpers_.emplace_back(runtime::SideThread([this] { work(); }));
      } catch (...) {
        break;  // no thread or no memory to spare: the callers flush on their own threads
      }
    }
    if (masked) (void)::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  void run(FlushBatch& batch) {
    if (submit(batch, /*caller_helps=*/true)) finish(batch);
  }

  // Hands the batch to the helpers; false (and nothing queued) where there are none.
  bool submit(FlushBatch& batch, bool caller_helps) {
    size_t wanted = 0;
    {
      const std::lock_guard lock(mutex_);
      if (stopping_ || helpers_.empty()) return caller_helps;
      queue_.push_back(&batch);
      wanted = std::min(batch.fds.size() - (caller_helps ? 1 : 0), helpers_.size());
    }
    // Woken after the lock is let go: a helper woken under it would at once wait for it again,
    // and the helpers would then take their flushes one after the other.
    for (size_t i = 0; i < wanted; ++i) work_ready_.notify_one();
    return true;
  }

  // The caller takes every flush no helper took yet and waits for the ones they did.
  void finish(FlushBatch& batch) {
    std::unique_lock lock(mutex_);
    while (batch.next < batch.fds.size()) {
      const size_t i = batch.next++;
      lock.unlock();
      batch.errors[i] = flush_one(batch.fds[i]);
      lock.lock();
      ++batch.finished;
    }
    const auto queued = std::find(queue_.begin(), queue_.end(), &batch);
    if (queued != queue_.end()) queue_.erase(queued);
    batch.all_finished.wait(lock, [&] { return batch.finished == batch.fds.size(); });
  }

  // Helpers stop once the flush in hand is done; the flushes they leave, their callers take.
  void shut_down() {
    std::vector<runtime::SideThread> helpers;
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
      helpers.swap(helpers_);
    }
    work_ready_.notify_all();
    for (auto& helper : helpers) helper.join();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      FlushBatch* batch = queue_.front();
      if (batch->next >= batch->fds.size()) {
        queue_.pop_front();
        continue;
      }
      const size_t i = batch->next++;
      // Its last flush taken: no helper looks at this batch again, except to finish that one.
      if (batch->next == batch->fds.size()) queue_.pop_front();
      lock.unlock();
      const int error = flush_one(batch->fds[i]);
      lock.lock();
      batch->errors[i] = error;
      // Notified under the lock: the caller wakes, and leaves, only after this thread is done
      // with its batch.
      if (++batch->finished == batch->fds.size()) batch->all_finished.notify_one();
    }
  }

  std::mutex mutex_;  // "flush pool lock"
  std::condition_variable work_ready_;
  std::deque<FlushBatch*> queue_;
  std::vector<runtime::SideThread> helpers_;
  bool stopping_ = false;
};

namespace {

// The process's exit joins the helpers; a flush group run after that flushes on its caller's
// thread.
const ProcessHelper<FlushPool> g_pool;


}  // namespace

StartedFlushes::StartedFlushes(std::vector<int> fds) : batch_(std::make_unique<FlushBatch>()) {
  FlushBatch& batch = *batch_;
  batch.owned_fds = std::move(fds);
  batch.owned_errors.assign(batch.owned_fds.size(), 0);
  batch.fds = batch.owned_fds;
  batch.errors = batch.owned_errors;
  if (batch.fds.empty()) return;
  FlushPool* pool = ProcessHelper<FlushPool>::get();
  if (pool != nullptr && pool->submit(batch, /*caller_helps=*/false)) {
    batch.pool = pool;
    return;
  }
  // No helper to hand them to: flushed now, on this thread.
  for (size_t i = 0; i < batch.fds.size(); ++i) batch.errors[i] = flush_one(batch.fds[i]);
  batch.next = batch.finished = batch.fds.size();
}

StartedFlushes::StartedFlushes() = default;
StartedFlushes::StartedFlushes(StartedFlushes&&) noexcept = default;

StartedFlushes& StartedFlushes::operator=(StartedFlushes&& other) noexcept {
  if (this != &other) {
    (void)wait();
    batch_ = std::move(other.batch_);
  }
  return *this;
}

StartedFlushes::~StartedFlushes() { (void)wait(); }

std::vector<int> StartedFlushes::wait() {
  if (!batch_) return {};
  std::unique_ptr<FlushBatch> batch = std::move(batch_);
  if (batch->pool != nullptr) batch->pool->finish(*batch);
  return std::move(batch->owned_errors);
}

void flush_side_by_side(std::span<const int> fds, std::span<int> errors) {
  if (fds.empty()) return;
  FlushPool* pool = fds.size() > 1 ? ProcessHelper<FlushPool>::get() : nullptr;
  if (pool == nullptr) {
    for (size_t i = 0; i < fds.size(); ++i) errors[i] = flush_one(fds[i]);
    return;
  }
  FlushBatch batch;
  batch.fds = fds;
  batch.errors = errors;
  pool->run(batch);
}

}  // namespace kw::storage
