// Maximum bipartite matching: the two sides (from a partition property or a two-colouring),
// edges oriented first side to second, then Hopcroft-Karp.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "algorithms/analyze/analyze_family.h"
#include "algorithms/analyze/analyze_uuid_graph.h"

namespace kw::algorithms {

struct Bipartition {
  std::vector<UuidBytes> first_side;   // ascending
  std::vector<UuidBytes> second_side;  // ascending
  // (edge, first-side endpoint, second-side endpoint), by (first, second, edge).
  std::vector<UuidTriple> edges;
};

// `edges`: one record per edge UUID, ascending edge UUID.
AlgoResult<Bipartition> build_bipartition(std::span<const UuidBytes> nodes,
                                          std::span<const UuidTriple> edges,
                                          const std::optional<PartitionMap>& partition,
                                          const AlgorithmExecutionContext& context);

// Matched edges sorted by (source, target, edge).
AlgoResult<std::vector<UuidTriple>> compute_max_bipartite_matching(
    const Bipartition& bipartition, const AlgorithmExecutionContext& context);

class MaxBipartiteMatchingObject final : public AlgorithmImplementation {
 public:
  explicit MaxBipartiteMatchingObject(std::optional<PartitionMap> partition)
      : partition_(std::move(partition)) {}
  AlgorithmCapability capability() const override;
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;

 private:
  std::optional<PartitionMap> partition_;
};

}  // namespace kw::algorithms
