// The edge list of the flow, cut and Steiner algorithms: one record per edge UUID.
#pragma once

#include <vector>

#include "algorithms/algorithm_projection.h"

namespace kw::algorithms {

struct FlowEdge {
  UuidBytes edge_uuid{};
  UuidBytes source_uuid{};
  UuidBytes target_uuid{};
  double capacity = 0.0;  // the projection weight
  bool operator==(const FlowEdge&) const = default;
};

// Ascending by edge UUID; an undirected edge has its smaller endpoint UUID first.
AlgoResult<std::vector<FlowEdge>> build_flow_projection(const AlgorithmProjection& projection);

}  // namespace kw::algorithms
