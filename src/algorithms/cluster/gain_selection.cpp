/*
 * A single pass keeps the best gain so far and replaces it only on a strictly greater one, so {3,
 * 5, 5} gives (1, 5).
 */
#include "algorithms/cluster/gain_selection.h"

#include "algorithms/framework/result_order.h"

namespace kw::algorithms {

std::optional<std::pair<uint64_t, double>> select_best_positive_gain(
    std::span<const double> gains) {
  std::optional<std::pair<uint64_t, double>> best;
  for (uint64_t i = 0; i < gains.size(); ++i) {
    const double gain = gains[i];
    if (!(gain > 0.0)) continue;
    if (!best || compare_total_f64(gain, best->second) > 0) best = {i, gain};
  }
  return best;
}

}  // namespace kw::algorithms
