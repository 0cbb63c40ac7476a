// One longest path of a directed acyclic graph, by hop count or by edge weight, the smaller
// path in sequence order winning every tie.
#pragma once

#include <span>
#include <vector>

#include "algorithms/analyze/analyze_uuid_graph.h"

namespace kw::algorithms {

struct LongestDagPath {
  double cost = 0.0;
  std::vector<UuidBytes> path;
};

// Each node keeps only its predecessor on its best path, its depth and its path's first
// node: memory stays linear however long the paths grow.
AlgoResult<LongestDagPath> compute_dag_longest_path(std::span<const UuidBytes> nodes,
                                                    std::span<const UuidTriple> edges,
                                                    bool weighted,
                                                    const AlgorithmExecutionContext& context);

class DagLongestPathObject final : public AlgorithmImplementation {
 public:
  explicit DagLongestPathObject(bool weighted) : weighted_(weighted) {}
  AlgorithmCapability capability() const override;
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;

 private:
  bool weighted_;
};

}  // namespace kw::algorithms
