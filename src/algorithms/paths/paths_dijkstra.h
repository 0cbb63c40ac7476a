// Single-source shortest paths over non-negative weights, and the A* search to one target.
#pragma once

#include <optional>
#include <unordered_map>
#include <vector>

#include "algorithms/paths/paths_search.h"

namespace kw::algorithms {

// Position to the A* estimate of the remaining cost.
using HeuristicValues = std::unordered_map<uint64_t, double>;

AlgoStatus validate_dijkstra_weights(const AlgorithmProjection& projection, WorkMeter& meter,
                                     std::string_view message);

// `source` and `target` are positions. Without a target: one record per reached node, ascending.
AlgoResult<std::vector<PathRecord>> dijkstra_shortest_paths(const AlgorithmProjection& projection,
                                                            uint64_t source,
                                                            std::optional<uint64_t> target,
                                                            const AlgorithmExecutionContext& context);

// The same search as rows of `id`'s catalogue columns; to every node, written as columns.
AlgoResult<AlgorithmOutput> dijkstra_shortest_path_output(
    const AlgorithmProjection& projection, AlgorithmId id, uint64_t source,
    std::optional<uint64_t> target, const AlgorithmExecutionContext& context);

// The search proper, without the entry, weight and selection checks.
AlgoResult<std::vector<PathRecord>> dijkstra_search(const AlgorithmProjection& projection,
                                                    uint64_t source, std::optional<uint64_t> target,
                                                    WorkMeter& meter);

// Every ordered pair of distinct nodes with a path: start nodes ascending, then targets.
AlgoResult<std::vector<PathRecord>> dijkstra_all_pairs_paths(const AlgorithmProjection& projection,
                                                             const AlgorithmExecutionContext& context);

// No record (not an error) when the target cannot be reached.
AlgoResult<std::optional<PathRecord>> astar_shortest_path(
    const AlgorithmProjection& projection, uint64_t source, uint64_t target,
    const std::optional<HeuristicValues>& heuristic, const AlgorithmExecutionContext& context);

}  // namespace kw::algorithms
