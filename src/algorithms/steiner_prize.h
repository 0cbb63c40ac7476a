// The prize-collecting Steiner tree: every subset of the candidate edges evaluated, the best
// minimising edge weight plus the prizes of the nodes left out.
#pragma once

#include <vector>

#include "algorithms/flow_projection.h"
#include "algorithms/steiner_minimum.h"

namespace kw::algorithms {

struct PrizeEntry {
  double prize = 0.0;
  UuidBytes node_uuid{};
};

// Ascending by edge UUID; empty when the terminal alone is best.
AlgoResult<std::vector<SteinerEdge>> prize_steiner_tree(const std::vector<UuidBytes>& node_uuids,
                                                        const std::vector<PrizeEntry>& prizes,
                                                        const std::vector<FlowEdge>& edges,
                                                        const std::vector<UuidBytes>& terminals,
                                                        bool directed,
                                                        const AlgorithmExecutionContext& context);

}  // namespace kw::algorithms
