// In-memory projections for the cluster member tests: nodes 0..n-1 with UUIDs ending in
// position + 1, edges listed under their source (and their target when undirected).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/cluster/cluster_family.h"

namespace kw::algorithms::testing {

using EdgeList = std::vector<std::pair<uint64_t, uint64_t>>;

inline AlgorithmProjection make_projection(uint64_t n, const EdgeList& edges,
                                           bool directed = false) {
  AlgorithmProjection p;
  p.directed = directed;
  std::vector<std::vector<ProjectedEdge>> rows(n);
  uint64_t id = 0;
  for (const auto& [a, b] : edges) {
    ProjectedEdge e;
    e.edge_id = ++id;
    e.edge_uuid[0] = 0x20;
    e.edge_uuid[14] = static_cast<uint8_t>(id >> 8);
    e.edge_uuid[15] = static_cast<uint8_t>(id);
    e.target = b;
    rows[a].push_back(e);
    if (!directed) {
      e.target = a;
      rows[b].push_back(e);
    }
  }
  p.offsets.push_back(0);
  for (uint64_t i = 0; i < n; ++i) {
    p.nodes.push_back(i + 1);
    UuidBytes u{};
    u[0] = 0x10;
    u[14] = static_cast<uint8_t>((i + 1) >> 8);
    u[15] = static_cast<uint8_t>(i + 1);
    p.node_uuids.push_back(u);
    for (const auto& e : rows[i]) p.entries.push_back(e);
    p.offsets.push_back(p.entries.size());
  }
  p.index_uuids();
  return p;
}

// The stored rows' ends of `edges`, as a projection of them lists them, with one row more that
// the projection leaves out (as one of another relationship), after the first edge: a read that
// stops at or miscounts past such a row shows.
inline ListedEdgeEnds ends_of(const AlgorithmProjection& projection, const EdgeList& edges,
                              bool directed) {
  auto stored = std::make_shared<StoredNodes>();
  stored->nodes = projection.nodes;
  stored->node_uuids = projection.node_uuids;
  ListedEdgeEnds ends;
  ends.stored = std::move(stored);
  for (size_t e = 0; e < edges.size(); ++e) {
    ends.from.push_back(static_cast<uint32_t>(edges[e].first));
    ends.to.push_back(static_cast<uint32_t>(edges[e].second));
    if (e == 0) {
      ends.from.push_back(ListedEdgeEnds::kUnlisted);
      ends.to.push_back(ListedEdgeEnds::kUnlisted);
    }
  }
  if (edges.empty()) {
    ends.from.push_back(ListedEdgeEnds::kUnlisted);
    ends.to.push_back(ListedEdgeEnds::kUnlisted);
  }
  ends.entries = edges.size() * (directed ? 1 : 2);
  return ends;
}

// With one checkpoint fewer than a run over `projection` used (`used`), member `index` fails
// over the projection and over `ends` with the same error.
inline void expect_short_budget_refused_alike(uint8_t index, const AlgorithmProjection& projection,
                                              const ListedEdgeEnds& ends, uint64_t used,
                                              const std::string& name) {
  AlgorithmLimits limits;
  limits.max_iterations = used - 1;
  AlgorithmExecutionContext short_projection(limits);
  AlgorithmExecutionContext short_ends(limits);
  auto refused = execute_cluster_member(index, projection, short_projection);
  auto refused_ends = execute_over_ends(index, ends, short_ends);
  ASSERT_FALSE(refused) << name;
  ASSERT_FALSE(refused_ends) << name;
  EXPECT_EQ(refused_ends.error().fmt(), refused.error().fmt()) << name;
}

// The community ids of a member's rows, in node order.
inline std::vector<int64_t> communities(const AlgorithmOutput& output) {
  std::vector<int64_t> ids;
  if (!output.columns.empty()) {
    const auto& column = static_cast<const arrow::Int64Array&>(*output.columns[1]);
    for (int64_t i = 0; i < column.length(); ++i) ids.push_back(column.Value(i));
    return ids;
  }
  for (const auto& row : output.rows) ids.push_back(std::get<int64_t>(row[1]));
  return ids;
}

// Runs one member through the family's registry; the error text on failure.
inline std::pair<std::vector<int64_t>, std::string> run_member(uint8_t index,
                                                               const AlgorithmProjection& p) {
  const AlgorithmExecutionContext context;
  auto out = execute_cluster_member(index, p, context);
  if (!out) return {{}, out.error().fmt()};
  return {communities(*out), ""};
}

// Zachary's karate club, 0-based.
inline EdgeList karate_club() {
  return {{0, 1},   {0, 2},   {0, 3},   {0, 4},   {0, 5},   {0, 6},   {0, 7},   {0, 8},
          {0, 10},  {0, 11},  {0, 12},  {0, 13},  {0, 17},  {0, 19},  {0, 21},  {0, 31},
          {1, 2},   {1, 3},   {1, 7},   {1, 13},  {1, 17},  {1, 19},  {1, 21},  {1, 30},
          {2, 3},   {2, 7},   {2, 8},   {2, 9},   {2, 13},  {2, 27},  {2, 28},  {2, 32},
          {3, 7},   {3, 12},  {3, 13},  {4, 6},   {4, 10},  {5, 6},   {5, 10},  {5, 16},
          {6, 16},  {8, 30},  {8, 32},  {8, 33},  {9, 33},  {13, 33}, {14, 32}, {14, 33},
          {15, 32}, {15, 33}, {18, 32}, {18, 33}, {19, 33}, {20, 32}, {20, 33}, {22, 32},
          {22, 33}, {23, 25}, {23, 27}, {23, 29}, {23, 32}, {23, 33}, {24, 25}, {24, 27},
          {24, 31}, {25, 31}, {26, 29}, {26, 33}, {27, 33}, {28, 31}, {28, 33}, {29, 32},
          {29, 33}, {30, 32}, {30, 33}, {31, 32}, {31, 33}, {32, 33}};
}

// Modularity of a partition of the undirected simple graph behind `edges` (resolution 1).
inline double modularity(uint64_t n, const EdgeList& edges, const std::vector<int64_t>& labels) {
  std::vector<double> degree(n, 0.0);
  double m = 0.0;
  double inside = 0.0;
  for (const auto& [a, b] : edges) {
    degree[a] += 1;
    degree[b] += 1;
    m += 1;
    if (labels[a] == labels[b]) inside += 1;
  }
  if (m == 0) return 0.0;
  std::vector<double> tot(n, 0.0);
  for (uint64_t i = 0; i < n; ++i) tot[labels[i]] += degree[i];
  double expected = 0.0;
  for (const double t : tot) expected += t * t;
  return inside / m - expected / (4 * m * m);
}

}  // namespace kw::algorithms::testing
