// Modularity local moving over flat rows: each vertex weighed in order against the communities
// as the vertices before it left them, the order that fixes the result.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "algorithms/cluster/cluster_partition.h"
#include "algorithms/cluster/cluster_ranges.h"

namespace kw::algorithms {

namespace {

constexpr double kTolerance = 1e-12;
// Vertices a thread sums at a time.
constexpr size_t kStrengthRange = size_t{1} << 14;

// The choice a vertex's link weights and the community totals make plain without dividing:
// each gain's quotient taken by the total's reciprocal lies within a few units in the last place
// of the divided one, so where the largest gain stands clear of the tolerance and of every other
// gain by more than those errors, the divided gains choose the same community. With weights
// finite and not negative, every link weight is at most the vertex's strength `s` and every
// quotient about `s` (a total is at most the sum of all), so 4 s bounds the terms whose units
// those errors are. Gives the chosen community, or kUnclear for the divided gains to decide.
constexpr uint32_t kUnclear = UINT32_MAX;
// Fewer communities than this are weighed faster by their few divisions than by the bounds.
constexpr uint32_t kScreenFrom = 3;

struct ClearChoice {
  uint32_t community = kUnclear;
  // How far every total the vertex meets may move, all together, before the choice could be
  // another: 0 where none is clear.
  double allowance = 0.0;
};

// The clear choice, and its allowance: its gains stand apart from the tolerance and from each
// other by `room` beyond the margin the divided gains need, and a total moved by d moves a gain
// by s d / total. While the margin grown by that, and by the rounding of gains taken again,
// stays within the room, the gains the same vertex weighs later make the same choice.
inline ClearChoice clear_choice(const uint32_t* touched, const double* link_weight,
                                uint32_t count, uint32_t own, double s, const double* tot,
                                double reciprocal) {
  double top = -std::numeric_limits<double>::infinity();
  double second = top;
  uint32_t top_at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const double gain = link_weight[i] - (s * tot[touched[i]]) * reciprocal;
    second = std::max(second, std::min(top, gain));
    top_at = gain > top ? i : top_at;
    top = std::max(top, gain);
  }
  // Twice the error the reciprocal and the subtraction can make in any gain, plus room for the
  // tolerance's and the bounds' own rounding.
  const double margin = 4e-15 * s + 1e-27;
  ClearChoice choice;
  double room = 0.0;
  if (top + margin <= kTolerance) {
    // Every gain at or below the tolerance: the vertex stays.
    choice.community = own;
    room = kTolerance - top;
  } else if (top - margin > kTolerance && top - second > 3.0 * margin + kTolerance * 1.000001) {
    choice.community = touched[top_at];
    room = std::min(top - kTolerance, (top - second - kTolerance * 1.000001) / 3.0);
  } else {
    return choice;
  }
  const double spare = room * (1.0 - 1e-6) - margin - 8e-15 * s;
  const double per_unit = s * reciprocal * 1.01;
  if (spare > 0.0) {
    choice.allowance =
        per_unit > 0.0 ? spare / per_unit * (1.0 - 1e-6) : std::numeric_limits<double>::infinity();
  }
  return choice;
}

// Each community's cell in the list of the row gathered last, stamped with that gathering: a
// stamp of an earlier one reads as no cell, so nothing is cleared between rows.
class CommunitySlots {
 public:
  explicit CommunitySlots(uint64_t communities) : slot_(communities, 0) {}

  // The communities the row of `v` over [begin, end) meets, each listed once in the order first
  // met, with the link weights to each summed in entry order; self entries left out. Every entry
  // writes the list's next cells and adds into its community's cell, which is that next one
  // when the community is new: no branch on whether it is, which the first passes could not
  // foresee.
  template <typename WeightOf>
  uint32_t gather(uint64_t v, uint64_t begin, uint64_t end, const uint32_t* neighbour,
                  const uint32_t* community, uint32_t* met_at, double* weight_at,
                  WeightOf weight_of) {
    if (stamp_ == kLastStamp) {
      std::fill(slot_.begin(), slot_.end(), 0);
      stamp_ = 0;
    }
    const uint64_t mark = ++stamp_ << 32;
    uint64_t* const slot = slot_.data();
    uint32_t count = 0;
    for (uint64_t e = begin; e < end; ++e) {
      const uint32_t u = neighbour[e];
      if (u == v) continue;
      const uint32_t c = community[u];
      const uint64_t at = slot[c];
      const bool fresh = (at & kStampBits) != mark;
      const uint32_t i = fresh ? count : static_cast<uint32_t>(at);
      slot[c] = mark | i;
      met_at[count] = c;
      weight_at[count] = 0.0;
      weight_at[i] += weight_of(e);
      count += fresh ? 1 : 0;
    }
    return count;
  }

