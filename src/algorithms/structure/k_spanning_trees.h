// The k spanning trees of smallest total weight of analyze's `minimum_k_spanning_tree`: every
// selection of n - 1 edges in candidate order, kept when it is a tree, best k retained.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/structure/spanning_forest_graph.h"

namespace kw::algorithms {

struct RankedSpanningTree {
  // Positions in `KSpanningTrees::candidates`, ascending, so also in edge UUID order.
  std::vector<uint32_t> edges;
  double total_weight = 0.0;
};

struct KSpanningTrees {
  // The distinct non-loop edges, ascending by edge UUID, `lo` the smaller endpoint.
  std::vector<WeightedEdge> candidates;
  // Best first: total weight in IEEE total order, then the edge lists by edge UUID.
  std::vector<RankedSpanningTree> trees;
};

// `edge_records` may list an edge once from each end. The enumeration is exhaustive; one unit
// of work per enumeration step is what bounds it.
AlgoResult<KSpanningTrees> compute_minimum_k_spanning_trees(
    std::span<const UuidBytes> node_uuids, std::span<const WeightedEdge> edge_records, uint64_t k,
    const AlgorithmExecutionContext& context);

class MinimumKSpanningTreeObject final : public AlgorithmImplementation {
 public:
  explicit MinimumKSpanningTreeObject(uint64_t k) : k_(k) {}
  AlgorithmCapability capability() const override;
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;

 private:
  uint64_t k_;
};

}  // namespace kw::algorithms
