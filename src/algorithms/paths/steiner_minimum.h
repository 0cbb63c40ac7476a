// The exact minimum Steiner tree: an include/exclude search over the candidate edges in edge
// UUID order, pruned by the best tree so far and by cycles.
#pragma once

#include <vector>

#include "algorithms/paths/flow_projection.h"

namespace kw::algorithms {

inline constexpr uint64_t kMaxSteinerCandidates = 4096;

struct SteinerEdge {
  UuidBytes edge_uuid{};
  UuidBytes source_uuid{};  // the smaller endpoint
  UuidBytes target_uuid{};
  double weight = 0.0;
  bool operator==(const SteinerEdge&) const = default;
};

// The cheapest tree joining the terminals: least weight, then fewest edges, then the smallest
// edge UUID list; ascending by edge UUID. Each search step spends one unit of the iteration
// and of the state-space budget.
AlgoResult<std::vector<SteinerEdge>> minimum_steiner_tree(const std::vector<UuidBytes>& node_uuids,
                                                          const std::vector<FlowEdge>& edges,
                                                          const std::vector<UuidBytes>& terminals,
                                                          const AlgorithmExecutionContext& context);

}  // namespace kw::algorithms
