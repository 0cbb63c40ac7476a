// Minimum-cost maximum flow by successive cheapest augmenting paths, with the ties between
// optimal flows settled towards higher edge UUIDs.
#pragma once

#include <vector>

#include "algorithms/paths/flow_projection.h"

namespace kw::algorithms {

struct CostFlowEdge {
  UuidBytes edge_uuid{};
  UuidBytes source_uuid{};
  UuidBytes target_uuid{};
  double capacity = 0.0;
  double cost = 0.0;
  bool operator==(const CostFlowEdge&) const = default;
};

struct EdgeFlowRecord {
  CostFlowEdge edge;
  double flow = 0.0;  // signed, positive from source_uuid to target_uuid
  double flow_cost = 0.0;
};

struct MinCostFlowResult {
  std::vector<EdgeFlowRecord> edge_flows;  // ascending edge UUID
  double total_flow = 0.0;
  double total_cost = 0.0;
};

// The capacity projection's edges joined with the cost projection's by edge UUID.
AlgoResult<std::vector<CostFlowEdge>> build_min_cost_flow_table(const AlgorithmProjection& capacities,
                                                                const AlgorithmProjection& costs);

AlgoResult<MinCostFlowResult> minimum_cost_maximum_flow(const std::vector<UuidBytes>& node_uuids,
                                                        const std::vector<CostFlowEdge>& edges,
                                                        const UuidBytes& source,
                                                        const UuidBytes& target, bool directed,
                                                        const AlgorithmExecutionContext& context);

// One summary row, or one row per edge.
AlgoResult<AlgorithmOutput> build_min_cost_flow_output(const MinCostFlowResult& result,
                                                       const UuidBytes& source,
                                                       const UuidBytes& target, bool edges,
                                                       const AlgorithmExecutionContext& context);

}  // namespace kw::algorithms
