// Small graphs for the analyze tests: node k has a UUID whose order is the order of k, and the
// projection can list the nodes in any order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/framework/algorithm_registry.h"

namespace kw::algorithms::testing {

inline UuidBytes key_uuid(uint32_t key, uint8_t kind = 0x10) {
  UuidBytes u{};
  u[0] = kind;
  u[13] = static_cast<uint8_t>(key >> 16);
  u[14] = static_cast<uint8_t>(key >> 8);
  u[15] = static_cast<uint8_t>(key);
  return u;
}
inline UuidBytes edge_key_uuid(uint32_t index) { return key_uuid(index, 0x20); }

// Edge i joins keys (a, b) with weight weights[i] (1.0 when absent). `position_of_key` gives the
// projection position of every key; directed projections list an edge at its source only,
// undirected ones at both ends.
inline AlgorithmProjection make_projection(uint32_t nodes,
                                           const std::vector<std::pair<uint32_t, uint32_t>>& edges,
                                           bool directed,
                                           std::vector<uint32_t> position_of_key = {},
                                           const std::vector<double>& weights = {}) {
  if (position_of_key.empty()) {
    position_of_key.resize(nodes);
    std::iota(position_of_key.begin(), position_of_key.end(), 0u);
  }
  AlgorithmProjection p;
  p.directed = directed;
  p.nodes.resize(nodes);
  p.node_uuids.resize(nodes);
  for (uint32_t k = 0; k < nodes; ++k) {
    p.nodes[position_of_key[k]] = 100 + position_of_key[k];
    p.node_uuids[position_of_key[k]] = key_uuid(k);
  }
  std::vector<std::vector<ProjectedEdge>> rows(nodes);
  for (uint32_t i = 0; i < edges.size(); ++i) {
    const auto [a, b] = edges[i];
    const double w = i < weights.size() ? weights[i] : 1.0;
    rows[position_of_key[a]].push_back({edge_key_uuid(i), 1000 + i, position_of_key[b], w});
    if (!directed) rows[position_of_key[b]].push_back({edge_key_uuid(i), 1000 + i, position_of_key[a], w});
  }
  p.offsets.push_back(0);
  for (auto& row : rows) {
    std::ranges::sort(row, [](const ProjectedEdge& x, const ProjectedEdge& y) {
      return std::tie(x.edge_id, x.target) < std::tie(y.edge_id, y.target);
    });
    for (const auto& e : row) p.entries.push_back(e);
    p.offsets.push_back(p.entries.size());
  }
  p.index_uuids();
  return p;
}

// A fixed shuffle of 0..n-1.
// `count` relationships between random ends, repeatable by `seed`; with `loops`, about one in
// sixteen is a loop.
inline std::vector<std::pair<uint32_t, uint32_t>> random_edges(uint32_t nodes, size_t count,
                                                               uint64_t seed, bool loops) {
  std::vector<std::pair<uint32_t, uint32_t>> edges;
  for (size_t i = 0; i < count; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    const auto a = static_cast<uint32_t>((seed >> 33) % nodes);
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    const auto b = loops && (seed >> 60) == 0 ? a : static_cast<uint32_t>((seed >> 33) % nodes);
    edges.emplace_back(a, b);
  }
  return edges;
}

inline std::vector<uint32_t> shuffled_positions(uint32_t n, uint32_t seed) {
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (uint32_t i = n; i > 1; --i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    std::swap(order[i - 1], order[(state >> 33) % i]);
  }
  return order;
}

// What one run of a member gives: its cells as text (or its failure) and the checkpoints it took.
struct Outcome {
  std::string text;
  uint64_t checkpoints = 0;
  bool operator==(const Outcome&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << o.text << " after " << o.checkpoints << " checkpoints";
}

// Runs `object` under an iteration limit; `cell` writes each value, `row_end` closes each row.
template <typename Cell>
Outcome run_member(const AlgorithmImplementation& object, const AlgorithmProjection& projection,
                   uint64_t max_iterations, Cell&& cell, std::string_view row_end = "") {
  AlgorithmLimits limits;
  limits.max_iterations = max_iterations;
  const AlgorithmExecutionContext context(limits);
  auto output = object.execute(projection, context);
  Outcome outcome;
  outcome.checkpoints = context.iterations_used();
  if (!output) {
    outcome.text = output.error().fmt();
    return outcome;
  }
  for (const auto& row : output->rows) {
    for (const auto& value : row) outcome.text += cell(value) + " ";
    outcome.text += row_end;
  }
  return outcome;
}

}  // namespace kw::algorithms::testing
