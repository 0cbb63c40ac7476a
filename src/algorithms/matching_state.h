// The exact primal-dual maximum matching: vertex and blossom duals as MatchingObjective values,
// alternating labels and nested blossoms, and the optimality certificate of the result.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/algorithm_registry.h"
#include "algorithms/matching_objective.h"

namespace kw::algorithms {

// One non-loop edge as the solver sees it: `index` is the edge's position in the graph's edge
// list (self-loops counted), u and v vertex indices.
struct MatchingEdge {
  uint64_t index = 0;
  uint64_t u = 0;
  uint64_t v = 0;
  double weight = 0.0;
};

// Blossoms are numbered n .. 2n − 1 and reused after expansion. A blossom's dual is kept at
// half the scale of its contribution to a slack, so a dual step moves vertices and top-level
// blossoms by the same amount.
class MatchingState final {
 public:
  // Every vertex dual starts at the largest edge objective (or zero); every vertex exposed.
  static AlgoResult<MatchingState> initialize(uint64_t n, std::span<const MatchingEdge> edges);

  uint64_t vertex_count() const { return n_; }
  const MatchingObjective& vertex_dual(uint64_t v) const { return dual_[v]; }

  // dual(u) + dual(v) − 2·W + 2·Σ dual of the blossoms holding both ends.
  AlgoResult<MatchingObjective> edge_slack(const MatchingEdge& edge) const;

  // Matched positions into `edges`, ascending. `edges` must be the list given to initialize.
  AlgoResult<std::vector<uint64_t>> solve(std::span<const MatchingEdge> edges,
                                          const AlgorithmExecutionContext& context);

  // Non-negative duals and slacks, tight matched edges, zero duals at exposed vertices, and
  // every positive-dual blossom matched inside up to one vertex.
  AlgoStatus verify_certificate(std::span<const MatchingEdge> edges) const;

 private:
  class Search;
  friend class Search;

  uint64_t n_ = 0;
  std::vector<MatchingObjective> dual_;             // 2n: vertices, then blossoms
  std::vector<int64_t> mate_;                       // per vertex: remote endpoint or −1
  std::vector<int64_t> blossom_parent_;             // 2n
  std::vector<std::vector<int64_t>> blossom_children_;
  std::vector<std::vector<int64_t>> blossom_endpoints_;
  std::vector<int64_t> blossom_base_;               // 2n, −1 for an unused blossom
  std::vector<int64_t> in_blossom_;                 // per vertex: top-level blossom
};

}  // namespace kw::algorithms
