// The canonical minimum cut: nodes placed one at a time in UUID order, each placement tested
// with a maximum flow on a contracted graph.
#pragma once

#include <optional>
#include <vector>

#include "algorithms/paths/flow_max_flow.h"

namespace kw::algorithms {

struct MinCutResult {
  std::vector<UuidBytes> source_partition;  // ascending; holds the source, never the sink
  std::vector<FlowEdge> cut_edges;          // ascending edge UUID
  double cut_value = 0.0;                   // crossing capacities summed in edge UUID order
};

// Flow values computed in different orders differ in their last bits; two values agree within
// 1e-9 of the total validated capacity (integer capacities under 10^9 in total still compare
// exactly).
bool flow_values_agree(double a, double b, double tolerance);

// Whether a UUID is among UUIDs sorted ascending.
bool sorted_holds(const std::vector<UuidBytes>& sorted, const UuidBytes& uuid);

AlgoResult<MinCutResult> minimum_cut(const std::vector<UuidBytes>& node_uuids,
                                     const std::vector<FlowEdge>& flow_edges,
                                     const UuidBytes& source, const UuidBytes& sink, bool directed,
                                     const AlgorithmExecutionContext& context);

}  // namespace kw::algorithms
