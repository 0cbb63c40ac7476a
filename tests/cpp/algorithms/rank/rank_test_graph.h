// Small projections built straight from edge lists for the rank members' tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "algorithms/projection/algorithm_projection.h"

namespace kw::algorithms::testing {

using Edge = std::pair<uint64_t, uint64_t>;

// Node position i has surrogate i + 1 and a UUID holding i + 1 big-endian in its last bytes;
// edge k has surrogate k + 1 and a UUID starting with 0xEE. `directed` false lists every edge
// at both ends, as the projection does for both directions.
inline AlgorithmProjection rank_projection(uint64_t n, const std::vector<Edge>& edges,
                                           bool directed) {
  AlgorithmProjection projection;
  projection.directed = directed;
  for (uint64_t i = 0; i < n; ++i) {
    projection.nodes.push_back(i + 1);
    UuidBytes uuid{};
    for (int b = 0; b < 8; ++b) uuid[15 - b] = static_cast<uint8_t>((i + 1) >> (8 * b));
    projection.node_uuids.push_back(uuid);
  }
  std::vector<std::vector<ProjectedEdge>> lists(n);
  for (uint64_t k = 0; k < edges.size(); ++k) {
    ProjectedEdge entry;
    entry.edge_id = k + 1;
    entry.edge_uuid[0] = 0xEE;
    for (int b = 0; b < 8; ++b) entry.edge_uuid[15 - b] = static_cast<uint8_t>((k + 1) >> (8 * b));
    const auto [a, b] = edges[k];
    entry.target = b;
    lists[a].push_back(entry);
    if (!directed && a != b) {
      entry.target = a;
      lists[b].push_back(entry);
    }
  }
  projection.offsets.push_back(0);
  for (auto& list : lists) {
    std::ranges::sort(list, [](const ProjectedEdge& x, const ProjectedEdge& y) {
      return std::pair(x.edge_id, x.target) < std::pair(y.edge_id, y.target);
    });
    projection.entries.insert(projection.entries.end(), list.begin(), list.end());
    projection.offsets.push_back(projection.entries.size());
  }
  projection.index_uuids();
  return projection;
}

}  // namespace kw::algorithms::testing
