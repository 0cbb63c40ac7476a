#pragma once

#include <mutex>

#include "contract/fork_safe_mutex.h"

namespace kw {

// Held while a thread starts, so that a fork never lands in the middle of a start. The engine's
// own starts take it by themselves; a start inside a library (Arrow's pool spawning a worker)
// is held apart by taking it around the call that may start one.
std::unique_lock<ForkSafeMutex> thread_start_apart_from_fork();

}  // namespace kw
