// The weighted modularity (resolution 1) of a given partition of the undirected selection.
#pragma once

#include "algorithms/analyze_family.h"
#include "algorithms/analyze_uuid_graph.h"

namespace kw::algorithms {

class ModularityObject final : public AlgorithmImplementation {
 public:
  explicit ModularityObject(PartitionMap partition) : partition_(std::move(partition)) {}
  AlgorithmCapability capability() const override;
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;

 private:
  PartitionMap partition_;
};

}  // namespace kw::algorithms
