#include "algorithms/flow_projection.h"

#include <map>

namespace kw::algorithms {

AlgoResult<std::vector<FlowEdge>> build_flow_projection(const AlgorithmProjection& projection) {
  const auto no_uuid = [] {
    return std::unexpected(AlgorithmError::execution_failed("path node has no UUID identity"));
  };
  std::map<UuidBytes, FlowEdge> edges;
  for (size_t p = 0; p < projection.nodes.size(); ++p) {
    if (p >= projection.node_uuids.size()) return no_uuid();
    for (const auto& entry : projection.neighbours_at(p)) {
      if (entry.target >= projection.node_uuids.size()) return no_uuid();
      FlowEdge edge{entry.edge_uuid, projection.node_uuids[p],
                    projection.node_uuids[entry.target], entry.weight};
      if (!projection.directed && edge.target_uuid < edge.source_uuid) {
        std::swap(edge.source_uuid, edge.target_uuid);
      }
      const auto [it, inserted] = edges.try_emplace(edge.edge_uuid, edge);
      if (!inserted && !(it->second == edge)) {
        return std::unexpected(AlgorithmError::execution_failed(
            "capacity adjacency has conflicting rows for one edge UUID"));
      }
    }
  }
  std::vector<FlowEdge> out;
  out.reserve(edges.size());
  for (auto& [uuid, edge] : edges) out.push_back(edge);
  return out;
}

}  // namespace kw::algorithms
