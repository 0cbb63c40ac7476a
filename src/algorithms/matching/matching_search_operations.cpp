/*
 * Answers small questions about vertex records, position lists and edge tables without changing
 * them. The functions are independent of each other, and those that return a list keep the order
 * of their input.
 */
#include "algorithms/matching/matching_search_operations.h"

#include <algorithm>

namespace kw::algorithms {

const MatchingObjective& min_outer_vertex_dual(std::span<const VertexLabel> labels,
                                               std::span<const MatchingVertex> vertices,
                                               size_t start, size_t end,
                                               const MatchingObjective& earlier) {
  // The returned reference points either to `earlier` or to a dual inside `vertices`, so it is
  // valid only while that object lives, and a temporary must not be kept through it.
  const MatchingObjective* best = &earlier;
  for (size_t v = start; v < end; ++v) {
    if (labels[v] == VertexLabel::kOuter && vertices[v].dual < *best) best = &vertices[v].dual;
  }
  return *best;
}

std::vector<VertexLabel> gather_labels(std::span<const MatchingVertex> vertices,
                                       std::span<const uint64_t> list) {
  std::vector<VertexLabel> out;
  out.reserve(list.size());
  for (uint64_t v : list) out.push_back(vertices[v].label);
  return out;
}

std::vector<uint64_t> gather_at(std::span<const uint64_t> positions,
                                std::span<const uint64_t> table) {
  std::vector<uint64_t> out;
  out.reserve(positions.size());
  for (uint64_t p : positions) out.push_back(table[p]);
  return out;
}

std::vector<uint64_t> cycle_walk_edges(std::span<const uint64_t> positions, int direction,
                                       std::span<const uint64_t> edges) {
  std::vector<uint64_t> out;
  for (size_t i = 0; i + 1 < positions.size(); ++i) {
    // Walking backward over positions 2, 1, 0 reads edges[1] and then edges[0]. Fewer than two
    // positions give an empty list.
    out.push_back(edges[direction > 0 ? positions[i] : positions[i + 1]]);
  }
  return out;
}

std::vector<CrossingMate> external_mates(std::span<const MatchingVertex> vertices,
                                         std::span<const uint64_t> list,
                                         std::span<const uint64_t> within) {
  std::vector<CrossingMate> out;
  for (uint64_t v : list) {
    const auto& mate = vertices[v].mate;
    // Free vertices are skipped as well. The search through `within` is linear for each matched
    // vertex.
    if (!mate || std::find(within.begin(), within.end(), mate->vertex) != within.end()) continue;
    out.push_back({v, mate->vertex, mate->edge});
  }
  return out;
}

}  // namespace kw::algorithms
