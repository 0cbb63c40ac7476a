// Small projections built straight from edge lists for the rank members' tests.
#pragma once

#include <arrow/api.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "algorithms/framework/algorithm_output.h"
#include "algorithms/projection/algorithm_projection.h"

namespace kw::algorithms::testing {

using Edge = std::pair<uint64_t, uint64_t>;

// A rank output's (node UUID, score) pairs in row order, whether it came as rows or as columns.
inline std::vector<std::pair<UuidBytes, double>> scored_nodes(const AlgorithmOutput& output) {
  std::vector<std::pair<UuidBytes, double>> out;
  for (const auto& row : output.rows) {
    out.emplace_back(std::get<UuidBytes>(row[0]), std::get<double>(row[1]));
  }
  if (!output.columns.empty()) {
    const auto& nodes = static_cast<const arrow::FixedSizeBinaryArray&>(*output.columns[0]);
    const auto& scores = static_cast<const arrow::DoubleArray&>(*output.columns[1]);
    for (int64_t i = 0; i < scores.length(); ++i) {
      UuidBytes uuid{};
      std::copy_n(nodes.GetValue(i), uuid.size(), uuid.begin());
      out.emplace_back(uuid, scores.Value(i));
    }
  }
  return out;
}

inline std::vector<double> output_scores(const AlgorithmOutput& output) {
  std::vector<double> scores;
  for (const auto& [node, score] : scored_nodes(output)) scores.push_back(score);
  return scores;
}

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
