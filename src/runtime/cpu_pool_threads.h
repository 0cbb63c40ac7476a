// The threads of Arrow's CPU pool, which Arrow starts on demand: started at the first open and
// kept, so that no statement has the pool start one.
#pragma once

#include <arrow/util/type_fwd.h>

#include <chrono>

namespace kw::runtime {

// Whether every thread of `pool` is running, starting the missing ones first, so that handing it
// work never has to start a thread. Arrow's parallel Parquet reads and writes return as soon as
// the pool cannot start one (the address space spent) with the work already queued, which then
// reads the frames it was given after they are gone: they may use only a pool answered true
// here. False from a thread of the pool itself, while the pool's threads stay busy with other
// work, and under a memory cap.
bool all_threads_started(arrow::internal::ThreadPool& pool);

// Has `pool` start its threads until `want` of them run (at most its capacity); answers how
// many it is known to run. `wait` bounds the wait, as the pool's threads may be busy with long
// work of others.
int threads_started(arrow::internal::ThreadPool& pool, int want, std::chrono::milliseconds wait);

// Starts every thread of Arrow's CPU pool (the first open).
void start_cpu_pool_threads();

}  // namespace kw::runtime
