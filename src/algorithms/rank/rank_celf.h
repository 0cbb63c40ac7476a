// CELF influence maximisation under the independent cascade model with reproducible coins.
#pragma once

#include <cstdint>
#include <span>

#include "algorithms/rank/rank_degree.h"

namespace kw::algorithms {

inline constexpr uint8_t kRankCelfIndex = 9;

// The coin of simulation `simulation` for `edge` when `from` passes influence along it.
uint64_t celf_edge_coin(uint64_t simulation, const UuidBytes& from, const UuidBytes& edge);

// The expected number of active nodes over 100 cascades started from `seeds` (positions).
AlgoResult<double> estimate_celf_spread(const AlgorithmProjection& projection,
                                        std::span<const uint64_t> seeds,
                                        const AlgorithmExecutionContext& context);

class CelfRank final : public AlgorithmImplementation {
 public:
  AlgorithmCapability capability() const override { return rank_capability(kRankCelfIndex); }
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;
};

}  // namespace kw::algorithms
