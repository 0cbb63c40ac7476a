// Two-sided split of locally maximal cut weight by greedy single-node moves.
#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <vector>

#include "algorithms/cluster/cluster_family.h"
#include "algorithms/cluster/cluster_members.h"
#include "algorithms/cluster/cluster_partition.h"
#include "algorithms/cluster/gain_selection.h"

namespace kw::algorithms {

namespace {

// Splits the nodes into two sides by flipping one node at a time and keeping every node's gain
// current. The projection is first folded into a symmetric adjacency list, then gains are seeded
// from it and adjusted after each flip instead of being recomputed. run_approximate_max_k_cut
// emits the resulting sides as community ids.
constexpr uint64_t kMaxCutNodes = 4096;
constexpr uint64_t kMaxCutEntries = 16'777'216;

AlgorithmError gain_not_finite() {
  return AlgorithmError::execution_failed("maximum-cut gain is not finite");
}

}  // namespace

AlgoResult<std::vector<uint64_t>> approximate_max_cut_sides(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) {
  const uint64_t n = projection.nodes.size();
  if (n > kMaxCutNodes) {
    return std::unexpected(AlgorithmError::node_limit_exceeded(n, kMaxCutNodes));
  }
  const uint64_t entries = projection.entries.size();
  if (entries > kMaxCutEntries) {
    return std::unexpected(AlgorithmError::edge_limit_exceeded(entries, kMaxCutEntries));
  }
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  // Membership only: nothing iterates this set.
  std::unordered_set<uint64_t> taken;
  std::vector<std::vector<std::pair<uint64_t, double>>> adjacency(n);
  uint64_t count = 0;
  for (uint64_t i = 0; i < n; ++i) {
    for (const ProjectedEdge& entry : projection.neighbours_at(i)) {
      if (count++ % kClusterCheckpointStride == 0 && context.is_cancelled()) {
        return std::unexpected(AlgorithmError::cancelled());
      }
      // An edge id listed again, for instance from its other end, would double its weight, because
      // both directions are added below. Parallel edges with distinct ids all count.
      if (!taken.insert(entry.edge_id).second) continue;
      KW_ASSIGN_OR_RETURN(const uint64_t j, selected_target(projection, entry));
      if (!std::isfinite(entry.weight) || entry.weight < 0.0) {
        return std::unexpected(AlgorithmError::execution_failed(
            "maximum-cut relationship weight must be finite and non-negative"));
      }
      // A self-loop can never cross the cut, but its weight has already been validated.
      if (j == i) continue;
      adjacency[i].emplace_back(j, entry.weight);
      adjacency[j].emplace_back(i, entry.weight);
    }
  }
  std::vector<uint64_t> side(n, 0);
  std::vector<double> gain(n, 0.0);
  for (uint64_t i = 0; i < n; ++i) {
    for (const auto& [j, w] : adjacency[i]) {
      // With all nodes on side 0, moving i would cut all its edges, so its gain starts as its
      // weighted degree.
      gain[i] += w;
      if (!std::isfinite(gain[i])) return std::unexpected(gain_not_finite());
    }
  }
  while (true) {
    if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
    const auto best = select_best_positive_gain(gain);
    if (!best) break;
    KW_TRY(context.checkpoint());
    const uint64_t v = best->first;
    side[v] = 1 - side[v];
    // Moving v straight back would undo exactly what this move won.
    gain[v] = -gain[v];
    if (!std::isfinite(gain[v])) return std::unexpected(gain_not_finite());
    for (const auto& [u, w] : adjacency[v]) {
      // The side of v has already flipped. If u now shares it, moving u would cut the edge instead
      // of uncutting it, a change from -w to +w. One edge of weight 3 starts with gains 3 and 3;
      // flipping one end leaves -3 and -3, and the search stops.
      const double c = side[u] == side[v] ? 2.0 : -2.0;
      gain[u] = w * c + gain[u];
      if (!std::isfinite(gain[u])) return std::unexpected(gain_not_finite());
    }
  }
  // Swapping both sides leaves the cut unchanged, so node 0 is always reported on side 0.
  if (n > 0 && side[0] == 1) {
    for (uint64_t& s : side) s = 1 - s;
  }
  // The swap may have carried nodes without edges to side 1; they return to side 0.
  for (uint64_t i = 0; i < n; ++i) {
    if (adjacency[i].empty()) side[i] = 0;
  }
  return side;
}

AlgoResult<AlgorithmOutput> run_approximate_max_k_cut(const AlgorithmProjection& projection,
                                                      const AlgorithmExecutionContext& context) {
  KW_ASSIGN_OR_RETURN(const auto sides, approximate_max_cut_sides(projection, context));
  return emit_community_rows(projection, sides, kClusterApproximateMaxKCut, context);
}

}  // namespace kw::algorithms
