// Thread-local storage of a module loaded at run time (this engine, the C++ runtime) is given to
// a thread when the thread first touches it; if memory has run out by then, the C library ends
// the whole process ("cannot allocate memory for thread-local data"). Threads the engine starts
// touch it while memory is still there.
#pragma once

#include <cstddef>

namespace kw {

// Gives the calling thread its storage of every module loaded so far (this engine, Arrow's
// libraries, the C++ runtime with its exception state: an out-of-memory throw in a thread that
// never threw would otherwise need memory for it).
void warm_thread_storage();

// Makes the process's one-time preparations that a refused allocation would otherwise meet
// first, where the C library can only end the process: its link to the unwinder it needs to
// carry an exception through its own frames (a `std::call_once` whose work throws, say), which
// it loads on first use. Idempotent and cheap after the first call.
void prepare_process_unwinding();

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
  // Called first thing on the new thread: the room goes back, then the storage is taken.
  void release_and_warm();

 private:
  void release();

  void* base_ = nullptr;
};

// A reserve for a thread about to start through std::thread or std::jthread, which report a
// thread that cannot start by this same exception (std::system_error, resource unavailable).
ThreadStorageReserve reserve_thread_storage_or_throw();

}  // namespace kw
