// The edge list of the flow, cut and Steiner algorithms: one record per edge UUID.
#pragma once

#include <vector>

#include "algorithms/projection/algorithm_projection.h"

namespace kw::algorithms {

struct FlowEdge {
  UuidBytes edge_uuid{};
  UuidBytes source_uuid{};
  UuidBytes target_uuid{};
  double capacity = 0.0;  // the projection weight
  bool operator==(const FlowEdge&) const = default;
};

// The projection positions of a flow edge's source_uuid and target_uuid.
struct FlowEndpoints {
  uint64_t source = 0;
  uint64_t target = 0;
};

// Ascending by edge UUID; an undirected edge has its smaller endpoint UUID first. With
// `endpoints`, it receives one entry per returned edge.
AlgoResult<std::vector<FlowEdge>> build_flow_projection(
    const AlgorithmProjection& projection, std::vector<FlowEndpoints>* endpoints = nullptr);

}  // namespace kw::algorithms
