// Maximum flow by shortest augmenting paths over UUID-keyed nodes and edges.
#pragma once

#include <vector>

#include "algorithms/paths/flow_projection.h"

namespace kw::algorithms {

struct EdgeFlow {
  FlowEdge edge;
  double flow = 0.0;  // net, from the edge's source_uuid to its target_uuid
};

struct MaxFlowResult {
  std::vector<EdgeFlow> edges;  // ascending edge UUID, zero flows and self-loops included
  double total_flow = 0.0;
};

// Consumes 1 + (augmenting paths) units of the shared budget. `endpoints`, when given, holds
// for each flow edge the positions in `node_uuids` of its endpoints (as build_flow_projection
// gives them); a position naming another UUID is looked up instead.
AlgoResult<MaxFlowResult> maximum_flow(const std::vector<UuidBytes>& node_uuids,
                                       const std::vector<FlowEdge>& flow_edges,
                                       const UuidBytes& source, const UuidBytes& sink,
                                       bool directed, const AlgorithmExecutionContext& context,
                                       const std::vector<FlowEndpoints>* endpoints = nullptr);

// The same run, steps and failures, without building the per-edge flows.
AlgoResult<double> maximum_flow_value(const std::vector<UuidBytes>& node_uuids,
                                      const std::vector<FlowEdge>& flow_edges,
                                      const UuidBytes& source, const UuidBytes& sink,
                                      bool directed, const AlgorithmExecutionContext& context,
                                      const std::vector<FlowEndpoints>* endpoints = nullptr);

}  // namespace kw::algorithms
