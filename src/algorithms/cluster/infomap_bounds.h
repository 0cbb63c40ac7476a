// Rounding-error bounds for Infomap's quick codelength estimates. The search compares
// codelengths that are ordered sums over every live module; an estimate from running totals is
// O(1) but carries other rounding errors, so each estimate comes with a bound that holds for the
// difference between it and the ordered sum, and a comparison is taken from the estimates only
// when it comes out the same for every value inside the bounds.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

namespace kw::algorithms::infomap_bounds {

// The unit roundoff 2^-53, raised a little to absorb the second-order terms of each bound.
inline constexpr double kUnit = 1.2e-16;

// y log2 y, with 0 for 0.
inline double entropy_term(double y) { return y == 0.0 ? 0.0 : y * std::log2(y); }

// A closed interval known to hold a codelength as the ordered sum computes it.
struct Bounded {
  double lo = 0.0;
  double hi = 0.0;
  static Bounded exactly(double v) { return {v, v}; }
  static Bounded around(double v, double bound) {
    // Widening by a few units more keeps the interval's own rounding inside it.
    const double slack = bound * 1.01 + 8.0 * kUnit * std::fabs(v);
    return {v - slack, v + slack};
  }
};

enum class Verdict { kFalse, kTrue, kUnknown };

// Whether l < b - tolerance for every l and b in their intervals (b - tolerance rounded as a
// double, which is monotone in b).
inline Verdict below(Bounded l, Bounded b, double tolerance) {
  if (l.hi < b.lo - tolerance) return Verdict::kTrue;
  if (l.lo >= b.hi - tolerance) return Verdict::kFalse;
  return Verdict::kUnknown;
}

// Whether |l - b| <= tolerance for every l and b in their intervals (the rounded difference is
// monotone in both).
inline Verdict near(Bounded l, Bounded b, double tolerance) {
  const double low = l.lo - b.hi;
  const double high = l.hi - b.lo;
  if (low >= -tolerance && high <= tolerance) return Verdict::kTrue;
  if (low > tolerance || high < -tolerance) return Verdict::kFalse;
  return Verdict::kUnknown;
}

// A bound on |h(y') - h(y)| for the rounded h of two values y' (the estimate, y' >= 0, with
// rounded h(y') = `term`) and y (y >= 0, |y - y'| <= error), the rounding of both evaluations
// included. log2 is taken to be within two units in the last place.
inline double entropy_error(double y, double term, double error) {
  // No bound from values that are not finite numbers.
  if (!std::isfinite(y) || !std::isfinite(error)) return std::numeric_limits<double>::infinity();
  const double lo = y - error;
  const double hi = y + error;
  if (lo > 0.0) {
    // |log2| on [lo, hi] is at most the larger binary exponent's magnitude plus one.
    const double slope =
        static_cast<double>(std::max(std::abs(std::ilogb(lo)), std::abs(std::ilogb(hi)))) + 2.5;
    const double change = slope * error;
    return change + 12.0 * kUnit * (std::fabs(term) + change);
  }
  // Near zero the slope is unbounded: bound both values by the largest |h| on [0, hi] instead
  // (|h| rises to 1 / (e ln 2) at 1 / e, falls to 0 at 1 and rises again beyond it).
  constexpr double kInverseE = 0.36787944117144233;
  constexpr double kPeak = 0.5307378454652934;
  const double largest = hi <= kInverseE ? std::fabs(entropy_term(hi))
                                         : std::max(kPeak, std::fabs(entropy_term(hi)));
  return 2.0 * largest * (1.0 + 12.0 * kUnit) + 1e-300;
}

}  // namespace kw::algorithms::infomap_bounds
