#include "algorithms/rank/power_iteration_settling.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kw::algorithms {

namespace {

// Rounds whose ratios are read; a shorter history shows no rate.
constexpr size_t kRateWindow = 10;
// The rate is an estimate: the extrapolated distance must fit in half the tolerance.
constexpr double kSafety = 0.5;

}  // namespace

PowerIterationSettling::PowerIterationSettling(double tolerance, uint64_t n)
    : tolerance_(tolerance),
      rounding_floor_(16.0 * std::numeric_limits<double>::epsilon() *
                      std::sqrt(static_cast<double>(n))) {}

bool PowerIterationSettling::settled(double change) {
  changes_.push_back(change);
  // A change at rounding level is a fixed point of the arithmetic. A creeping iteration cannot
  // get there within the round caps, and a geometric one that does is far inside the tolerance.
  if (change <= rounding_floor_) return true;
  const size_t t = changes_.size() - 1;
  if (t < kRateWindow) {
    envelope_ = change;
    return false;
  }
  double rate = 0.0;
  for (size_t k = t + 1 - kRateWindow; k <= t; ++k) {
    const double before = changes_[k - 1];
    rate = std::max(rate, before > 0.0 ? changes_[k] / before
                                       : std::numeric_limits<double>::infinity());
  }
  // Over the later half of the run as well: an oscillating change can shrink for a few rounds
  // at a time faster than it does on the whole.
  const size_t half = t / 2;
  if (changes_[half] > 0.0) {
    rate = std::max(rate,
                    std::pow(change / changes_[half], 1.0 / static_cast<double>(t - half)));
  }
  // The tail is extrapolated from the recent peaks, decayed at that rate, not from a change that
  // may sit in a trough of an oscillation.
  envelope_ = std::max(change, envelope_ * std::min(rate, 1.0));
  if (!(change <= tolerance_) || !(rate < 1.0)) return false;
  return envelope_ * rate / (1.0 - rate) <= kSafety * tolerance_;
}

}  // namespace kw::algorithms
