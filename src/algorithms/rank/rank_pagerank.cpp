#include "algorithms/rank/rank_pagerank.h"

#include <cmath>
#include <vector>

#include "algorithms/rank/rank_scores.h"

namespace kw::algorithms {

namespace {

constexpr double kDamping = 0.85;
// What 1 - 0.85 evaluates to in doubles, kept as that value rather than 0.15.
constexpr double kTeleport = 0.15000000000000002;
constexpr double kPageRankTolerance = 1e-10;
constexpr double kArticleRankTolerance = 1e-7;
constexpr uint64_t kArticleRankIterations = 20;

AlgoStatus cancelled_check(const AlgorithmExecutionContext& context) {
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  return {};
}

uint64_t list_length(const AlgorithmProjection& projection, uint64_t p) {
  return projection.offsets[p + 1] - projection.offsets[p];
}

}  // namespace

AlgoResult<AlgorithmOutput> PageRankRank::execute(const AlgorithmProjection& projection,
                                                  const AlgorithmExecutionContext& context) const {
  const uint64_t n = projection.nodes.size();
  if (n == 0) return empty_output(capability().id);
  if (n >= kNarrowScoreCount) return std::unexpected(score_range_failure("node count"));
  const double nd = static_cast<double>(n);
  std::vector<double> x(n, 1.0 / nd);
  KW_TRY(cancelled_check(context));
  while (true) {
    KW_TRY(context.checkpoint());
    double dangling = 0.0;
    for (uint64_t i = 0; i < n; ++i) {
      if (list_length(projection, i) == 0) dangling += x[i];
    }
    const double base = (dangling * kDamping) / nd + kTeleport / nd;
    std::vector<double> y(n, base);
    for (uint64_t j = 0; j < n; ++j) {
      const uint64_t z = list_length(projection, j);
      if (z == 0) continue;
      if (z >= kNarrowScoreCount) return std::unexpected(score_range_failure("node degree"));
      const double share = (x[j] * kDamping) / static_cast<double>(z);
      for (const auto& entry : projection.neighbours_at(j)) {
        KW_ASSIGN_OR_RETURN(const uint64_t r, selected_neighbour(projection, entry));
        y[r] += share;
      }
    }
    double diff = 0.0;
    for (uint64_t i = 0; i < n; ++i) diff += std::abs(x[i] - y[i]);
    x = std::move(y);
    if (kPageRankTolerance * nd >= diff) break;
    KW_TRY(cancelled_check(context));
  }
  return emit_score_rows(projection, x, capability().id.index);
}

AlgoResult<AlgorithmOutput> ArticleRankRank::execute(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) const {
  const uint64_t n = projection.nodes.size();
  if (n == 0) return empty_output(capability().id);
  uint64_t entries = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t length = list_length(projection, i);
    if (entries > UINT64_MAX - length || entries + length >= kNarrowScoreCount) {
      return std::unexpected(
          AlgorithmError::execution_failed("selected edge count exceeds supported score range"));
    }
    entries += length;
  }
  if (n >= kNarrowScoreCount) return std::unexpected(score_range_failure("node count"));
  const double average = static_cast<double>(entries) / static_cast<double>(n);
  std::vector<double> s(n, kTeleport);
  std::vector<double> previous = s;
  const auto not_finite = [] {
    return std::unexpected(
        AlgorithmError::execution_failed("ArticleRank score exceeds supported range"));
  };
  for (uint64_t k = 0; k < kArticleRankIterations; ++k) {
    KW_TRY(context.checkpoint());
    std::vector<double> current(n, 0.0);
    uint64_t position = 0;
    for (uint64_t j = 0; j < n; ++j) {
      const uint64_t v = list_length(projection, j);
      if (v == 0) continue;
      if (v >= kNarrowScoreCount) return std::unexpected(score_range_failure("node degree"));
      const double share = previous[j] / (static_cast<double>(v) + average);
      for (const auto& entry : projection.neighbours_at(j)) {
        KW_TRY(checkpoint_after_every(context, position++));
        KW_ASSIGN_OR_RETURN(const uint64_t r, selected_neighbour(projection, entry));
        current[r] += share;
      }
    }
    bool converged = true;
    for (uint64_t l = 0; l < n; ++l) {
      current[l] = current[l] * kDamping;
      if (!std::isfinite(current[l])) return not_finite();
      s[l] = s[l] + current[l];
      if (!std::isfinite(s[l])) return not_finite();
      if (!(current[l] <= kArticleRankTolerance)) converged = false;
    }
    previous = std::move(current);
    if (converged) break;
  }
  return emit_score_rows(projection, s, capability().id.index);
}

}  // namespace kw::algorithms
