// Single-source shortest paths that accept negative weights and report reachable negative
// cycles.
#pragma once

#include <optional>
#include <vector>

#include "algorithms/paths/paths_search.h"

namespace kw::algorithms {

AlgoResult<std::vector<PathRecord>> bellman_ford_shortest_paths(
    const AlgorithmProjection& projection, uint64_t source, std::optional<uint64_t> target,
    const AlgorithmExecutionContext& context);

}  // namespace kw::algorithms
