// The one way this engine starts a thread of its own.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <mutex>

#include "runtime/fork_safe_mutex.h"

namespace kw::runtime {

// Starts `body` on a new joinable thread with a stack of `stack_bytes` (0: the C library's
// default) and all signals blocked: the program's signals go to its own threads. Returns once
// the thread has touched its thread-local storage, so that a start refused for want of memory
// is refused here, before `body` runs. 0, or the error of a thread that could not start
// (EAGAIN), with `body` never run.
int start_thread(pthread_t& thread, size_t stack_bytes, std::function<void()> body);

// Held while a thread starts, so that a fork never lands in the middle of a start. The engine's
// own starts take it by themselves; a start inside a library (Arrow's pool spawning a worker)
// is held apart by taking it around the call that may start one.
std::unique_lock<ForkSafeMutex> thread_start_apart_from_fork();

}  // namespace kw::runtime
