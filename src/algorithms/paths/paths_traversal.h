// The visiting bodies of the paths verb: depth-first preorder and seeded random walks.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/framework/algorithm_registry.h"

namespace kw::algorithms {

// The bfs rows: the target alone, or every reached node by (hop count, position); the path
// follows the first-discovering predecessors. Every reached node is written as Arrow columns;
// the target alone, or a projection whose UUID list does not cover its nodes, goes through
// breadth_first_path_rows.
AlgoResult<AlgorithmOutput> breadth_first_paths(const AlgorithmProjection& projection,
                                                uint64_t source, std::optional<uint64_t> target,
                                                const AlgorithmExecutionContext& context);

// The same result as one row per reached node, each path chased through the predecessors: the
// fallback of breadth_first_paths and the reference its columns are tested against.
AlgoResult<AlgorithmOutput> breadth_first_path_rows(const AlgorithmProjection& projection,
                                                    uint64_t source,
                                                    std::optional<uint64_t> target,
                                                    const AlgorithmExecutionContext& context);

struct DfsRecord {
  uint64_t node = 0;  // position
  uint64_t depth = 0;
  uint64_t order = 0;
  bool operator==(const DfsRecord&) const = default;
};

// Preorder taking neighbours in ascending order; one unit of the shared budget per visit.
AlgoResult<std::vector<DfsRecord>> depth_first_search(const AlgorithmProjection& projection,
                                                      uint64_t source,
                                                      const AlgorithmExecutionContext& context);

uint64_t split_mix(uint64_t z);

// Walk j of start i is the same whatever `k` is: its state depends on the seed, i and j only.
AlgoResult<std::vector<std::vector<UuidBytes>>> random_walks(
    const AlgorithmProjection& projection, const std::vector<UuidBytes>& starts, uint64_t k,
    uint64_t walk_length, uint64_t seed, bool weighted, const AlgorithmExecutionContext& context);

}  // namespace kw::algorithms
