// How many CPUs this process may really use.
#pragma once

#include <cstddef>

namespace kw::runtime {

// The smallest of the CPUs the system reports, the process's affinity mask and its cgroup CPU
// quota (rounded up), at least 1. A container limited to two CPUs on a large host reports the
// host's count; sizing thread pools by that starts threads that only contend, and each one
// reserves stack and allocator address space that an address-space limit may not have.
size_t usable_cpu_count();

// Lowers Arrow's shared CPU pool to `usable_cpu_count()` unless the user sized it through
// OMP_NUM_THREADS or OMP_THREAD_LIMIT. Idempotent; never raises the pool.
void fit_cpu_pool_to_usable_cpus();

}  // namespace kw::runtime
