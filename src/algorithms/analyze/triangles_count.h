// Triangles and the global clustering coefficient of the selection taken as a simple
// undirected graph.
#pragma once

#include <span>

#include "algorithms/analyze/analyze_uuid_graph.h"

namespace kw::algorithms {

AlgoResult<uint64_t> run_triangle_count(std::span<const UuidBytes> nodes,
                                        std::span<const UuidTriple> edges,
                                        const AlgorithmExecutionContext& context);

AlgoResult<double> run_transitivity(std::span<const UuidBytes> nodes,
                                    std::span<const UuidTriple> edges,
                                    const AlgorithmExecutionContext& context);

// The same over a member's source (analyze_uuid_graph.h).
AlgoResult<uint64_t> run_triangle_count(const UuidGraphSource& source,
                                        const AlgorithmExecutionContext& context);
AlgoResult<double> run_transitivity(const UuidGraphSource& source,
                                    const AlgorithmExecutionContext& context);

// 3T / W; W > 0.
AlgoResult<double> transitivity_ratio(uint64_t triangles, uint64_t wedges);

}  // namespace kw::algorithms
