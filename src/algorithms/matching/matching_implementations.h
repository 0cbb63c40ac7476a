// The analyze family's exact matchings as implementation objects, and the bodies they call.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/framework/algorithm_registry.h"
#include "algorithms/structure/spanning_forest_graph.h"

namespace kw::algorithms {

inline constexpr uint8_t kMaxWeightMatchingIndex = 12;
inline constexpr uint8_t kMaxCardinalityMatchingIndex = 13;

// Matched edges in edge order ((lo, hi, edge UUID) ascending): the unique matching of largest
// total weight, then most edges, then holding the lowest edge index where two differ.
AlgoResult<std::vector<WeightedEdge>> max_weight_matching(const AlgorithmProjection& projection,
                                                          const AlgorithmExecutionContext& context);

// One matched edge of the cardinality matching; lo < hi in UUID byte order.
struct CardinalityMatchedEdge {
  UuidBytes edge_uuid{};
  UuidBytes lo{};
  UuidBytes hi{};

  bool operator==(const CardinalityMatchedEdge&) const = default;
};

// Weights are left out of account: every record counts 0.0 and the edges are numbered by edge
// UUID, so the result is a maximum-cardinality matching, in edge UUID order. A relationship
// may arrive once from each end; its records merge into one edge.
AlgoResult<std::vector<CardinalityMatchedEdge>> match_maximum_cardinality(
    std::span<const UuidBytes> node_uuids, std::span<const WeightedEdge> edge_records,
    const AlgorithmExecutionContext& context);

AlgoResult<std::vector<CardinalityMatchedEdge>> max_cardinality_matching(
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
