// The left-right planarity test (de Fraysseix-Rosenstiehl, Brandes' formulation) over the
// selection as a simple undirected graph, with explicit stacks.
#pragma once

#include <span>

#include "algorithms/analyze/analyze_uuid_graph.h"

namespace kw::algorithms {

AlgoResult<bool> run_is_planar(std::span<const UuidBytes> nodes, std::span<const UuidTriple> edges,
                               const AlgorithmExecutionContext& context);

class IsPlanarObject final : public AlgorithmImplementation {
 public:
  AlgorithmCapability capability() const override;
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;
};

}  // namespace kw::algorithms
