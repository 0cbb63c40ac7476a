// Kahn's indegree method: the smallest-UUID-first topological order and the acyclicity test.
#pragma once

#include <cstdint>
#include <vector>

#include "algorithms/projection/algorithm_projection.h"

namespace kw::algorithms {

// Node positions in topological order, the ready node with the smallest UUID first.
AlgoResult<std::vector<uint64_t>> compute_topological_order(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context);

class TopologicalSortObject final : public AlgorithmImplementation {
 public:
  AlgorithmCapability capability() const override;
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;
};

class IsDagObject final : public AlgorithmImplementation {
 public:
  explicit IsDagObject(bool directed) : directed_(directed) {}
  AlgorithmCapability capability() const override;
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;

 private:
  bool directed_;
};

}  // namespace kw::algorithms
