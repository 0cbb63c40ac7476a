// Small in-memory projections for the paths bodies: node n (0-based position) has surrogate
// n + 1 and a UUID ending in n; edge k (1-based) has edge_id k and a UUID ending in k.
#pragma once

#include <cstdint>
#include <vector>

#include "algorithms/projection/algorithm_projection.h"

namespace kw::algorithms::testing {

inline UuidBytes node_id_uuid(uint64_t n) {
  UuidBytes u{};
  u[0] = 0x10;
  u[14] = static_cast<uint8_t>(n >> 8);
  u[15] = static_cast<uint8_t>(n);
  return u;
}

inline UuidBytes edge_id_uuid(uint64_t k) {
  UuidBytes u{};
  u[0] = 0x20;
  u[13] = static_cast<uint8_t>(k >> 16);
  u[14] = static_cast<uint8_t>(k >> 8);
  u[15] = static_cast<uint8_t>(k);
  return u;
}

struct TestEdge {
  uint64_t from;
  uint64_t to;
  double weight = 1.0;
};

// UUIDs for graphs past node_id_uuid's 16 bits: the mixed first half spreads them in the
// projection's UUID index.
inline UuidBytes wide_node_uuid(uint64_t n) {
  UuidBytes u = node_id_uuid(n);
  const uint64_t mixed = (n + 1) * 0x9E3779B97F4A7C15ULL;
  for (int i = 1; i < 8; ++i) u[static_cast<size_t>(i)] = static_cast<uint8_t>(mixed >> (8 * i));
  u[13] = static_cast<uint8_t>(n >> 16);
  return u;
}

// Adjacency lists in (edge_id, target) order, as the projection builder leaves them; an
// undirected graph lists each edge under both ends.
inline AlgorithmProjection paths_graph(uint64_t n, const std::vector<TestEdge>& edges,
                                       bool directed = true,
                                       UuidBytes (*uuid_of)(uint64_t) = node_id_uuid) {
  AlgorithmProjection p;
  p.directed = directed;
  for (uint64_t i = 0; i < n; ++i) {
    p.nodes.push_back(i + 1);
    p.node_uuids.push_back(uuid_of(i));
  }
  std::vector<std::vector<ProjectedEdge>> lists(n);
  for (size_t k = 0; k < edges.size(); ++k) {
    const auto& e = edges[k];
    lists[e.from].push_back({edge_id_uuid(k + 1), k + 1, e.to, e.weight});
    if (!directed && e.from != e.to) {
      lists[e.to].push_back({edge_id_uuid(k + 1), k + 1, e.from, e.weight});
    }
  }
  p.offsets.push_back(0);
  for (auto& list : lists) {
    for (auto& entry : list) p.entries.push_back(entry);
    p.offsets.push_back(p.entries.size());
  }
  p.index_uuids();
  return p;
}

inline std::vector<UuidBytes> uuids_of(const std::vector<uint64_t>& positions) {
  std::vector<UuidBytes> out;
  for (const uint64_t p : positions) out.push_back(node_id_uuid(p));
  return out;
}

}  // namespace kw::algorithms::testing
