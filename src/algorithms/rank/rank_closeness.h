// Closeness (with the Wasserman-Faust correction) and harmonic closeness over outward hops.
#pragma once

#include "algorithms/rank/rank_degree.h"

namespace kw::algorithms {

inline constexpr uint8_t kRankClosenessIndex = 2;
inline constexpr uint8_t kRankHarmonicClosenessIndex = 3;

// One object for both; `harmonic` picks the formula.
class ClosenessRank final : public AlgorithmImplementation {
 public:
  explicit ClosenessRank(bool harmonic) : harmonic_(harmonic) {}
  AlgorithmCapability capability() const override {
    return rank_capability(harmonic_ ? kRankHarmonicClosenessIndex : kRankClosenessIndex);
  }
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;

 private:
  bool harmonic_;
};

}  // namespace kw::algorithms
