// The analyze family's exact matchings as implementation objects, and the bodies they call.
#pragma once

#include <cstdint>
#include <vector>

#include "algorithms/algorithm_registry.h"
#include "algorithms/spanning_forest_graph.h"

namespace kw::algorithms {

inline constexpr uint8_t kMaxWeightMatchingIndex = 12;
inline constexpr uint8_t kMaxCardinalityMatchingIndex = 13;

// Matched edges in edge order ((lo, hi, edge UUID) ascending): the unique matching of largest
// total weight, then most edges, then holding the lowest edge index where two differ.
AlgoResult<std::vector<WeightedEdge>> max_weight_matching(const AlgorithmProjection& projection,
                                                          const AlgorithmExecutionContext& context);

// Every weight 0.0 and edges numbered by edge UUID: a maximum-cardinality matching, rows in
// edge UUID order.
AlgoResult<std::vector<WeightedEdge>> max_cardinality_matching(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context);

class MaxWeightMatching final : public AlgorithmImplementation {
 public:
  AlgorithmCapability capability() const override;
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;
};

class MaxCardinalityMatching final : public AlgorithmImplementation {
 public:
  AlgorithmCapability capability() const override;
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;
};

}  // namespace kw::algorithms
