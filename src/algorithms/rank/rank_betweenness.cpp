/*
 * Scores each node by the share of shortest hop paths between other nodes that run through it. For
 * each source, a breadth-first pass counts shortest paths and records the visit order, then a walk
 * back over that order adds the source's dependencies to one running total. Scaling waits until
 * the last source is done.
 */
#include "algorithms/rank/rank_betweenness.h"

#include <cmath>
#include <deque>
#include <vector>

#include "algorithms/rank/rank_scores.h"

namespace kw::algorithms {

AlgoResult<AlgorithmOutput> BetweennessRank::execute(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) const {
  const uint64_t n = projection.nodes.size();
  if (n == 0) return empty_output(capability().id);
  std::vector<double> centrality(n, 0.0);
  for (uint64_t s = 0; s < n; ++s) {
    KW_TRY(context.checkpoint());
    std::vector<uint64_t> distance(n, kRankUnreached);
    std::vector<double> sigma(n, 0.0);
    std::vector<std::vector<uint64_t>> predecessors(n);
    std::vector<double> delta(n, 0.0);
    std::vector<uint64_t> stack;
    std::deque<uint64_t> queue{s};
    distance[s] = 0;
    sigma[s] = 1.0;
    uint64_t dequeued = 0;
    uint64_t examined = 0;
    while (!queue.empty()) {
      KW_TRY(checkpoint_after_every(context, dequeued++));
      const uint64_t u = queue.front();
      queue.pop_front();
      stack.push_back(u);
      for (const auto& entry : projection.neighbours_at(u)) {
        KW_TRY(checkpoint_after_every(context, examined++));
        KW_ASSIGN_OR_RETURN(const uint64_t r, selected_neighbour(projection, entry));
        if (distance[r] == kRankUnreached) {
          distance[r] = distance[u] + 1;
          queue.push_back(r);
        }
        // Tested apart from discovery, so the entry that discovers r is counted too. Parallel
        // entries each count as a path of their own, and a self-loop never matches.
        if (distance[r] == distance[u] + 1) {
          sigma[r] = sigma[r] + sigma[u];
          if (!std::isfinite(sigma[r])) {
            return std::unexpected(AlgorithmError::execution_failed(
                "shortest-path multiplicity exceeds supported score range"));
          }
          predecessors[r].push_back(u);
        }
      }
    }
    uint64_t accumulated = 0;
    // Popping takes the farthest nodes first, so delta[w] is complete before it is shared out
    // among the predecessors of w.
    while (!stack.empty()) {
      const uint64_t w = stack.back();
      stack.pop_back();
      for (const uint64_t v : predecessors[w]) {
        KW_TRY(checkpoint_after_every(context, accumulated++));
        delta[v] = (delta[w] + 1.0) * (sigma[v] / sigma[w]) + delta[v];
        if (!std::isfinite(delta[v])) {
          return std::unexpected(
              AlgorithmError::execution_failed("betweenness dependency exceeds score range"));
        }
      }
      if (w != s) centrality[w] = centrality[w] + delta[w];
    }
  }
  // Ordered pairs are counted: with a, b, c in a line linked both ways, b gets 1 from source a and
  // 1 from source c, then 2 / (1 * 2) = 1. With one or two nodes the divisor would be 0, and the
  // totals are 0 anyway.
  if (n > 2) {
    if (n >= kNarrowScoreCount) return std::unexpected(score_range_failure("node count"));
    const double scale =
        1.0 / (static_cast<double>(n - 2) * static_cast<double>(n - 1));
    for (double& value : centrality) value *= scale;
  }
  return emit_score_rows(projection, centrality, capability().id.index);
}

}  // namespace kw::algorithms
