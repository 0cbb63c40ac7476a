// The k-core number of every selected node over the undirected simple graph.
#pragma once

#include <cstdint>
#include <vector>

#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/framework/algorithm_registry.h"

namespace kw::algorithms {

// One core number per selected node in node order; direction, self-loops, parallel
// relationships and weights play no part.
AlgoResult<std::vector<uint64_t>> core_numbers(const AlgorithmProjection& projection,
                                               const AlgorithmExecutionContext& context);

}  // namespace kw::algorithms
