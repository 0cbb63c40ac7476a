// The rounding bounds Infomap's estimates rest on: an interval verdict is given only when every
// value inside the intervals agrees, and the entropy-term bound covers every nearby value.
#include <gtest/gtest.h>

#include <cmath>

#include "algorithms/cluster/infomap_bounds.h"

namespace kw::algorithms::infomap_bounds_test {
namespace {

using infomap_bounds::Bounded;
using infomap_bounds::Verdict;

TEST(InfomapBoundsTest, VerdictsOnlyWhenTheIntervalsAgree) {
  constexpr double kTol = 1e-12;
  struct Case {
    Bounded l;
    Bounded b;
    Verdict below;
    Verdict near;
  };
  const std::vector<Case> cases = {
      {{1.0, 1.0}, {2.0, 2.0}, Verdict::kTrue, Verdict::kFalse},
      {{2.0, 2.0}, {1.0, 1.0}, Verdict::kFalse, Verdict::kFalse},
      {{1.0, 1.0}, {1.0, 1.0}, Verdict::kFalse, Verdict::kTrue},
      // Both within the tolerance whatever the values inside the intervals.
      {{1.0 - 1e-14, 1.0 + 1e-14}, {1.0, 1.0 + 1e-14}, Verdict::kFalse, Verdict::kTrue},
      // The interval straddles b - tolerance: below is open, and so is near.
      {{1.0 - 2e-12, 1.0 - 5e-13}, {1.0, 1.0}, Verdict::kUnknown, Verdict::kUnknown},
      // Clearly below, and clearly not near.
      {{0.5, 0.6}, {1.0, 1.1}, Verdict::kTrue, Verdict::kFalse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(infomap_bounds::below(c.l, c.b, kTol), c.below) << c.l.lo << " " << c.b.lo;
    EXPECT_EQ(infomap_bounds::near(c.l, c.b, kTol), c.near) << c.l.lo << " " << c.b.lo;
  }
}

TEST(InfomapBoundsTest, EntropyErrorCoversNearbyValues) {
  struct Case {
    double y;
    double error;
  };
  // Away from zero, straddling zero, near the peak of |h| and past 1.
  const std::vector<Case> cases = {{0.3, 1e-9},  {1e-6, 1e-12}, {1e-12, 1e-11}, {0.0, 1e-13},
                                   {0.367, 0.1}, {1.0, 1e-3},   {1.5, 0.6}};
  for (const auto& c : cases) {
    const double term = infomap_bounds::entropy_term(c.y);
    const double bound = infomap_bounds::entropy_error(c.y, term, c.error);
    for (int i = -8; i <= 8; ++i) {
      const double other = c.y + c.error * i / 8.0;
      if (other < 0.0) continue;
      EXPECT_LE(std::fabs(infomap_bounds::entropy_term(other) - term), bound)
          << c.y << " " << other;
    }
  }
}

}  // namespace
}  // namespace kw::algorithms::infomap_bounds_test
