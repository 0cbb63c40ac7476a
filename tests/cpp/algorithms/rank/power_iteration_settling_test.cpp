// The stopping rule of the power iterations over made-up change sequences: it stops only where
// everything still to come fits in the tolerance, and never on a change that creeps.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "algorithms/rank/power_iteration_settling.h"

namespace kw::algorithms::power_iteration_settling_test {
namespace {

constexpr double kTolerance = 1e-7;
constexpr uint64_t kRounds = 10'000;

TEST(PowerIterationSettlingTest, StopsOnlyWhenTheTailFits) {
  struct Case {
    std::string name;
    std::function<double(uint64_t)> change;  // of round t
    bool settles;
  };
  const std::vector<Case> cases = {
      {"fast geometric", [](uint64_t t) { return 0.1 * std::pow(0.3, t); }, true},
      {"slow geometric", [](uint64_t t) { return 0.1 * std::pow(0.997, t); }, true},
      // Two modes: the slower one takes over once the faster has died out.
      {"two rates", [](uint64_t t) { return std::pow(0.5, t) + 1e-3 * std::pow(0.99, t); }, true},
      {"oscillating",
       [](uint64_t t) { return 0.1 * std::pow(0.99, t) * (1.2 + std::cos(t / 5.0)); }, true},
      // What a defective matrix gives: x(t) ~ (1, t) normalised changes by about 1 / t².
      {"creeping", [](uint64_t t) { return 1.0 / std::pow(t + 1.0, 2); }, false},
      {"stuck", [](uint64_t) { return 1e-9; }, false},
      {"NaN", [](uint64_t) { return std::nan(""); }, false},
  };
  for (const auto& c : cases) {
    PowerIterationSettling settling(kTolerance, 100);
    uint64_t stop = kRounds;
    for (uint64_t t = 0; t < kRounds; ++t) {
      if (settling.settled(c.change(t))) {
        stop = t;
        break;
      }
    }
    ASSERT_EQ(stop < kRounds, c.settles) << c.name;
    if (!c.settles) continue;
    double tail = 0.0;
    for (uint64_t t = stop + 1; t < stop + 200'000; ++t) tail += c.change(t);
    EXPECT_LE(tail, kTolerance) << c.name << " stopped at round " << stop;
  }
}

TEST(PowerIterationSettlingTest, RoundingLevelChangeIsAFixedPoint) {
  PowerIterationSettling settling(kTolerance, 4);
  EXPECT_FALSE(settling.settled(0.5));
  EXPECT_TRUE(settling.settled(0.0));
  PowerIterationSettling last_bits(kTolerance, 4);
  EXPECT_TRUE(last_bits.settled(2.2e-16));
}

}  // namespace
}  // namespace kw::algorithms::power_iteration_settling_test