 private:
  static constexpr uint64_t kStampBits = ~uint64_t{UINT32_MAX};
  static constexpr uint64_t kLastStamp = UINT32_MAX;
  std::vector<uint64_t> slot_;
  uint64_t stamp_ = 0;
};

// Positions into `touched`, ordered by the communities there, which are distinct. The ties that
// need the order are mostly between two or three communities: an insertion sort serves them
// without the general sort's set-up.
void sort_by_community(std::vector<size_t>& order, std::span<const uint32_t> touched) {
  if (order.size() > 16) {
    std::sort(order.begin(), order.end(),
              [&](size_t x, size_t y) { return touched[x] < touched[y]; });
    return;
  }
  for (size_t i = 1; i < order.size(); ++i) {
    const size_t at = order[i];
    size_t j = i;
    for (; j > 0 && touched[order[j - 1]] > touched[at]; --j) order[j] = order[j - 1];
    order[j] = at;
  }
}

}  // namespace

AlgoResult<std::vector<uint64_t>> run_local_moving(
    const CommunityCsr& graph, const std::optional<std::vector<uint64_t>>& start,
    std::string_view display_name, const AlgorithmExecutionContext& context) {
  const uint64_t n = graph.vertex_count();
  std::vector<uint64_t> label;
  if (start) {
    label = *start;
    if (label.size() != n) return std::unexpected(failed("invalid internal community partition"));
    for (const uint64_t l : label) {
      if (l >= n) return std::unexpected(failed("invalid internal community partition"));
    }
  } else {
    label.resize(n);
    for (uint64_t i = 0; i < n; ++i) label[i] = i;
  }
  const uint64_t* row_start = graph.offsets.data();
  const uint64_t* targets = graph.targets.data();
  const double* weights = graph.weights.data();
  // One step per entry, as one pass over them would take; each vertex's sum is its own, so the
  // rows are summed on every thread.
  KW_TRY(charge_steps(context, graph.offsets[n]));
  // The same pass tells, range by range, whether every weight is one, and whether every weight
  // is finite and not negative.
  std::vector<double> strength(n, 0.0);
  std::vector<uint8_t> range_unit((n + kStrengthRange - 1) / kStrengthRange, 1);
  std::vector<uint8_t> range_plain(range_unit.size(), 1);
  in_ranges(context, n, kStrengthRange, [&](size_t begin, size_t end) {
    bool all_unit = true;
    bool all_plain = true;
    for (size_t v = begin; v < end; ++v) {
      double sum = 0.0;
      for (uint64_t e = row_start[v]; e < row_start[v + 1]; ++e) {
        const double w = weights[e];
        sum += w;
        all_unit = all_unit && w == 1.0;
        all_plain = all_plain && w >= 0.0 && w < 1e300;
      }
      strength[v] = sum;
    }
    range_unit[begin / kStrengthRange] = all_unit ? 1 : 0;
    range_plain[begin / kStrengthRange] = all_plain ? 1 : 0;
  });
  const auto set = [](uint8_t flag) { return flag != 0; };
  // Rows of unit weights, as the first level's are, need not be read for their weights.
  const bool unit = std::all_of(range_unit.begin(), range_unit.end(), set);
  const bool plain_weights = std::all_of(range_plain.begin(), range_plain.end(), set);
  double total = 0.0;
  for (uint64_t v = 0; v < n; ++v) total += strength[v];
  if (!std::isfinite(total)) {
    return std::unexpected(failed(std::string(display_name) + " total edge weight is not finite"));
  }
  if (total == 0.0) return label;
  std::vector<double> tot(n, 0.0);
  for (uint64_t v = 0; v < n; ++v) tot[label[v]] += strength[v];
  // Per-vertex link weights by community, gathered densely; `touched` lists the communities
  // met. The communities are weighed in ascending order, where the first to gain more than the
  // best so far by the tolerance wins; that order decides only when a second community comes
  // within the tolerance of the largest gain, so the list is sorted only then.
  //
  // The total's reciprocal serves where it is a normal number that bounds every quotient's
  // error and every weight is finite and not negative; 0 leaves every choice to the divided
  // gains.
  const double reciprocal =
      plain_weights && total > 1e-300 && total < 1e300 ? 1.0 / total : 0.0;
  // Labels and neighbours in 32 bits while the pass runs: half the bytes each entry reads.
  if (n > UINT32_MAX) return std::unexpected(failed("invalid internal community partition"));
  std::vector<uint32_t> community(label.begin(), label.end());
  std::vector<uint32_t, UnfilledAllocator<uint32_t>> neighbour;
  unfilled_room(neighbour, graph.offsets[n]);
  in_ranges(context, neighbour.size(), kStrengthRange * 16, [&](size_t begin, size_t end) {
    for (size_t e = begin; e < end; ++e) neighbour[e] = static_cast<uint32_t>(targets[e]);
  });
  CommunitySlots slots(n);
  // Each vertex's communities met and link weights, kept in the room of its row while none of
  // its neighbours moves: a vertex whose neighbours all stood still weighs the same link
  // weights against the totals as they are now, without reading its entries again.
  // Each list is written before it is read.
  std::vector<uint32_t, UnfilledAllocator<uint32_t>> met_community;
  std::vector<double, UnfilledAllocator<double>> met_weight;
  unfilled_room(met_community, graph.offsets[n]);
  unfilled_room(met_weight, graph.offsets[n]);
  std::vector<uint32_t> met_count(n, 0);
  std::vector<uint8_t> stale(n, 1);
  // How far the totals have moved since the first pass, every change padded by what rounding
  // can add to a total and to this sum; and, per vertex, that sum when it last weighed its
  // choice and the choice's allowance. A vertex whose lists still hold and whose allowance the
  // totals have not used up makes the choice it made then, which left it where it is: it stays
  // without weighing the gains again.
  double drift = 0.0;
  std::vector<double> drift_at(n, 0.0);
  std::vector<double> allowance(n, 0.0);
  const auto add_drift = [&](double amount) {
    drift += amount * (1.0 + 1e-12) + total * 1e-15 + drift * 4.5e-16;
  };
  std::vector<double> gains;
  std::vector<size_t> order;
  bool moved = true;
  while (moved) {
    KW_TRY(context.checkpoint());
    moved = false;
    uint64_t pass_step = 0;
    for (uint64_t v = 0; v < n; ++v) {
      const uint32_t own = community[v];
      const double s = strength[v];
      // The vertex's step and one per entry, taken before its entries are read.
      KW_TRY(take_steps(context, pass_step, row_start[v + 1] - row_start[v] + 1));
      if (stale[v] == 0 && drift - drift_at[v] < allowance[v]) {
        KW_TRY(take_steps(context, pass_step, met_count[v]));
        // Taken out and put back, as weighing it would.
        const double was = tot[own];
        const double back = (was - s) + s;
        if (std::bit_cast<uint64_t>(back) != std::bit_cast<uint64_t>(was)) {
          tot[own] = back;
          add_drift(std::abs(back - was));
        }
        continue;
      }
      drift_at[v] = drift;
      allowance[v] = 0.0;
      const double was = tot[own];
      tot[own] -= s;
      uint32_t* const met_at = met_community.data() + row_start[v];
      double* const weight_at = met_weight.data() + row_start[v];
      if (stale[v]) {
        met_count[v] = unit ? slots.gather(v, row_start[v], row_start[v + 1], neighbour.data(),
                                           community.data(), met_at, weight_at,
                                           [](uint64_t) { return 1.0; })
                            : slots.gather(v, row_start[v], row_start[v + 1], neighbour.data(),
                                           community.data(), met_at, weight_at,
                                           [weights](uint64_t e) { return weights[e]; });
        stale[v] = 0;
      }
      const std::span<const uint32_t> touched(met_at, met_count[v]);
      const std::span<const double> link_weight(weight_at, met_count[v]);
      ClearChoice clear;
      if (reciprocal != 0.0) {
        clear = clear_choice(met_at, weight_at, met_count[v], own, s, tot.data(), reciprocal);
      }
      uint32_t best = own;
      if (clear.community != kUnclear && met_count[v] >= kScreenFrom) {
        KW_TRY(take_steps(context, pass_step, touched.size()));
        best = clear.community;
      } else {
        gains.resize(touched.size());
        double largest = -std::numeric_limits<double>::infinity();
        bool finite = true;
        for (size_t i = 0; i < touched.size(); ++i) {
          const double gain = link_weight[i] - (s * tot[touched[i]]) / total;
          gains[i] = gain;
          finite = finite && std::isfinite(gain);
          largest = std::max(largest, gain);
        }
        if (finite && !(largest > kTolerance)) {
          // No community gains past the tolerance: the vertex stays.
          KW_TRY(take_steps(context, pass_step, touched.size()));
        } else {
          // The winner is among the communities whose gain, plus the tolerance, reaches the
          // largest; when that is one community it is the winner in any order.
          size_t near = 0;
          size_t largest_at = 0;
          for (size_t i = 0; i < touched.size(); ++i) {
            if (!(largest > gains[i] + kTolerance)) {
              ++near;
              largest_at = i;
            }
          }
          if (finite && near == 1) {
            KW_TRY(take_steps(context, pass_step, touched.size()));
            best = touched[largest_at];
          } else if (finite) {
            // Ascending, as the rule reads them. Only a gain past the tolerance can ever take
            // the lead from the starting 0, so only those are ordered.
            KW_TRY(take_steps(context, pass_step, touched.size()));
            order.clear();
            for (size_t i = 0; i < touched.size(); ++i) {
              if (gains[i] > kTolerance) order.push_back(i);
            }
            sort_by_community(order, touched);
            double best_gain = 0.0;
            for (const size_t i : order) {
              if (gains[i] > best_gain + kTolerance) {
                best = touched[i];
                best_gain = gains[i];
              }
            }
          } else {
            // Gains are computed again in ascending order, so a gain that is not finite is met
            // where that order meets it.
            order.resize(touched.size());
            for (size_t i = 0; i < order.size(); ++i) order[i] = i;
            std::sort(order.begin(), order.end(),
                      [&](size_t x, size_t y) { return touched[x] < touched[y]; });
            double best_gain = 0.0;
            for (const size_t i : order) {
              KW_TRY(cluster_step(context, pass_step));
              const uint32_t c = touched[i];
              const double gain = link_weight[i] - (s * tot[c]) / total;
              if (!std::isfinite(gain)) {
                return std::unexpected(
                    failed(std::string(display_name) + " modularity gain is not finite"));
              }
              ++pass_step;
              if (gain > best_gain + kTolerance) {
                best = c;
                best_gain = gain;
              }
            }
          }
        }
      }
      // The divided gains chose; a clear choice of fewer communities than the screen weighs is
      // the same one, and then its allowance holds.
      if (best == clear.community) allowance[v] = clear.allowance;
      community[v] = best;
      tot[best] += s;
      if (best != own) {
        moved = true;
        add_drift(s);
        // Its neighbours' link weights to the two communities changed.
        for (uint64_t e = row_start[v]; e < row_start[v + 1]; ++e) stale[neighbour[e]] = 1;
      } else if (std::bit_cast<uint64_t>(tot[own]) != std::bit_cast<uint64_t>(was)) {
        add_drift(std::abs(tot[own] - was));
      }
    }
  }
  for (uint64_t v = 0; v < n; ++v) label[v] = community[v];
  KW_TRY(renumber_communities(label, context));
  return label;
}

}  // namespace kw::algorithms
