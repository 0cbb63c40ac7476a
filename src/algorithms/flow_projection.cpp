#include "algorithms/flow_projection.h"

#include <algorithm>

namespace kw::algorithms {

AlgoResult<std::vector<FlowEdge>> build_flow_projection(const AlgorithmProjection& projection) {
  const auto no_uuid = [] {
    return std::unexpected(AlgorithmError::execution_failed("path node has no UUID identity"));
  };
  std::vector<FlowEdge> edges;
  edges.reserve(projection.entries.size());
  for (size_t p = 0; p < projection.nodes.size(); ++p) {
    if (p >= projection.node_uuids.size()) return no_uuid();
    for (const auto& entry : projection.neighbours_at(p)) {
      if (entry.target >= projection.node_uuids.size()) return no_uuid();
      FlowEdge edge{entry.edge_uuid, projection.node_uuids[p],
                    projection.node_uuids[entry.target], entry.weight};
      if (!projection.directed && edge.target_uuid < edge.source_uuid) {
        std::swap(edge.source_uuid, edge.target_uuid);
      }
      edges.push_back(edge);
    }
  }
  // One row per edge UUID: an undirected edge is listed from both ends and must agree.
  std::sort(edges.begin(), edges.end(), [](const FlowEdge& a, const FlowEdge& b) {
    return a.edge_uuid < b.edge_uuid;
  });
  size_t kept = 0;
  for (size_t i = 0; i < edges.size(); ++i) {
    if (kept > 0 && edges[kept - 1].edge_uuid == edges[i].edge_uuid) {
      if (!(edges[kept - 1] == edges[i])) {
        return std::unexpected(AlgorithmError::execution_failed(
            "capacity adjacency has conflicting rows for one edge UUID"));
      }
      continue;
    }
    edges[kept++] = edges[i];
  }
  edges.resize(kept);
  return edges;
}

}  // namespace kw::algorithms
