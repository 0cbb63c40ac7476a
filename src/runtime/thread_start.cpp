// Every thread this engine starts, starts here: the pool's threads, and the few that need a
// stack of their own.
//
// Why one place: the C library gives a new thread the stack of one that has ended, and first
// frees the thread-local blocks the old one left in it, one by one. A fork in the middle of that
// copies the stack into the child as a free one with some of its blocks freed and still listed;
// the child's first thread to take that stack frees them again and the child aborts ("double
// free or corruption"). So a start and a fork never overlap: each start holds a lock that a fork
// takes last, after every other fork-safe lock. tests/native/stack_cache_fork.c shows the race.

#include "runtime/thread_start.h"

#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace kw::runtime {
namespace {

// Made as the library loads, before any engine thread can start.
ForkSafeMutex& g_thread_start = *std::make_unique<ForkSafeMutex>(ForkSafeMutex::Order::kInner)
                                     .release();

// Touched first thing on every thread that does engine work: the C library gives the thread its
// block of this library's thread-local storage then.
thread_local volatile int t_started_here = 0;

struct Start {
  std::function<void()> body;
  std::mutex mu;
  std::condition_variable changed;
  bool touched = false;
};

void* thread_entry(void* arg) {
  auto* start = static_cast<Start*>(arg);
  prepare_thread_for_engine_work();
  // Taken before the starter is told: the starter's frame holds `start`.
  std::function<void()> body = std::move(start->body);
  {
    const std::lock_guard lock(start->mu);
    start->touched = true;
  }
  start->changed.notify_all();
  body();
  return nullptr;
}

}  // namespace

void prepare_thread_for_engine_work() {
  t_started_here = 1;
  // The C++ runtime's per-thread exception state, which a throw needs first: only a throw makes
  // it (asking for the count of uncaught exceptions does not).
  try {
    throw 0;
  } catch (int) {
  }
  // The allocator gives a thread its own arena on its first allocation, reserving its room at
  // once: made now, while memory is there, the thread's small allocations (the C library's
  // records of its thread-locals among them) find room later under a cap on the address space.
  void* volatile first = std::malloc(64);
  std::free(first);
}

std::unique_lock<ForkSafeMutex> thread_start_apart_from_fork() {
  return std::unique_lock<ForkSafeMutex>(g_thread_start);
}

int start_thread(pthread_t& thread, size_t stack_bytes, std::function<void()> body) {
  Start start{std::move(body), {}, {}, false};
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return EAGAIN;
  if (stack_bytes > 0 && ::pthread_attr_setstacksize(&attr, stack_bytes) != 0) {
    ::pthread_attr_destroy(&attr);
    return EINVAL;
  }
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  const bool masked = ::pthread_sigmask(SIG_SETMASK, &all, &previous) == 0;
  int rc;
  {
    const auto apart = thread_start_apart_from_fork();
    rc = ::pthread_create(&thread, &attr, &thread_entry, &start);
  }
  if (masked) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return rc;
  std::unique_lock lock(start.mu);
  start.changed.wait(lock, [&] { return start.touched; });
  return 0;
}

}  // namespace kw::runtime
