// The triangle-based members of the rank family: local clustering coefficient and triangles.
#pragma once

#include "algorithms/rank/rank_degree.h"

namespace kw::algorithms {

inline constexpr uint8_t kRankClusteringCoefficientIndex = 10;
inline constexpr uint8_t kRankTrianglesIndex = 11;

// Classic over both directions, Fagiolo's directed coefficient over outgoing edges.
class ClusteringCoefficientRank final : public AlgorithmImplementation {
 public:
  AlgorithmCapability capability() const override {
    return rank_capability(kRankClusteringCoefficientIndex);
  }
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;
};

// Triangles of the underlying undirected simple graph through each node.
class TrianglesRank final : public AlgorithmImplementation {
 public:
  AlgorithmCapability capability() const override { return rank_capability(kRankTrianglesIndex); }
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;
};

}  // namespace kw::algorithms
