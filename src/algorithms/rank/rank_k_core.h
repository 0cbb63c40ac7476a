// The two members over core numbers: the rank member `k_core` and the cluster member
// `k_core_decomposition`, which the cluster family registers.
#pragma once

#include "algorithms/rank/rank_degree.h"

namespace kw::algorithms {

inline constexpr uint8_t kRankKCoreIndex = 12;
inline constexpr uint8_t kClusterKCoreDecompositionIndex = 17;

class KCoreRank final : public AlgorithmImplementation {
 public:
  AlgorithmCapability capability() const override { return rank_capability(kRankKCoreIndex); }
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;
};

// The community of a node is its core number itself, not renumbered.
class KCoreDecompositionCluster final : public AlgorithmImplementation {
 public:
  AlgorithmCapability capability() const override;
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;
};

}  // namespace kw::algorithms
