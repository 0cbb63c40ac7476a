// The normalised power iterations of the rank family: eigenvector centrality and HITS.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "algorithms/rank/rank_degree.h"

namespace kw::algorithms {

inline constexpr uint8_t kRankEigenvectorIndex = 5;
inline constexpr uint8_t kRankHitsHubIndex = 7;
inline constexpr uint8_t kRankHitsAuthorityIndex = 8;

struct HitsVectors {
  std::vector<double> authority;
  std::vector<double> hub;
};

// Rounds of authority and hub passes, each L2-normalised, until both vectors are within the
// tolerance of their limits (NotConverged, under `name`, when they are not by the round cap or
// when the work budget runs out first); both in node order.
AlgoResult<HitsVectors> compute_hits(const AlgorithmProjection& projection,
                                     const AlgorithmExecutionContext& context,
                                     std::string_view name);

class EigenvectorRank final : public AlgorithmImplementation {
 public:
  AlgorithmCapability capability() const override {
    return rank_capability(kRankEigenvectorIndex);
  }
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;
};

// One object for both halves; `hub` picks the vector it reports.
class HitsRank final : public AlgorithmImplementation {
 public:
  explicit HitsRank(bool hub) : hub_(hub) {}
  AlgorithmCapability capability() const override {
    return rank_capability(hub_ ? kRankHitsHubIndex : kRankHitsAuthorityIndex);
  }
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;

 private:
  bool hub_;
};

}  // namespace kw::algorithms
