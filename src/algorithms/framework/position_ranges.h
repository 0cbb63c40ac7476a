// Work over node positions in fixed ranges spread over a call's threads. A range writes only
// its own items, so what a body computes does not depend on the thread count.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>

#include "algorithms/framework/algorithm_registry.h"

namespace kw::algorithms {

// Positions per range: small enough to balance skewed rows, large enough to keep the hand-over
// cheap.
inline constexpr uint64_t kPositionRange = uint64_t{1} << 13;

// Whether `for_position_ranges` over `count` items runs its ranges one after another on the
// calling thread.
inline bool runs_alone(const AlgorithmExecutionContext& context, uint64_t count, uint64_t range) {
  return context.threads() <= 1 || count <= std::max<uint64_t>(range, 1);
}

// Runs `body(begin, end)` over consecutive ranges of [0, count), `range` items each, on up to
// `context.threads()` threads (fewer when the pool cannot start them). The failure answered is
// the one of the lowest failing range: the one a run on one thread meets first.
AlgoStatus for_position_ranges(const AlgorithmExecutionContext& context, uint64_t count,
                               uint64_t range,
                               const std::function<AlgoStatus(uint64_t, uint64_t)>& body);

}  // namespace kw::algorithms
