#include "algorithms/rank/rank_pagerank.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <span>
#include <vector>

#include "algorithms/framework/position_ranges.h"
#include "algorithms/framework/slab_counts.h"
#include "algorithms/rank/rank_scores.h"

namespace kw::algorithms {

namespace {

constexpr double kDamping = 0.85;
// What 1 - 0.85 evaluates to in doubles, kept as that value rather than 0.15.
constexpr double kTeleport = 0.15000000000000002;
constexpr double kPageRankTolerance = 1e-10;
constexpr double kArticleRankTolerance = 1e-7;
// The increments shrink by at least 0.85 a round, so a few hundred rounds settle any graph the
// limits admit; the cap only guards the loop.
constexpr uint64_t kArticleRankRoundCap = 10'000;

AlgoStatus cancelled_check(const AlgorithmExecutionContext& context) {
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  return {};
}

uint64_t list_length(const AlgorithmProjection& projection, uint64_t p) {
  return projection.offsets[p + 1] - projection.offsets[p];
}

}  // namespace

namespace {

// Rows filled by counting, in slabs of consecutive items (`slabs.first` and `slabs.count` as the
// caller cuts them, `slabs.nodes` rows): each slab counts what its items place in each row, the
// counts become where each slab's part of a row starts, and each slab places its values from
// there, so a row's values follow item order on any number of slabs. `each_value(item, place)`
// calls `place(row, value)` for every value of an item, alike in both passes; `check(offsets)`
// sees the rows' starts before any room for the values is taken.
struct PlacedRows {
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> values;
};

template <typename EachValue, typename Check>
AlgoResult<PlacedRows> place_in_slabs(SlabCounts<uint64_t>& slabs, const EachValue& each_value,
                                      const Check& check,
                                      const AlgorithmExecutionContext& context) {
  const uint64_t n = slabs.nodes;
  slabs.make_counts();
  const auto each_slab = [&](const std::function<void(uint64_t, uint64_t, uint64_t*)>& body) {
    return for_position_ranges(context, slabs.count, 1, [&](uint64_t k, uint64_t) {
      body(slabs.first[k], slabs.first[k + 1], slabs.of(k));
      return AlgoStatus{};
    });
  };
  KW_TRY(each_slab([&](uint64_t begin, uint64_t end, uint64_t* counts) {
    std::fill_n(counts, n, 0);
    for (uint64_t item = begin; item < end; ++item) {
      each_value(item, [counts](uint64_t row, uint32_t) { ++counts[row]; });
    }
  }));
  PlacedRows rows;
  rows.offsets = start_slabs(slabs, [&](size_t count, size_t range, const auto& body) {
    // The bodies never fail, so neither does the spread.
    (void)for_position_ranges(context, count, range, [&](uint64_t from, uint64_t to) {
      body(from, to);
      return AlgoStatus{};
    });
  });
  KW_TRY(check(std::span<const uint64_t>(rows.offsets)));
  rows.values.resize(rows.offsets[n]);
  KW_TRY(each_slab([&](uint64_t begin, uint64_t end, uint64_t* next) {
    uint32_t* placed = rows.values.data();
    for (uint64_t item = begin; item < end; ++item) {
      each_value(item, [&](uint64_t row, uint32_t value) { placed[next[row]++] = value; });
    }
  }));
  return rows;
}

// Every node's incoming entries as the positions of their sources, each row in ascending source
// order: a pull over these rows adds a node's shares in the order the outgoing rows list them,
// so a node's sum is the same bits on any number of threads.
using IncomingRows = PlacedRows;

// Checks every row as the first round meets them: a degree out of the score range or an entry
// outside the selection, the first in position order.
AlgoStatus check_rows(const AlgorithmProjection& projection,
                      const AlgorithmExecutionContext& context) {
  const uint64_t n = projection.nodes.size();
  return for_position_ranges(context, n, kPositionRange, [&](uint64_t begin, uint64_t end) {
    for (uint64_t j = begin; j < end; ++j) {
      const uint64_t z = list_length(projection, j);
      if (z == 0) continue;
      if (z >= kNarrowScoreCount) {
        return AlgoStatus(std::unexpected(score_range_failure("node degree")));
      }
      for (const auto& entry : projection.neighbours_at(j)) {
        if (entry.target >= n) {
          return AlgoStatus(std::unexpected(
              AlgorithmError::execution_failed("adjacency references an unselected node")));
        }
      }
    }
    return AlgoStatus{};
  });
}

// The incoming rows, transposed in slabs of consecutive sources of about equal entries. Sources
// ascend within a slab and slabs follow each other, so every row comes out in ascending source
// order without a sort. `offsets` are the outgoing rows' starts (n + 1 of them) and
// `each_target(j, visit)` visits the targets of row j.
template <typename EachTarget>
AlgoResult<IncomingRows> transpose_rows(std::span<const uint64_t> offsets,
                                        const EachTarget& each_target,
                                        const AlgorithmExecutionContext& context) {
  const uint64_t n = offsets.size() - 1;
  const uint64_t total = offsets[n];
  SlabCounts<uint64_t> slabs;
  slabs.nodes = n;
  slabs.count = runs_alone(context, n, kPositionRange) ? 1 : slabs_for(context.threads(), total, n);
  slabs.first.assign(slabs.count + 1, n);
  slabs.first[0] = 0;
  for (uint64_t k = 1; k < slabs.count; ++k) {
    const uint64_t entries = total / slabs.count * k;
    slabs.first[k] = static_cast<uint64_t>(
        std::ranges::lower_bound(offsets.begin(), offsets.begin() + static_cast<int64_t>(n),
                                 entries) -
        offsets.begin());
  }
  return place_in_slabs(
      slabs,
      [&](uint64_t j, const auto& place) {
        each_target(j, [&](uint64_t target) { place(target, static_cast<uint32_t>(j)); });
      },
      [](std::span<const uint64_t>) { return AlgoStatus{}; }, context);
}

AlgoResult<IncomingRows> incoming_rows(const AlgorithmProjection& projection,
                                       const AlgorithmExecutionContext& context) {
  KW_TRY(check_rows(projection, context));
  return transpose_rows(
      std::span<const uint64_t>(projection.offsets.data(), projection.nodes.size() + 1),
      [&](uint64_t j, const auto& visit) {
        for (const auto& entry : projection.neighbours_at(j)) visit(entry.target);
      },
      context);
}

// Whether the summed difference is within the tolerance, decided as the sum in position order
// decides it. `approximate` sums the same non-negative terms in fixed ranges; any order of n
// such terms lies within n units of rounding of the exact sum, so only a sum that close to the
// bound needs the ordered sum.
bool converged(double approximate, double bound, double nd, const std::vector<double>& x,
               const std::vector<double>& y) {
  const double margin = approximate * (4.0 * nd * 0x1p-53);
  if (bound - approximate > margin) return true;
  if (approximate - bound > margin) return false;
  double diff = 0.0;
  for (uint64_t i = 0; i < x.size(); ++i) diff += std::abs(x[i] - y[i]);
  return bound >= diff;
}

}  // namespace

namespace {

// The rounds from the uniform start until they settle, over the outgoing rows' starts (a row's
// length is its node's out-degree) and the incoming rows.
AlgoResult<std::vector<double>> pagerank_rounds(std::span<const uint64_t> offsets,
                                                const IncomingRows& incoming,
                                                std::vector<double> x, bool directed,
                                                const AlgorithmExecutionContext& context) {
  const uint64_t n = x.size();
  const double nd = static_cast<double>(n);
  const auto length = [&](uint64_t p) { return offsets[p + 1] - offsets[p]; };
  std::vector<uint32_t> dangling_nodes;
  for (uint64_t i = 0; i < n; ++i) {
    if (length(i) == 0) dangling_nodes.push_back(static_cast<uint32_t>(i));
  }
  const uint64_t ranges = (n + kPositionRange - 1) / kPositionRange;
  std::vector<double> y(n);
  // What each node hands on along each of its entries, for this round and, worked out in the
  // pass that computes the next scores, for the next: one pass over the nodes a round.
  std::vector<double> share(n);
  std::vector<double> next_share(n);
  const auto share_of = [&](const std::vector<double>& scores, uint64_t j) {
    const uint64_t z = length(j);
    return z == 0 ? 0.0 : (scores[j] * kDamping) / static_cast<double>(z);
  };
  std::vector<double> range_diff(ranges);
  const double bound = kPageRankTolerance * nd;
  KW_TRY(for_position_ranges(context, n, kPositionRange, [&](uint64_t begin, uint64_t end) {
    for (uint64_t j = begin; j < end; ++j) share[j] = share_of(x, j);
    return AlgoStatus{};
  }));
  for (uint64_t rounds = 0;; ++rounds) {
    const auto budget = [&](AlgoStatus s) {
      return within_rounds(s, "pagerank", rounds, directed);
    };
    if (rounds > 0) KW_TRY(budget(context.checkpoint()));
    double dangling = 0.0;
    for (const uint32_t i : dangling_nodes) dangling += x[i];
    const double base = (dangling * kDamping) / nd + kTeleport / nd;
    const auto sums = [&](uint64_t begin, uint64_t end) {
      double diff = 0.0;
      for (uint64_t r = begin; r < end; ++r) {
        double sum = base;
        for (uint64_t k = incoming.offsets[r]; k < incoming.offsets[r + 1]; ++k) {
          sum += share[incoming.values[k]];
        }
        y[r] = sum;
        diff += std::abs(x[r] - sum);
        next_share[r] = share_of(y, r);
      }
      range_diff[begin / kPositionRange] = diff;
      return AlgoStatus{};
    };
    KW_TRY(budget(for_position_ranges(context, n, kPositionRange, sums)));
    double approximate = 0.0;
    for (const double d : range_diff) approximate += d;
    const bool done = converged(approximate, bound, nd, x, y);
    x.swap(y);
    share.swap(next_share);
    if (done) break;
    KW_TRY(cancelled_check(context));
  }
  return x;
}

}  // namespace

AlgoResult<AlgorithmOutput> PageRankRank::execute(const AlgorithmProjection& projection,
                                                  const AlgorithmExecutionContext& context) const {
  const uint64_t n = projection.nodes.size();
  if (n == 0) return empty_output(capability().id);
  if (n >= kNarrowScoreCount) return std::unexpected(score_range_failure("node count"));
  std::vector<double> x(n, 1.0 / static_cast<double>(n));
  KW_TRY(cancelled_check(context));
  KW_TRY(context.checkpoint());
  KW_ASSIGN_OR_RETURN(const IncomingRows incoming, incoming_rows(projection, context));
  const std::span<const uint64_t> offsets(projection.offsets.data(), n + 1);
  KW_ASSIGN_OR_RETURN(
      x, pagerank_rounds(offsets, incoming, std::move(x), projection.directed, context));
  return emit_score_rows(projection, x, capability().id.index);
}

namespace {

AlgoResult<AlgorithmOutput> pagerank_over_ends(const ListedEdgeEnds& ends, bool both,
                                               const AlgorithmExecutionContext& context) {
  const AlgorithmId id{AlgorithmFamily::kRank, kRankPageRankIndex};
  const uint64_t n = ends.stored->nodes.size();
  if (n == 0) return empty_output(id);
  if (n >= kNarrowScoreCount) return std::unexpected(score_range_failure("node count"));
  std::vector<double> x(n, 1.0 / static_cast<double>(n));
  KW_TRY(cancelled_check(context));
  KW_TRY(context.checkpoint());
  // The outgoing rows as targets alone, each listed row at its source (and, both ways, at its
  // target too): all the rounds read of a row is its length and, once, its targets. The rows
  // are placed in slabs of consecutive stored rows.
  const uint64_t rows = ends.from.size();
  constexpr uint64_t kRowRange = uint64_t{1} << 16;
  SlabCounts<uint64_t> slabs;
  slabs.nodes = n;
  slabs.count =
      runs_alone(context, rows, kRowRange) ? 1 : slabs_for(context.threads(), ends.entries, n);
  slabs.first.resize(slabs.count + 1);
  for (uint64_t k = 0; k <= slabs.count; ++k) slabs.first[k] = rows * k / slabs.count;
  const uint32_t* from_of = ends.from.data();
  const uint32_t* to_of = ends.to.data();
  KW_ASSIGN_OR_RETURN(
      PlacedRows outgoing,
      place_in_slabs(
          slabs,
          [&](uint64_t row, const auto& place) {
            const uint32_t from = from_of[row];
            if (from == ListedEdgeEnds::kUnlisted) return;
            const uint32_t to = to_of[row];
            place(from, to);
            if (both) place(to, from);
          },
          [&](std::span<const uint64_t> offsets) -> AlgoStatus {
            // As the rows' check finds it: the first node in position order whose degree is
            // too large.
            for (uint64_t p = 0; p < n; ++p) {
              if (offsets[p + 1] - offsets[p] >= kNarrowScoreCount) {
                return std::unexpected(score_range_failure("node degree"));
              }
            }
            return {};
          },
          context));
  const std::vector<uint64_t>& offsets = outgoing.offsets;
  KW_ASSIGN_OR_RETURN(
      const IncomingRows incoming,
      transpose_rows(
          offsets,
          [&](uint64_t j, const auto& visit) {
            for (uint64_t k = offsets[j]; k < offsets[j + 1]; ++k) visit(outgoing.values[k]);
          },
          context));
  outgoing.values = {};
  KW_ASSIGN_OR_RETURN(x, pagerank_rounds(offsets, incoming, std::move(x), !both, context));
  return emit_score_rows(ends.stored->node_uuids, x, kRankPageRankIndex);
}

}  // namespace

AlgoResult<AlgorithmOutput> run_pagerank_over_ends(const ListedEdgeEnds& ends, bool both,
                                                   const AlgorithmExecutionContext& context) {
  return run_within_limits({AlgorithmFamily::kRank, kRankPageRankIndex}, ListedEndsShape(ends),
                           context, [&] { return pagerank_over_ends(ends, both, context); });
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
  // A node hands on v / (v + average) of what it received, damped by 0.85, so each round's total
  // increment is at most `factor` times the last one's, and all the rounds still to come add at
  // most the last total times factor / (1 - factor) to any score.
  double factor = 0.0;
  for (uint64_t j = 0; j < n; ++j) {
    const double v = static_cast<double>(list_length(projection, j));
    if (v > 0.0) factor = std::max(factor, kDamping * v / (v + average));
  }
  const double tail = factor / (1.0 - factor);
  std::vector<double> s(n, kTeleport);
  std::vector<double> previous = s;
  const auto not_finite = [] {
    return std::unexpected(
        AlgorithmError::execution_failed("ArticleRank score exceeds supported range"));
  };
  for (uint64_t k = 0;; ++k) {
    if (k == kArticleRankRoundCap) {
      return std::unexpected(AlgorithmError::not_converged("article_rank", k, projection.directed));
    }
    KW_TRY(within_rounds(context.checkpoint(), "article_rank", k, projection));
    std::vector<double> current(n, 0.0);
    uint64_t position = 0;
    for (uint64_t j = 0; j < n; ++j) {
      const uint64_t v = list_length(projection, j);
      if (v == 0) continue;
      if (v >= kNarrowScoreCount) return std::unexpected(score_range_failure("node degree"));
      const double share = previous[j] / (static_cast<double>(v) + average);
      for (const auto& entry : projection.neighbours_at(j)) {
        KW_TRY(within_rounds(checkpoint_after_every(context, position++), "article_rank", k,
                             projection));
        KW_ASSIGN_OR_RETURN(const uint64_t r, selected_neighbour(projection, entry));
        current[r] += share;
      }
    }
    double total = 0.0;
    for (uint64_t l = 0; l < n; ++l) {
      current[l] = current[l] * kDamping;
      if (!std::isfinite(current[l])) return not_finite();
      s[l] = s[l] + current[l];
      if (!std::isfinite(s[l])) return not_finite();
      total += current[l];
    }
    previous = std::move(current);
    if (total * tail <= kArticleRankTolerance) break;
  }
  return emit_score_rows(projection, s, capability().id.index);
}

}  // namespace kw::algorithms
