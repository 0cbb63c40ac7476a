/*
 * Checks multiplying and dividing a duration by a double or a 128-bit integer. Each table row
 * gives the duration, the factor, the direction and the expected parts, with an empty optional
 * standing for overflow. Both sides are turned into text before comparison, so a failure prints
 * readable parts. Fractions of a month move down into days and seconds, and fractions of a day
 * into seconds, while whole seconds are not carried up into days.
 */
#include "rel/temporal/duration_scaling.h"

#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kw::rel::duration_scaling_test {
namespace {

using Wide = __int128;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// Held as a 128-bit value because it is beyond int64_t, yet still a legal integer factor.
constexpr Wide kU64Max = std::numeric_limits<uint64_t>::max();

// Overflow gets its own word, so it can't be mistaken for a zero duration.
std::string shown(const std::optional<Duration>& d) {
  if (!d) return "overflow";
  return std::to_string(d->months) + "M " + std::to_string(d->days) + "D " +
         std::to_string(d->seconds) + "s " + std::to_string(d->nanos) + "ns";
}

struct Case {
  Duration duration;
  DurationFactor factor;
  // True divides by the factor, false multiplies by it.
  bool divide;
  std::optional<Duration> expected;
};

// For double factors only: on a failure the message reads the double alternative, and std::get
// throws if the variant holds an integer. The integer test therefore has its own loop.
void expect_scaled(const Case& c) {
  EXPECT_EQ(shown(scale_duration(c.duration, c.factor, c.divide)), shown(c.expected))
      << shown(c.duration) << (c.divide ? " / " : " * ") << std::get<double>(c.factor);
}

// Where a double holds every part, every product is a double's (the expected values computed
// with Python floats in the same steps): a decimal factor scales as its decimal does, not as
// its binary value would (PT10S x 0.3 is PT3S, not PT2.999999999S), multiplied or divided.
TEST(DurationScalingTest, SmallPartsScaleInDoublePrecision) {
  // Half a month gives 15 days and 18,873 s, so a month counts as 30.436875 days. Dividing {14, 3,
  // 14706.7 s} by 1.1 leaves 87,948 s, more than a day, still in seconds. Nanoseconds are cut
  // toward zero before the sign is normalised: -0.999999999 s × 0.7 is -0.6999999993 s, cut to
  // -0.699999999, stored as -1 s plus 300,000,001 ns. A zero duration stays zero even under 1e300.
  const Case cases[] = {
      {{0, 0, 10, 0}, 0.3, false, Duration{0, 0, 3, 0}},
      {{0, 1, 0, 0}, 0.6, false, Duration{0, 0, 51840, 0}},
      {{3, 0, 0, 0}, 1.0 / 3, false, Duration{1, 0, 0, 0}},
      {{0, 0, 3600, 0}, 0.3, false, Duration{0, 0, 1080, 0}},
      {{0, 0, 10, 0}, 10.0 / 3, true, Duration{0, 0, 3, 0}},
      {{0, 1, 0, 0}, 5.0 / 3, true, Duration{0, 0, 51840, 0}},
      {{3, 0, 0, 0}, 3.0, true, Duration{1, 0, 0, 0}},
      {{0, 0, 3600, 0}, 10.0 / 3, true, Duration{0, 0, 1080, 0}},
      {{1, 0, 0, 0}, 3.0, true, Duration{0, 10, 12581, 999999999}},
      {{1, 0, 0, 0}, 0.5, false, Duration{0, 15, 18873, 0}},
      {{0, 0, 1, 500000000}, 2.0, true, Duration{0, 0, 0, 750000000}},
      {{0, 0, 1, 0}, 3.0, true, Duration{0, 0, 0, 333333333}},
      {{1, 0, 0, 0}, -0.1, false, Duration{0, -3, -3775, 400000000}},
      {{14, 3, 14706, 700000000}, 1.1, false, Duration{15, 15, 57195, 770000005}},
      {{14, 3, 14706, 700000000}, 1.1, true, Duration{12, 24, 87948, 636363634}},
      {{-14, 3, -14706, 700000000}, -0.3, false, Duration{4, 5, 20600, 790000000}},
      {{0, 0, -1, 1}, 0.7, false, Duration{0, 0, -1, 300000001}},
      {{0, 1, 0, 0}, 1e+300, false, std::nullopt},
      {{0, 0, 0, 0}, 1e+300, false, Duration{0, 0, 0, 0}},
      {{0, 0, 1, 0}, 1e-300, false, Duration{0, 0, 0, 0}},
      {{0, 1, 0, 0}, 5e-324, true, std::nullopt},
      {{0, 0, 1, 0}, 5e-324, false, Duration{0, 0, 0, 0}},
      {{0, 0, 0, 1}, 4.611686018427388e+18, false, Duration{0, 0, 4611686018, 427387904}},
  };
  for (const Case& c : cases) expect_scaled(c);
}

// Beyond 2^53 a double would lose the parts themselves, so the factor's exact value scales them
// as exact rational arithmetic does (the expected values from Python's fractions): the largest
// parts scaled by 1.0 come back whole, factors near the bounds where the answer must vanish or
// overflow answer as the exact product does.
TEST(DurationScalingTest, LargePartsScaleAsExactArithmeticDoes) {
  // The double nearest 0.001 is slightly above a thousandth; over kMax days the excess is about
  // 0.192 day, which turns the fraction .807 into .999, or 86,313.599999999 s. The factor near
  // 7.7e-34 meets a total of about 2.5e34 ns and must leave 19 ns. kMin × -1 overflows because the
  // positive side ends one lower.
  const Case cases[] = {
      {{0, 0, kMax, 999999999}, 1.0, false, Duration{0, 0, kMax, 999999999}},
      {{0, 0, kMax, 999999999}, 1.0, true, Duration{0, 0, kMax, 999999999}},
      {{0, 0, kMin, 0}, 1.0, false, Duration{0, 0, kMin, 0}},
      {{kMax, kMax, kMax, 999999999}, 1.0, false, Duration{kMax, kMax, kMax, 999999999}},
      {{0, 0, kMax, 0}, 1.5, false, std::nullopt},
      {{0, 0, kMax, 0}, 0.5, false, Duration{0, 0, 4611686018427387903, 500000000}},
      {{0, 0, kMin, 0}, -1.0, false, std::nullopt},
      {{0, 0, kMin, 0}, 0.5, true, std::nullopt},
      {{kMax, 0, 0, 0}, 0.5, false, Duration{4611686018427387903, 15, 18873, 0}},
      {{0, kMax, 0, 0}, 0.001, false, Duration{0, 9223372036854775, 86313, 599999999}},
      {{0, kMax, 0, 0}, 3.0, true, Duration{0, 3074457345618258602, 28800, 0}},
      {{kMax, kMax, kMax, 999999999}, 7.703719777548943e-34, false, Duration{0, 0, 0, 19}},
      {{0, 0, kMax, 0}, 3.961408125713217e+28, false, std::nullopt},
      {{0, 0, kMax, 0}, 2.524354896707238e-29, true, std::nullopt},
      {{0, 0, kMax, 0}, 1e-300, false, Duration{0, 0, 0, 0}},
      {{0, 0, kMax, 0}, 1e+300, true, Duration{0, 0, 0, 0}},
      {{0, 0, kMax, 0}, 1e+300, false, std::nullopt},
      {{0, 0, kMax, 0}, 1e-300, true, std::nullopt},
  };
  for (const Case& c : cases) expect_scaled(c);
}

TEST(DurationScalingTest, AnIntegerFactorScalesExactlyWhereADoubleCouldNotHoldIt) {
  // Negating kMax seconds and 999,999,999 ns still fits: it lands on kMin seconds plus 1 ns.
  // Dividing kMin by -1 does not. One nanosecond × kMin is -9223372036.854775808 s, stored as
  // -9223372037 s plus 145,224,192 ns.
  const Case cases[] = {
      {{0, 0, 1, 0}, Wide{3}, true, Duration{0, 0, 0, 333333333}},
      {{kMax, 0, 0, 0}, Wide{2}, false, std::nullopt},
      {{0, 0, kMin, 0}, Wide{-1}, true, std::nullopt},
      {{1, 0, 0, 0}, Wide{2}, true, Duration{0, 15, 18873, 0}},
      {{0, 0, kMax, 999999999}, Wide{-1}, false, Duration{0, 0, kMin, 1}},
      {{5, 7, 11, 13}, Wide{kU64Max}, true, Duration{0, 0, 0, 0}},
      {{0, 0, kMax, 999999999}, Wide{3}, true, Duration{0, 0, 3074457345618258602, 666666666}},
      {{0, 0, kMax, 999999999}, Wide{-kMax}, true, Duration{0, 0, -1, 0}},
      {{0, 0, 0, 1}, Wide{kMin}, false, Duration{0, 0, -9223372037, 145224192}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(scale_duration(c.duration, c.factor, c.divide)), shown(c.expected))
        << shown(c.duration) << (c.divide ? " / " : " * ")
        << static_cast<long double>(std::get<Wide>(c.factor));
  }
}

}  // namespace
}  // namespace kw::rel::duration_scaling_test
