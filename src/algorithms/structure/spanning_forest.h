// The minimum and maximum spanning forests of analyze: Kruskal over the distinct undirected
// edges, sorted by weight with full UUID tie-breaks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/structure/spanning_forest_graph.h"

namespace kw::algorithms {

// Forest edges in acceptance order, `lo` the smaller endpoint. `edge_records` may list an edge
// once from each end.
AlgoResult<std::vector<WeightedEdge>> build_spanning_forest(
    std::span<const UuidBytes> nodes, std::span<const WeightedEdge> edge_records, bool maximise,
    const AlgorithmExecutionContext& context);

class SpanningForestObject final : public AlgorithmImplementation {
 public:
  SpanningForestObject(bool maximise, uint8_t index) : maximise_(maximise), index_(index) {}
  AlgorithmCapability capability() const override;
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;

 private:
  bool maximise_;
  uint8_t index_;
};

}  // namespace kw::algorithms
