// The implementation objects of the paths verb: each holds the caller's options for one call,
// resolves its endpoints in the projection and turns its body's result into rows.
#pragma once

#include <memory>
#include <optional>

#include "algorithms/paths/flow_min_cost.h"
#include "algorithms/paths/paths_dijkstra.h"
#include "algorithms/paths/paths_options.h"
#include "algorithms/paths/steiner_prize.h"

namespace kw::algorithms {

AlgorithmCapability paths_capability(PathsAlgorithm algorithm);

struct PathsObjectFields {
  UuidBytes source{};
  std::optional<UuidBytes> target;
  uint64_t k = 1;
  std::optional<HeuristicValues> heuristic;
  RandomWalkOptions walk;
  bool weighted = false;
  // Shared by the two min-cost objects of one call.
  std::shared_ptr<const std::vector<CostFlowEdge>> cost_edges;
  std::shared_ptr<const std::vector<UuidBytes>> terminals;
  std::shared_ptr<const std::vector<PrizeEntry>> prizes;  // one per node, in node order
};

class PathsImplementation final : public AlgorithmImplementation {
 public:
  PathsImplementation(PathsAlgorithm algorithm, std::shared_ptr<const PathsObjectFields> fields)
      : algorithm_(algorithm), fields_(std::move(fields)) {}
  AlgorithmCapability capability() const override { return paths_capability(algorithm_); }
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;

 private:
  PathsAlgorithm algorithm_;
  std::shared_ptr<const PathsObjectFields> fields_;
};

}  // namespace kw::algorithms
