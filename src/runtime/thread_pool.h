// The process's one pool of threads. Threads are started when there is work and no idle thread
// for it, and then kept for the life of the process: a statement run after the first open finds
// the threads it needs already there (also under an address-space cap set since), and no thread
// of the engine ends while the process runs.
#pragma once

#include <cstddef>
#include <functional>

namespace kw::runtime {

// The stack of a pool thread unless a task asks for more (the engine's runtime workers and deep
// expressions do): the C library's default.
inline constexpr size_t kPoolThreadStack = size_t{8} << 20;

// How many idle threads an open leaves the pool: enough for the side work of one statement (a
// digest beside a write, a reader beside a hasher).
inline constexpr size_t kPoolThreadsAtOpen = 6;

// Runs `task` on an idle pool thread with at least `stack_bytes` of stack, starting one when
// none is idle. 0 once the task is handed over, or the error of a thread that could not start
// (EAGAIN), with the task never run. The task must not throw: an exception that leaves it ends
// the process, as one that leaves any thread. `then`, when given, runs on the same thread once it
// is idle again: who waits for the task's end can hand the pool its next task at once.
int run_on_pool(std::move_only_function<void()> task, size_t stack_bytes = kPoolThreadStack,
                std::move_only_function<void()> then = nullptr);

// Starts pool threads until `count` of them are idle (an open): the threads a later statement
// needs are there before any cap the program sets on its memory.
void keep_idle_pool_threads(size_t count);

// How many threads the pool holds, busy or idle.
size_t pool_thread_count();

}  // namespace kw::runtime
