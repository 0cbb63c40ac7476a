/*
 * Scores each node by how near the nodes it can reach are. One breadth-first search per source
 * gives hop distances, which are folded into a count, a sum and a sum of inverses; the flag set at
 * construction decides which of these form the score. Nothing is carried from one source to the
 * next except the finished scores.
 */
#include "algorithms/rank/rank_closeness.h"

#include <cmath>
#include <deque>
#include <vector>

#include "algorithms/rank/rank_scores.h"

namespace kw::algorithms {

namespace {

// Hop distances from `source`; unreached nodes keep kRankUnreached.
AlgoResult<std::vector<uint64_t>> outward_distances(const AlgorithmProjection& projection,
                                                    const AlgorithmExecutionContext& context,
                                                    uint64_t source) {
  KW_TRY(context.checkpoint());
  std::vector<uint64_t> distance(projection.nodes.size(), kRankUnreached);
  distance[source] = 0;
  std::deque<uint64_t> queue{source};
  uint64_t examined = 0;
  while (!queue.empty()) {
    const uint64_t u = queue.front();
    queue.pop_front();
    for (const auto& entry : projection.neighbours_at(u)) {
      KW_TRY(checkpoint_after_every(context, examined++));
      KW_ASSIGN_OR_RETURN(const uint64_t r, selected_neighbour(projection, entry));
      // The distance is set when a node is queued, not when it is taken out, so each node enters
      // the queue once and keeps its shortest distance.
      if (distance[r] == kRankUnreached) {
        distance[r] = distance[u] + 1;
        queue.push_back(r);
      }
    }
  }
  return distance;
}

}  // namespace

AlgoResult<AlgorithmOutput> ClosenessRank::execute(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) const {
  const uint64_t n = projection.nodes.size();
  if (n == 0) return empty_output(capability().id);
  if (n >= kNarrowScoreCount) return std::unexpected(score_range_failure("node count"));
  const double others = static_cast<double>(n - 1);
  std::vector<double> scores(n, 0.0);
  for (uint64_t s = 0; s < n; ++s) {
    KW_ASSIGN_OR_RETURN(const auto distance, outward_distances(projection, context, s));
    uint64_t reached = 0;
    double total = 0.0;
    double inverse_sum = 0.0;
    for (const uint64_t d : distance) {
      // Distance 0 is the source itself, which would divide by zero below; unreached nodes add to
      // neither sum.
      if (d == 0 || d == kRankUnreached) continue;
      if (d >= kNarrowScoreCount) {
        return std::unexpected(score_range_failure("shortest-path distance"));
      }
      ++reached;
      total += static_cast<double>(d);
      inverse_sum += 1.0 / static_cast<double>(d);
    }
    double score = 0.0;
    // Unreached nodes count as an inverse of 0. With n = 5 and two nodes reached at hops 1 and 2,
    // the score is (1 + 0.5) / 4 = 0.375. A single node divides by 1 instead of 0.
    if (harmonic_) {
      score = inverse_sum / (n == 1 ? 1.0 : others);
      if (!std::isfinite(score)) {
        return std::unexpected(
            AlgorithmError::execution_failed("harmonic closeness score exceeds supported range"));
      }
    } else if (reached != 0 && n != 1) {
      const double r = static_cast<double>(reached);
      // This is r / total, the closeness within the reached part, times r / others, the part's
      // share of the graph. The same example gives 4 / (3 * 4) = 0.333. A source that reaches
      // nothing skips the division and keeps 0.
      score = (r * r) / (total * others);
      if (!std::isfinite(score)) {
        return std::unexpected(
            AlgorithmError::execution_failed("closeness score exceeds supported range"));
      }
    }
    scores[s] = score;
  }
  return emit_score_rows(projection, scores, capability().id.index);
}

}  // namespace kw::algorithms
