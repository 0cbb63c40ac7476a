// One depth-first low-link search over the selection as an undirected multigraph: its
// articulation points and bridges.
#pragma once

#include <cstdint>
#include <vector>

#include "algorithms/projection/algorithm_projection.h"

namespace kw::algorithms {

struct LowLinkResult {
  std::vector<uint64_t> articulation_points;  // node surrogates, ascending node UUID
  std::vector<uint64_t> bridges;              // edge surrogates, ascending (lower, upper, edge)
};

AlgoResult<LowLinkResult> analyze_lowlink(const AlgorithmProjection& projection,
                                          const AlgorithmExecutionContext& context);

class ArticulationPoints final : public AlgorithmImplementation {
 public:
  AlgorithmCapability capability() const override;
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;
};

class Bridges final : public AlgorithmImplementation {
 public:
  AlgorithmCapability capability() const override;
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;
};

}  // namespace kw::algorithms
