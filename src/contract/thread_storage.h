// Thread-local storage of a module loaded at run time (this engine, the C++ runtime) is given to
// a thread when the thread first touches it; if memory has run out by then, the C library ends
// the whole process ("cannot allocate memory for thread-local data"). Threads that run engine
// work touch it while memory is still there.
#pragma once

namespace arrow::internal {
class Executor;
}

namespace kw {

// Gives the calling thread its storage of this engine and of the C++ runtime's exception state.
void warm_thread_storage();

// Runs `warm_thread_storage` on every thread of `pool` that is idle within a short deadline.
void warm_executor_threads(arrow::internal::Executor* pool);

// Runs `warm_thread_storage` once on every thread of Arrow's CPU and I/O pools (started before
// the engine was loaded). Once per process; a pool thread busy elsewhere is left as it is.
void warm_pool_thread_storage();

}  // namespace kw
