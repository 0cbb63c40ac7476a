// Where the loops of the counting and expansion operators look at the call's cancellation.
#pragma once

#include <cstdint>

#include "contract/cancellation.h"
#include "contract/error.h"

namespace kw::exec {

// The cancelled error once the call running on this thread is cancelled. Only every
// `kCancellationStride`-th call on a thread looks, so that a loop can call it once per node or
// path step and still stop within milliseconds of the cancel.
inline constexpr uint32_t kCancellationStride = 256;

// The same check made at once: for the start of a task of many steps.
inline Status cancellation_check() {
  if (CallCancellationScope::requested()) return fail(call_cancelled_error());
  return {};
}

inline Status cancellation_point() {
  static thread_local uint32_t calls = 0;
  if (++calls < kCancellationStride) return {};
  calls = 0;
  return cancellation_check();
}

}  // namespace kw::exec
