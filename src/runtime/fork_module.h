// The process's one answer to fork: a single registration with the C library, its steps in one
// declared order.
//
// Before a fork the forking thread takes, in order: the outer fork-safe locks, the lock hooks
// below (in their order), the leaf fork-safe locks, the inner ones (a thread's start), and then
// Arrow's pools (whose handler is registered before ours, so the C library runs it after ours:
// a thread asks a pool for a worker while it holds our thread-start lock). After the fork both
// sides release them in reverse; the child then runs the child resets below, in their order.
//
// A child forked while other threads are inside the C library, the C++ runtime or Python's
// import machinery can still inherit one of their locks held: those are theirs, not ours.
#pragma once

namespace kw::runtime {

// Locks of state that are not fork-safe mutexes, taken before a fork and released after it on
// both sides, in this order. Each is held by its owners without any other lock of the engine.
enum class ForkLock {
  kNativeCalls,     // the bindings' list of calls inside the engine
  kParquetDecodes,  // decodes of one file underway, shared between readers
  kCount
};

// What a forked child forgets of its parent, in this order, once every lock is released.
enum class ChildReset {
  kThreadPool,       // the pool's threads are the parent's
  kNativeCalls,      // the calls the parent's threads were making
  kParquetDecodes,   // decodes the parent's threads were making
  kFileLocks,        // the locks the parent's descriptors hold
  kProcessHelpers,   // helpers whose threads are the parent's
  kRootLocks,        // the project roots the parent's engines hold
  kRefreshWorkers,   // the parent's embedding refresh workers
  kRandomNames,      // a fork is counted, so no pool of random bytes is reused
  kMainThread,       // the forking thread is the child's main thread
  kCount
};

// Registered as the library loads (a namespace-scope initialiser), never on first use: a fork
// beside a registration could see it half made. Return true so they can initialise a constant.
bool on_fork_lock(ForkLock lock, void (*take)(), void (*release)());
bool on_fork_child(ChildReset phase, void (*reset)());

}  // namespace kw::runtime
