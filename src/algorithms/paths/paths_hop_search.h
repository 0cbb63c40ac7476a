// The shortest-path bodies whose candidates carry their hop edge ids: Floyd-Warshall,
// delta-stepping and Yen's k shortest paths.
#pragma once

#include <compare>
#include <optional>
#include <vector>

#include "algorithms/paths/paths_search.h"

namespace kw::algorithms {

struct HopCandidate {
  std::vector<uint64_t> path;  // positions, start first
  double cost = 0.0;
  std::vector<uint64_t> edge_ids;  // one per hop
};

// Cost (total order), then the node sequence, then the edge ids; a proper prefix first.
std::strong_ordering compare_hops(const HopCandidate& a, const HopCandidate& b);

AlgoResult<std::vector<PathRecord>> floyd_warshall_all_pairs(const AlgorithmProjection& projection,
                                                             const AlgorithmExecutionContext& context);

AlgoResult<std::vector<PathRecord>> delta_stepping_shortest_paths(
    const AlgorithmProjection& projection, uint64_t source, std::optional<uint64_t> target,
    const AlgorithmExecutionContext& context);

// The same search as rows of `id`'s catalogue columns; to every node, written as columns.
AlgoResult<AlgorithmOutput> delta_stepping_output(const AlgorithmProjection& projection,
                                                  AlgorithmId id, uint64_t source,
                                                  std::optional<uint64_t> target,
                                                  const AlgorithmExecutionContext& context);

AlgoResult<std::vector<HopCandidate>> yens_k_shortest_paths(const AlgorithmProjection& projection,
                                                            uint64_t source, uint64_t target,
                                                            uint64_t k,
                                                            const AlgorithmExecutionContext& context);

// Every ordered pair (s, t) with t reachable from s in one or more steps: sources by UUID, then
// targets by UUID.
AlgoResult<std::vector<std::pair<uint64_t, uint64_t>>> compute_transitive_closure(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context);

}  // namespace kw::algorithms
