// Brandes' shortest-path betweenness over hop counts.
#pragma once

#include "algorithms/rank/rank_degree.h"

namespace kw::algorithms {

// Identifies this member within the rank family, so it must differ from the index of its siblings.
inline constexpr uint8_t kRankBetweennessIndex = 1;

// Keeps no fields: execute builds its working vectors anew for each source.
class BetweennessRank final : public AlgorithmImplementation {
 public:
  AlgorithmCapability capability() const override {
    return rank_capability(kRankBetweennessIndex);
  }
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;
};

}  // namespace kw::algorithms
