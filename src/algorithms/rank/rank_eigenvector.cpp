/*
 * Runs two repeated-pass scores, eigenvector centrality and the hub and authority pair, over the
 * projection's neighbour lists. Each round spreads the current scores along the entries, rescales
 * the result to length 1 and hands the largest change to a PowerIterationSettling object, which
 * decides when to stop. A round cap or a failed checkpoint ends the run with an error instead of a
 * half-settled vector.
 */
#include "algorithms/rank/rank_eigenvector.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "algorithms/rank/power_iteration_settling.h"
#include "algorithms/rank/rank_scores.h"

namespace kw::algorithms {

namespace {

// Rounds run before an iteration that has not settled is refused. One checkpoint per eigenvector
// round and two per HITS round: small graphs reach the cap before the work budget runs out.
constexpr uint64_t kEigenvectorRoundCap = 10'000;
constexpr double kEigenvectorTolerance = 1e-7;
constexpr uint64_t kHitsRoundCap = 5'000;
constexpr double kHitsTolerance = 1e-7;

// Compares position by position, so `after` must be at least as long as `before`; empty vectors
// give 0.
double largest_change(const std::vector<double>& before, const std::vector<double>& after) {
  double change = 0.0;
  for (size_t i = 0; i < before.size(); ++i) {
    const double d = std::abs(after[i] - before[i]);
    if (!(d <= change)) change = d;
  }
  return change;
}

// Works in place; `role` only names the vector in an error.
AlgoStatus normalise_hits(std::vector<double>& v, std::string_view role) {
  double ss = 0.0;
  for (const double value : v) ss += value * value;
  const double norm = std::sqrt(ss);
  if (!std::isfinite(norm)) {
    return std::unexpected(AlgorithmError::execution_failed("HITS " + std::string(role) +
                                                            " norm is not finite"));
  }
  // Without entries all scores are zero and there is no length to divide by. The zeros stay, so
  // the next round changes nothing and compute_hits can settle on them.
  if (ss == 0.0) return {};
  for (double& value : v) {
    value /= norm;
    if (!std::isfinite(value)) {
      return std::unexpected(AlgorithmError::execution_failed("HITS " + std::string(role) +
                                                              " score is not finite"));
    }
  }
  return {};
}

}  // namespace

AlgoResult<AlgorithmOutput> EigenvectorRank::execute(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) const {
  const uint64_t n = projection.nodes.size();
  if (n == 0) return empty_output(capability().id);
  if (n >= kNarrowScoreCount) return std::unexpected(score_range_failure("node count"));
  // With four nodes and no entries, 0.25 each becomes 0.5 after the first rescaling, and the
  // second round changes nothing, so the loop ends with 0.5 each.
  std::vector<double> x(n, 1.0 / static_cast<double>(n));
  PowerIterationSettling settling(kEigenvectorTolerance, n);
  for (uint64_t t = 0;; ++t) {
    if (t == kEigenvectorRoundCap) {
      return std::unexpected(AlgorithmError::not_converged("eigenvector", t, projection.directed));
    }
    KW_TRY(within_rounds(context.checkpoint(), "eigenvector", t, projection));
    // Starting from x instead of zeros adds each node's own score to what it receives. This keeps
    // the limit's direction but stops alternation: on a star with two leaves, plain passes would
    // swing between centre-to-leaf ratios of 2:1 and 1:1 without end.
    std::vector<double> y = x;
    uint64_t position = 0;
    for (uint64_t j = 0; j < n; ++j) {
      for (const auto& entry : projection.neighbours_at(j)) {
        KW_TRY(within_rounds(checkpoint_after_every(context, position++), "eigenvector", t,
                             projection));
        KW_ASSIGN_OR_RETURN(const uint64_t r, selected_neighbour(projection, entry));
        // Reads x and writes y, so every node passes on its score from the previous round,
        // whatever the node order.
        y[r] += x[j];
        if (!std::isfinite(y[r])) {
          return std::unexpected(
              AlgorithmError::execution_failed("eigenvector score exceeds supported range"));
        }
      }
    }
    double ss = 0.0;
    for (const double value : y) ss += value * value;
    const double norm = std::sqrt(ss);
    // Checked before dividing: a zero or infinite length would turn the scores into NaN or zeros.
    if (ss == 0.0 || !std::isfinite(norm)) {
      return std::unexpected(
          AlgorithmError::execution_failed("eigenvector L2 norm is not finite and positive"));
    }
    for (double& value : y) value /= norm;
    // Must come before x is overwritten, and must run in every round, the first included, because
    // the object keeps the history of changes.
    const bool settled = settling.settled(largest_change(x, y));
    x = std::move(y);
    // The first round never ends the loop: its start vector is not an iterate.
    if (t > 0 && settled) break;
  }
  return emit_score_rows(projection, x, capability().id.index);
}

// Both passes read the same outgoing lists: a target gathers the hub scores of its sources, then a
// source gathers the authority of its targets. For a single relationship from a to b, round 1
// gives authority (0, 1) and hub (1, 0); round 2 repeats them and the loop ends.
AlgoResult<HitsVectors> compute_hits(const AlgorithmProjection& projection,
                                     const AlgorithmExecutionContext& context,
                                     std::string_view name) {
  const uint64_t n = projection.nodes.size();
  HitsVectors vectors{std::vector<double>(n, 1.0), std::vector<double>(n, 1.0)};
  if (n == 0) return vectors;
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  PowerIterationSettling settling(kHitsTolerance, n);
  for (uint64_t r = 1;; ++r) {
    if (r > kHitsRoundCap) {
      return std::unexpected(
          AlgorithmError::not_converged(name, kHitsRoundCap, projection.directed));
    }
    // Rounds count from 1 here, so r - 1 is the number completed when a checkpoint fails.
    const auto budget = [&](AlgoStatus status) {
      return within_rounds(status, name, r - 1, projection);
    };
    KW_TRY(budget(context.checkpoint()));
    std::vector<double> authority(n, 0.0);
    uint64_t position = 0;
    for (uint64_t j = 0; j < n; ++j) {
      for (const auto& entry : projection.neighbours_at(j)) {
        KW_TRY(budget(checkpoint_after_every(context, position++)));
        KW_ASSIGN_OR_RETURN(const uint64_t target, selected_neighbour(projection, entry));
        authority[target] += vectors.hub[j];
      }
    }
    KW_TRY(normalise_hits(authority, "authority"));
    KW_TRY(budget(context.checkpoint()));
    std::vector<double> hub(n, 0.0);
    position = 0;
    for (uint64_t i = 0; i < n; ++i) {
      for (const auto& entry : projection.neighbours_at(i)) {
        KW_TRY(budget(checkpoint_after_every(context, position++)));
        KW_ASSIGN_OR_RETURN(const uint64_t target, selected_neighbour(projection, entry));
        // Uses this round's authority, already rescaled, not the one in `vectors`; the order of
        // the two passes matters.
        hub[i] += authority[target];
      }
    }
    KW_TRY(normalise_hits(hub, "hub"));
    // The slower of the two vectors decides. This must be taken before the move below replaces the
    // old pair.
    const double change =
        std::max(largest_change(vectors.authority, authority), largest_change(vectors.hub, hub));
    vectors = {std::move(authority), std::move(hub)};
    // The all-ones start is no iterate: the first round never ends the loop.
    if (settling.settled(change) && r > 1) return vectors;
    if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  }
}

// Computes both vectors whichever half is reported; the name passed on tells the two apart in a
// NotConverged error.
AlgoResult<AlgorithmOutput> HitsRank::execute(const AlgorithmProjection& projection,
                                              const AlgorithmExecutionContext& context) const {
  if (projection.nodes.empty()) return empty_output(capability().id);
  KW_ASSIGN_OR_RETURN(const auto vectors,
                      compute_hits(projection, context, hub_ ? "hits_hub" : "hits_authority"));
  return emit_score_rows(projection, hub_ ? vectors.hub : vectors.authority,
                         capability().id.index);
}

}  // namespace kw::algorithms
