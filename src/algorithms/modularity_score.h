// The weighted modularity (resolution 1) of a given partition of the undirected selection.
#pragma once

#include "algorithms/analyze_family.h"
#include "algorithms/analyze_uuid_graph.h"
#include "algorithms/stepped_checkpoint.h"

namespace kw::algorithms {

// Every edge once, in ascending edge UUID order, from the weighted listings of the projection;
// two listings of one edge UUID must agree on their ends and weight. Each listing is one step
// of `steps`; `member` names the algorithm in the failure texts.
AlgoResult<std::vector<UuidTriple>> collect_weighted_uuid_edges(
    const AlgorithmProjection& projection, SteppedCheckpoint& steps, std::string_view member);

class ModularityObject final : public AlgorithmImplementation {
 public:
  explicit ModularityObject(const PartitionMap& partition);
  explicit ModularityObject(std::shared_ptr<const PartitionColumn> partition)
      : partition_(std::move(partition)) {}
  AlgorithmCapability capability() const override;
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;

 private:
  std::shared_ptr<const PartitionColumn> partition_;
};

}  // namespace kw::algorithms
