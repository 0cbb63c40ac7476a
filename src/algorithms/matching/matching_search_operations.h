// Small reads of the search over its vertex records and over the leaf cycles that a dual
// update hands back. A position or vertex index outside its table is the caller's fault.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/matching/matching_state.h"

namespace kw::algorithms {

// The smallest of `earlier` and the duals of the outer vertices in [start, end); on equal
// values the earlier one is kept.
const MatchingObjective& min_outer_vertex_dual(std::span<const VertexLabel> labels,
                                               std::span<const MatchingVertex> vertices,
                                               size_t start, size_t end,
                                               const MatchingObjective& earlier);

std::vector<VertexLabel> gather_labels(std::span<const MatchingVertex> vertices,
                                       std::span<const uint64_t> list);

std::vector<uint64_t> gather_at(std::span<const uint64_t> positions,
                                std::span<const uint64_t> table);

// For each consecutive pair (p, q) of positions on a leaf cycle: edges[p] walking forward
// (+1), edges[q] walking backward (−1).
std::vector<uint64_t> cycle_walk_edges(std::span<const uint64_t> positions, int direction,
                                       std::span<const uint64_t> edges);

// (vertex, mate, matched edge) for each vertex of `list` whose mate is not in `within`.
std::vector<CrossingMate> external_mates(std::span<const MatchingVertex> vertices,
                                         std::span<const uint64_t> list,
                                         std::span<const uint64_t> within);

}  // namespace kw::algorithms
