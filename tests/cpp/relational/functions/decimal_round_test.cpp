#include "relational/functions/decimal_round.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kw::relational::decimal_round_test {
namespace {

using M = RoundingMode;

// The ends of the range, where the digits kept lie before the first digit printed or past the
// last one, and carries that lengthen the number.
TEST(DecimalRoundTest, EdgesOfTheDigits) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    int64_t digits;
    M mode;
    double want;
  };
  const Case cases[] = {
      {9.99, 1, M::kHalfUp, 10.0},
      {-9.99, 1, M::kHalfUp, -10.0},
      {999.0, -3, M::kUp, 1000.0},
      {0.004, 2, M::kHalfUp, 0.0},
      {0.004, 2, M::kUp, 0.01},
      {-0.004, 2, M::kFloor, -0.01},
      {-0.004, 2, M::kCeiling, -0.0},
      {0.005, 2, M::kHalfDown, 0.0},
      {0.015, 2, M::kHalfEven, 0.02},
      {0.025, 2, M::kHalfEven, 0.02},
      {5e-324, -1, M::kHalfUp, 0.0},
      {5e-324, 400, M::kUp, 5e-324},
      {5e-324, 323, M::kUp, 1e-323},
      {1.5, -400, M::kUp, inf},
      {1.5, -400, M::kDown, 0.0},
      {1.7976931348623157e308, -308, M::kUp, inf},
      {1.7976931348623157e308, -308, M::kDown, 1e308},
      {123.456, std::numeric_limits<int64_t>::max(), M::kDown, 123.456},
      {123.456, std::numeric_limits<int64_t>::min(), M::kDown, 0.0},
      {inf, 2, M::kUp, inf},
      {-inf, -2, M::kDown, -inf},
  };
  for (const auto& c : cases) {
    const double got = round_decimal(c.x, c.digits, c.mode);
    EXPECT_EQ(got, c.want) << c.x << " to " << c.digits;
    EXPECT_EQ(std::signbit(got), std::signbit(c.want)) << c.x << " to " << c.digits;
  }
  EXPECT_TRUE(std::isnan(round_decimal(std::nan(""), 1, M::kUp)));
}

// Values whose binary product with the power of ten lands across a whole number or a half
// from the decimal they print as: 0.29 scaled by 100 is 28.999999999999996, 1.005 is
// 100.49999999999999. The decimal decides each.
TEST(DecimalRoundTest, ProductsAcrossAWholeOrAHalf) {
  struct Case {
    double x;
    int64_t digits;
    M mode;
    double want;
  };
  const Case cases[] = {
      {0.29, 2, M::kUp, 0.29},
      {0.29, 2, M::kDown, 0.29},
      {-0.285, 2, M::kCeiling, -0.28},
      {1.005, 2, M::kHalfEven, 1.0},
      {1.005, 2, M::kHalfUp, 1.01},
      {4.35, 1, M::kHalfDown, 4.3},
      {0.5000000000000001, 0, M::kHalfDown, 1.0},
      {1.0000000000000002, 15, M::kDown, 1.0},
      {1.0000000000000002, 15, M::kUp, 1.000000000000001},
      {1e-300, -22, M::kUp, 1e22},
      {1e-300, -22, M::kHalfUp, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_decimal(c.x, c.digits, c.mode), c.want) << c.x << " to " << c.digits;
  }
}

// A float rounds as its own shortest digits: 2.675f widened is 2.6749999523162842.
TEST(DecimalRoundTest, FloatsAsTheDigitsTheyPrintIn) {
  struct Case {
    float x;
    int64_t digits;
    M mode;
    float want;
  };
  const Case cases[] = {
      {2.675f, 2, M::kHalfUp, 2.68f},
      {1.005f, 2, M::kHalfUp, 1.01f},
      {-2.675f, 2, M::kHalfEven, -2.68f},
      {0.1f, 1, M::kUp, 0.1f},
      {3.4028235e38f, -38, M::kUp, std::numeric_limits<float>::infinity()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_decimal(c.x, c.digits, c.mode), c.want) << c.x << " to " << c.digits;
  }
}

TEST(DecimalRoundTest, ModeNamesInAnyLetterCase) {
  EXPECT_EQ(rounding_mode_named("half_even"), M::kHalfEven);
  EXPECT_EQ(rounding_mode_named("Ceiling"), M::kCeiling);
  EXPECT_EQ(rounding_mode_named("HALF-EVEN"), std::nullopt);
  EXPECT_EQ(rounding_mode_named(""), std::nullopt);
}

}  // namespace
}  // namespace kw::relational::decimal_round_test
