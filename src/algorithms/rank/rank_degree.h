// The rank family's out-degree (or total degree) centrality.
#pragma once

#include "algorithms/framework/algorithm_registry.h"

namespace kw::algorithms {

inline constexpr uint8_t kRankDegreeIndex = 4;

// The capability record every rank member shares but for its index.
AlgorithmCapability rank_capability(uint8_t index);

class DegreeRank final : public AlgorithmImplementation {
 public:
  AlgorithmCapability capability() const override { return rank_capability(kRankDegreeIndex); }
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;
};

}  // namespace kw::algorithms
