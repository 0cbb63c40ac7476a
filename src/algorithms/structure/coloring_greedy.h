// Greedy edge colouring in edge UUID order and the largest-degree-first node colouring.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "algorithms/analyze/analyze_uuid_graph.h"

namespace kw::algorithms {

// One (edge UUID, colour) per distinct edge, ascending edge UUID.
AlgoResult<std::vector<std::pair<UuidBytes, uint64_t>>> color_edges(
    std::span<const UuidBytes> nodes, std::span<const UuidTriple> edges,
    const AlgorithmExecutionContext& context);

// One (node UUID, colour) per node, ascending node UUID; colours renumbered by first
// appearance in that order, isolated nodes 0. `first_step` is the work count the steps start
// from, 0 in every run; tests start near the largest count to reach its overflow.
AlgoResult<std::vector<std::pair<UuidBytes, uint64_t>>> color_nodes_largest_first(
    std::span<const UuidBytes> nodes, std::span<const UuidTriple> edges,
    const AlgorithmExecutionContext& context, uint64_t first_step = 0);

class EdgeColoringObject final : public AlgorithmImplementation {
 public:
  AlgorithmCapability capability() const override;
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;
};

class K1ColoringObject final : public AlgorithmImplementation {
 public:
  AlgorithmCapability capability() const override;
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;
};

}  // namespace kw::algorithms
