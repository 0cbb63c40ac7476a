#include "runtime/thread_pool.h"

#include <pthread.h>

#include <cerrno>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "runtime/fork_module.h"
#include "runtime/fork_safe_mutex.h"
#include "runtime/thread_start.h"

namespace kw::runtime {
namespace {

// One thread of the pool, waiting for its next task. Never freed: its thread lives as long as
// the process, and a forked child leaves its parent's as they are.
struct PoolThread {
  explicit PoolThread(size_t stack) : stack(stack) {}
  const size_t stack;
  std::mutex mu;
  std::condition_variable ready;
  std::move_only_function<void()> task;
  std::move_only_function<void()> then;
};

struct Pool {
  ForkSafeMutex mu;  // "thread pool lock"
  std::vector<PoolThread*> idle;
  size_t threads = 0;
};

// Made as the library loads and never destroyed: a task may still run at process exit.
Pool& g_pool = *std::make_unique<Pool>().release();

void serve(PoolThread* self) {
  char name[16] = {};
  const bool named = ::pthread_getname_np(::pthread_self(), name, sizeof name) == 0;
  for (;;) {
    std::move_only_function<void()> task;
    std::move_only_function<void()> then;
    {
      std::unique_lock lock(self->mu);
      self->ready.wait(lock, [&] { return static_cast<bool>(self->task); });
      task = std::move(self->task);
      then = std::move(self->then);
      self->task = nullptr;
      self->then = nullptr;
    }
    task();
    // What the task captured goes before the thread is idle again: its owner may be waiting
    // for that.
    task = nullptr;
    // A task may have named the thread after its work.
    if (named) ::pthread_setname_np(::pthread_self(), name);
    {
      const std::lock_guard lock(g_pool.mu);
      g_pool.idle.push_back(self);
    }
    if (then) then();
  }
}

// Starts a pool thread that runs `first` (none: one that goes idle at once).
int start_pool_thread(size_t stack, std::move_only_function<void()> first,
                      std::move_only_function<void()> then) {
  PoolThread* thread;
  try {
    thread = new PoolThread(stack);  // never freed, as above
  } catch (const std::bad_alloc&) {
    return EAGAIN;
  }
  thread->task = std::move(first);
  thread->then = std::move(then);
  const bool idle_at_once = !thread->task;
  // Room in the idle list for every thread the pool holds, made before the thread starts: a
  // thread going idle under a cap could not grow it, and nothing on a pool thread may throw.
  // The thread is counted from here, so that starts side by side each make room for their own.
  try {
    const std::lock_guard lock(g_pool.mu);
    g_pool.idle.reserve(g_pool.threads + 1);
    ++g_pool.threads;
  } catch (const std::bad_alloc&) {
    delete thread;
    return EAGAIN;
  }
  pthread_t started;
  const int rc = start_thread(started, stack, [thread] { serve(thread); });
  if (rc != 0) {
    delete thread;
    const std::lock_guard lock(g_pool.mu);
    --g_pool.threads;
    return rc;
  }
  ::pthread_detach(started);
  const std::lock_guard lock(g_pool.mu);
  if (idle_at_once) g_pool.idle.push_back(thread);
  return 0;
}

PoolThread* take_idle(size_t stack) {
  const std::lock_guard lock(g_pool.mu);
  // The smallest stack that is enough, so that the large ones stay for the tasks that need them.
  auto best = g_pool.idle.end();
  for (auto it = g_pool.idle.begin(); it != g_pool.idle.end(); ++it) {
    if ((*it)->stack >= stack && (best == g_pool.idle.end() || (*it)->stack < (*best)->stack)) {
      best = it;
    }
  }
  if (best == g_pool.idle.end()) return nullptr;
  PoolThread* const taken = *best;
  g_pool.idle.erase(best);
  return taken;
}

// A forked child has none of its parent's threads: it starts a pool of its own.
void forget_pool_in_child() {
  // The fork took the pool's lock first: the list is whole, and its threads are the parent's.
  g_pool.idle.clear();
  g_pool.threads = 0;
}

[[maybe_unused]] const bool g_pool_forgotten =
    on_fork_child(ChildReset::kThreadPool, &forget_pool_in_child);

}  // namespace

int run_on_pool(std::move_only_function<void()> task, size_t stack_bytes,
                std::move_only_function<void()> then) {
  stack_bytes = std::max(stack_bytes, kPoolThreadStack);
  if (PoolThread* const thread = take_idle(stack_bytes)) {
    {
      const std::lock_guard lock(thread->mu);
      thread->task = std::move(task);
      thread->then = std::move(then);
    }
    thread->ready.notify_one();
    return 0;
  }
  return start_pool_thread(stack_bytes, std::move(task), std::move(then));
}

void keep_idle_pool_threads(size_t count) {
  for (;;) {
    {
      const std::lock_guard lock(g_pool.mu);
      if (g_pool.idle.size() >= count) return;
    }
    if (start_pool_thread(kPoolThreadStack, nullptr, nullptr) != 0) return;
  }
}

size_t pool_thread_count() {
  const std::lock_guard lock(g_pool.mu);
  return g_pool.threads;
}

}  // namespace kw::runtime
