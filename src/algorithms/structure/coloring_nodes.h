// Greedy first-fit node colouring in ascending node UUID order.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "algorithms/analyze/analyze_uuid_graph.h"

namespace kw::algorithms {

// One (node UUID, colour) per node, ascending node UUID.
AlgoResult<std::vector<std::pair<UuidBytes, uint64_t>>> color_nodes_greedy(
    std::span<const UuidBytes> nodes, std::span<const UuidTriple> edges,
    const AlgorithmExecutionContext& context);
AlgoResult<std::vector<std::pair<UuidBytes, uint64_t>>> color_nodes_greedy(
    const UuidGraphSource& source, const AlgorithmExecutionContext& context);

class NodeColoringObject final : public AlgorithmImplementation {
 public:
  AlgorithmCapability capability() const override;
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;
};

}  // namespace kw::algorithms
