// The exact number of automorphisms of the selection: colour refinement to canonical
// partitions and an individualisation-refinement search under a state budget.
#pragma once

#include <span>
#include <vector>

#include "algorithms/analyze/analyze_uuid_graph.h"

namespace kw::algorithms {

// Multiplicities over vertex indexes (rank of the node UUID), row-major.
struct AutomorphismGraph {
  uint64_t n = 0;
  std::vector<uint64_t> matrix;
  bool directed = true;
};

struct ColorPartition {
  std::vector<uint64_t> colors;
  std::vector<std::vector<uint64_t>> cells;
};

// `edges` hold one triple per relationship: (edge, first, second), the second-smaller
// endpoint first when undirected.
AlgoResult<AutomorphismGraph> build_automorphism_graph(std::span<const UuidBytes> nodes,
                                                       std::span<const UuidTriple> edges,
                                                       bool directed,
                                                       const AlgorithmExecutionContext& context);

AlgoResult<ColorPartition> initial_coloring(const AutomorphismGraph& graph,
                                            const AlgorithmExecutionContext& context);
AlgoResult<ColorPartition> individualize_vertex(const AutomorphismGraph& graph,
                                                const ColorPartition& partition, uint64_t vertex,
                                                const AlgorithmExecutionContext& context);
AlgoResult<bool> is_automorphism(const AutomorphismGraph& graph, std::span<const uint64_t> map,
                                 const AlgorithmExecutionContext& context);

AlgoResult<uint64_t> count_graph_automorphisms(const AutomorphismGraph& graph,
                                               const AlgorithmExecutionContext& context);

class CountAutomorphismsObject final : public AlgorithmImplementation {
 public:
  explicit CountAutomorphismsObject(bool directed) : directed_(directed) {}
  AlgorithmCapability capability() const override;
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;

 private:
  bool directed_;
};

}  // namespace kw::algorithms
