// The state of the exact primal-dual maximum matching: the blossom forest, one record per
// vertex (mate, alternating parent and root, dual, label), the outer queue, and the checks and
// the optimality certificate read from that state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "algorithms/framework/algorithm_registry.h"
#include "algorithms/matching/blossom_forest.h"
#include "algorithms/matching/matching_objective.h"

namespace kw::algorithms {

// The failure text of a vertex index past the solver's state.
inline constexpr std::string_view kMatchingVertexBounds = "matching vertex index is out of bounds";

// One non-loop edge as the solver sees it: `index` is the edge's position in the graph's edge
// list (self-loops counted), u and v vertex indices. Lists of them ascend by index.
struct MatchingEdge {
  uint64_t index = 0;
  uint64_t u = 0;
  uint64_t v = 0;
  double weight = 0.0;
};

// The other end of a matched or tree edge, and the edge's index.
struct MatchingLink {
  uint64_t vertex = 0;
  uint64_t edge = 0;

  bool operator==(const MatchingLink&) const = default;
};

// Duals are in doubled units: an edge is tight when dual(u) + dual(v) + Σ z equals twice its
// objective. Labels, parents and roots of a top-level item are read at its representative
// (the base of its top-level blossom, or the vertex itself).
struct MatchingVertex {
  std::optional<MatchingLink> mate;
  std::optional<MatchingLink> parent;  // toward the root of the alternating tree
  std::optional<uint64_t> root;
  MatchingObjective dual;
  VertexLabel label = VertexLabel::kUnlabeled;
};

// The unique matched edge leaving a top-level item: the vertex inside, its mate, the edge.
struct CrossingMate {
  uint64_t inner = 0;
  uint64_t mate = 0;
  uint64_t edge = 0;
};

struct MatchedTotal {
  MatchingObjective total;
  std::vector<uint64_t> edges;  // edge indices, ascending
};

class MatchingState final {
 public:
  MatchingState() = default;

  // Every vertex dual starts at the largest edge objective (or zero); every vertex is an
  // exposed outer root, queued in index order.
  static AlgoResult<MatchingState> initialize(uint64_t n, std::span<const MatchingEdge> edges);

  uint64_t vertex_count() const { return vertices_.size(); }
  const BlossomForest& forest() const { return forest_; }
  const std::vector<MatchingVertex>& vertices() const { return vertices_; }
  const std::vector<uint64_t>& outer_queue() const { return queue_; }

  AlgoStatus make_root(uint64_t v);
  AlgoStatus enqueue_outer(uint64_t v);
  AlgoResult<std::optional<CrossingMate>> crossing_mate(uint64_t representative) const;
  // Fresh labels: every exposed top-level item becomes an outer root.
  AlgoStatus begin_stage();

  AlgoResult<MatchingObjective> edge_slack(const MatchingEdge& edge) const;
  AlgoStatus check_consistency() const;

  // Matched positions into `edges`, ascending; `edges` ascends by index. On failure the state
  // is left as it was.
  AlgoResult<std::vector<uint64_t>> solve(std::span<const MatchingEdge> edges,
                                          const AlgorithmExecutionContext& context);

  // Non-negative slacks, tight matched edges, zero duals at exposed vertices, and every
  // positive-dual blossom matched inside up to one vertex.
  AlgoStatus verify_certificate(std::span<const MatchingEdge> edges) const;

 private:
  friend class MatchingSearch;

  std::vector<std::optional<uint64_t>> mate_vertices() const;

  BlossomForest forest_;
  std::vector<MatchingVertex> vertices_;
  std::vector<uint64_t> queue_;
  std::vector<bool> queued_;
};

// The matched edges (each pair once) and the sum of their objectives.
AlgoResult<MatchedTotal> matched_objective_and_edges(std::span<const MatchingVertex> vertices,
                                                     std::span<const MatchingEdge> edges);

// The position in `edges` (ascending by index) of the edge with this index and endpoints.
std::optional<size_t> find_matching_edge(std::span<const MatchingEdge> edges, uint64_t index,
                                         uint64_t a, uint64_t b);

}  // namespace kw::algorithms
