/*
 * Computes two per-node scores from closed triples: a clustering coefficient and a plain triangle
 * count. The coefficient builds its own deduplicated outgoing and incoming lists, then weighs each
 * ordered pair of a node's neighbours by the links among the three nodes. The triangle count takes
 * prepared neighbour lists and tests each unordered pair once. Both rely on ascending lists for
 * binary search, take checkpoints as they go, and pass their scores to emit_score_rows.
 */
#include "algorithms/rank/rank_triangles.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

#include "algorithms/rank/rank_scores.h"
#include "algorithms/projection/selected_neighbours.h"

namespace kw::algorithms {

namespace {

// Needs an ascending list; on an unsorted one the search could miss a value that is there.
bool holds(const std::vector<uint64_t>& sorted, uint64_t value) {
  return std::ranges::binary_search(sorted, value);
}

AlgorithmError clustering_failure(std::string_view what) {
  return AlgorithmError::execution_failed(std::string(what));
}

}  // namespace

AlgoResult<AlgorithmOutput> ClusteringCoefficientRank::execute(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) const {
  const uint64_t n = projection.nodes.size();
  std::vector<std::vector<uint64_t>> out(n);
  uint64_t entries = 0;
  for (uint64_t i = 0; i < n; ++i) {
    for (const auto& entry : projection.neighbours_at(i)) {
      KW_TRY(checkpoint_every(context, entries));
      KW_ASSIGN_OR_RETURN(const uint64_t j, selected_neighbour(projection, entry));
      ++entries;
      // Self-loops are dropped here, so links(a, a) is 0 later and the pair loop needs no test for
      // a == b.
      if (j != i) out[i].push_back(j);
    }
  }
  // Parallel edges collapse to one link, and the ascending order is what holds and set_union
  // depend on.
  for (auto& list : out) {
    std::ranges::sort(list);
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  std::vector<std::vector<uint64_t>> in(n);
  // Visiting c in ascending order leaves every incoming list sorted and free of duplicates, with
  // no sort of its own.
  for (uint64_t c = 0; c < n; ++c) {
    for (const uint64_t x : out[c]) in[x].push_back(c);
  }
  // Links between u and v, counted once per direction.
  const auto links = [&](uint64_t u, uint64_t v) -> uint64_t {
    return (holds(out[u], v) ? 1 : 0) + (holds(out[v], u) ? 1 : 0);
  };
  constexpr std::string_view kDenominator =
      "clustering coefficient denominator exceeds supported range";
  std::vector<double> scores(n, 0.0);
  uint64_t pairs = 0;
  for (uint64_t i = 0; i < n; ++i) {
    KW_TRY(context.checkpoint());
    std::vector<uint64_t> around;
    std::ranges::set_union(out[i], in[i], std::back_inserter(around));
    uint64_t reciprocated = 0;
    for (const uint64_t j : out[i]) {
      if (holds(out[j], i)) ++reciprocated;
    }
    const uint64_t t = out[i].size() + in[i].size();
    uint64_t d0 = 0;
    // The test for zero keeps t - 1 from wrapping; an isolated node leaves d0 at 0.
    if (t != 0 && __builtin_mul_overflow(t, t - 1, &d0)) {
      return std::unexpected(clustering_failure(kDenominator));
    }
    // The first test stops the subtraction from wrapping, the second stops the doubling below from
    // overflowing.
    if (d0 < 2 * reciprocated || d0 - 2 * reciprocated >= (uint64_t{1} << 63)) {
      return std::unexpected(clustering_failure(kDenominator));
    }
    // Three nodes linked both ways give t = 4, d0 = 12 and reciprocated = 2, so the denominator is
    // 2 · (12 - 4) = 16. The two ordered neighbour pairs add 2 · 2 · 2 = 8 each, so the score is
    // 1. A one-way cycle of three gives 2 / 4 = 0.5.
    const uint64_t denominator = 2 * (d0 - 2 * reciprocated);
    uint64_t triangles = 0;
    for (const uint64_t a : around) {
      const uint64_t ia = links(i, a);
      for (const uint64_t b : around) {
        // The pair count runs on across nodes, so a node with many neighbours still meets a
        // checkpoint every 1024 pairs.
        KW_TRY(checkpoint_every(context, pairs));
        ++pairs;
        const uint64_t term = ia * links(a, b) * links(b, i);
        if (__builtin_add_overflow(triangles, term, &triangles)) {
          return std::unexpected(clustering_failure(
              "clustering coefficient triangle count exceeds supported range"));
        }
      }
    }
    // No triple is possible, as with a single neighbour, even one linked both ways (2 - 2 = 0);
    // the score stays 0.0.
    if (denominator == 0) continue;
    KW_ASSIGN_OR_RETURN(const double numerator,
                        count_to_score(triangles, "clustering coefficient triangle count"));
    KW_ASSIGN_OR_RETURN(const double divisor,
                        count_to_score(denominator, "clustering coefficient denominator"));
    scores[i] = numerator / divisor;
    if (!std::isfinite(scores[i])) {
      return std::unexpected(clustering_failure("clustering coefficient score is not finite"));
    }
  }
  return emit_score_rows(projection, scores, capability().id.index);
}

AlgoResult<AlgorithmOutput> TrianglesRank::execute(const AlgorithmProjection& projection,
                                                   const AlgorithmExecutionContext& context) const {
  KW_ASSIGN_OR_RETURN(const auto lists, build_neighbor_lists(projection, context, true));
  const uint64_t n = lists.size();
  std::vector<double> scores(n, 0.0);
  uint64_t pairs = 0;
  for (uint64_t j = 0; j < n; ++j) {
    KW_TRY(context.checkpoint());
    uint64_t count = 0;
    const auto& around = lists[j];
    for (size_t p = 0; p < around.size(); ++p) {
      // Starting q after p counts each triangle once per node: among four mutually linked nodes,
      // each has three neighbours, three linked pairs and a score of 3.
      for (size_t q = p + 1; q < around.size(); ++q) {
        KW_TRY(checkpoint_every(context, pairs));
        ++pairs;
        if (holds(lists[around[p]], around[q])) {
          if (count == UINT64_MAX) {
            return std::unexpected(
                AlgorithmError::execution_failed("triangle count exceeds supported range"));
          }
          ++count;
        }
      }
    }
    KW_ASSIGN_OR_RETURN(scores[j], count_to_score(count, "triangle count"));
  }
  return emit_score_rows(projection, scores, capability().id.index);
}

}  // namespace kw::algorithms
