// Every thread this engine starts, through pthread_create or std::thread and std::jthread, starts
// here: the link step routes the engine's calls of both to the functions below (`--wrap`), so a
// thread started anywhere in the engine's own code, now or later, is covered. A library's own
// starts are not routed here: the engine holds `thread_start_apart_from_fork` around its calls
// that may start one (Arrow's pool spawning a worker).
//
// Why: the C library gives a new thread the stack of one that has ended, and first frees the
// thread-local blocks the old one left in it, one by one. A fork in the middle of that copies the
// stack into the child as a free one with some of its blocks freed and still listed; the child's
// first thread to take that stack frees them again and the child aborts ("double free or
// corruption"). So a start and a fork never overlap: each start holds a lock that a fork takes
// last, after every other fork-safe lock.

#include "contract/thread_start.h"

#include <pthread.h>

#include <memory>
#include <mutex>
#include <thread>

#include "contract/fork_safe_mutex.h"

namespace kw {
namespace {

// Made as the library loads, before any engine thread can start; a start before that (none is
// known) goes on without it.
ForkSafeMutex* const g_thread_start = new ForkSafeMutex(ForkSafeMutex::Order::kInner);

std::unique_lock<ForkSafeMutex> apart_from_fork() {
  return g_thread_start == nullptr ? std::unique_lock<ForkSafeMutex>()
                                   : std::unique_lock<ForkSafeMutex>(*g_thread_start);
}

}  // namespace

std::unique_lock<ForkSafeMutex> thread_start_apart_from_fork() { return apart_from_fork(); }

}  // namespace kw

using StartedState = std::unique_ptr<std::thread::_State>;

extern "C" {

int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                          void* (*start)(void*), void* arg);

int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                          void* arg) {
  const auto lock = kw::apart_from_fork();
  return __real_pthread_create(thread, attr, start, arg);
}

// std::thread::_M_start_thread(unique_ptr<_State>, void (*)()), which every std::thread and
// std::jthread constructor calls; the C++ runtime's own call of pthread_create inside it is not
// routed here, so the lock is taken once.
void __real__ZNSt6thread15_M_start_threadESt10unique_ptrINS_6_StateESt14default_deleteIS1_EEPFvvE(
    std::thread* self, StartedState state, void (*depend)());

void __wrap__ZNSt6thread15_M_start_threadESt10unique_ptrINS_6_StateESt14default_deleteIS1_EEPFvvE(
    std::thread* self, StartedState state, void (*depend)()) {
  const auto lock = kw::apart_from_fork();
  __real__ZNSt6thread15_M_start_threadESt10unique_ptrINS_6_StateESt14default_deleteIS1_EEPFvvE(
      self, std::move(state), depend);
}

}  // extern "C"
