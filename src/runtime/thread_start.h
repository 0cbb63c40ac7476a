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

// Makes what the C library makes for a thread on first use, while memory is there: this
// library's thread-local block, the C++ runtime's exception state (a throw needs it first) and
// the allocator's arena. Made later, under a cap on the address space with no room left, the C
// library ends the process instead of the allocation failing the statement. Every thread started
// here does it first; a thread another library starts for the engine's work does it at its
// first task.
void prepare_thread_for_engine_work();

}  // namespace kw::runtime
