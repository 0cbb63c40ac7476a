// Thread-local storage of a module loaded at run time (this engine, the C++ runtime) is given to
// a thread when the thread first touches it; if memory has run out by then, the C library ends
// the whole process ("cannot allocate memory for thread-local data"). Threads the engine starts
// touch it while memory is still there.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace kw {

// Gives the calling thread its storage of every module loaded so far (this engine, Arrow's
// libraries, the C++ runtime with its exception state: an out-of-memory throw in a thread that
// never threw would otherwise need memory for it), each block from an allocation that can be
// refused. False, with nothing thread-local touched, when one is refused: the thread must then
// run nothing of ours. Cheap once the thread has them all, so a thread that runs tasks of others
// (a pool thread) calls it before each batch of ours.
[[nodiscard]] bool take_thread_storage();

// Makes the process's one-time preparations that a refused allocation would otherwise meet
// first, where the C library can only end the process: its link to the unwinder it needs to
// carry an exception through its own frames (a `std::call_once` whose work throws, say), which
// it loads on first use. Idempotent and cheap after the first call.
void prepare_process_unwinding();

// The address space a new thread needs for its storage, beyond its stack: the blocks the C
// library maps on their own for the largest modules, and what it maps for the rest at once.
size_t thread_storage_bytes();

// Address space held from before a thread is started until that thread has its storage. Under
// an address-space cap the stack of a new thread can take the last room there is, and the
// storage it needs next would end the process; with this held first, the start is refused while
// it can still be refused (`held()` false), and the thread gives the room back just before it
// takes its storage.
class ThreadStorageReserve final {
 public:
  ThreadStorageReserve();
  ~ThreadStorageReserve();
  ThreadStorageReserve(ThreadStorageReserve&& other) noexcept;
  ThreadStorageReserve& operator=(ThreadStorageReserve&&) = delete;
  ThreadStorageReserve(const ThreadStorageReserve&) = delete;
  ThreadStorageReserve& operator=(const ThreadStorageReserve&) = delete;

  bool held() const { return base_ != nullptr; }
  // Called first thing on the new thread: the room goes back, then the storage is taken. False,
  // with no storage touched, when the room was gone again before the thread could use it: the
  // thread must then end without running anything.
  [[nodiscard]] bool release_and_warm();

 private:
  void release();

  void* base_ = nullptr;
  size_t bytes_ = 0;
};

// A reserve for a thread about to start through std::thread or std::jthread, which report a
// thread that cannot start by this same exception (std::system_error, resource unavailable).
ThreadStorageReserve reserve_thread_storage_or_throw();

// Starts `body` on a new thread (std::thread or std::jthread) once that thread has its storage,
// and waits until it has. A thread that cannot start or cannot take its storage is reported as
// one that cannot start (std::system_error, resource unavailable), with `body` never run. The
// caller's own allocations wait meanwhile, so they do not take the room the thread needs.
template <typename Thread, typename Body>
Thread start_thread_with_storage(Body body) {
  struct Gate {
    std::mutex mu;
    std::condition_variable changed;
    int state = 0;  // 0 starting, 1 warmed, 2 refused
  };
  auto gate = std::make_shared<Gate>();
  Thread thread([gate, reserve = reserve_thread_storage_or_throw(),
                 body = std::move(body)]() mutable {
    const bool warmed = reserve.release_and_warm();
    {
      const std::lock_guard lock(gate->mu);
      gate->state = warmed ? 1 : 2;
    }
    gate->changed.notify_all();
    if (warmed) body();
  });
  std::unique_lock lock(gate->mu);
  gate->changed.wait(lock, [&] { return gate->state != 0; });
  if (gate->state == 2) {
    lock.unlock();
    thread.join();
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  return thread;
}

// The same for a thread with a stack of `stack_bytes`, which the caller joins or detaches: 0, or
// EAGAIN for a thread that could not start or take its storage, with `body` never run.
int start_pthread_with_storage(pthread_t& thread, size_t stack_bytes, std::function<void()> body);

}  // namespace kw
