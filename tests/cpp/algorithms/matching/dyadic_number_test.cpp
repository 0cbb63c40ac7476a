/*
 * Verifies exact binary arithmetic on doubles, and the matching objective built on it. A number is
 * held as a sign, an integer in 64-bit limbs and a power of two, so sums, differences and halves
 * never round. The tests convert doubles, combine them across the whole exponent range and compare
 * the outcome field by field. The objective tests then add up edges and check that weight, edge
 * count and edge index decide in that order.
 */
#include "algorithms/matching/dyadic_number.h"

#include <gtest/gtest.h>

#include <limits>

#include "algorithms/matching/matching_objective.h"

namespace kw::algorithms::dyadic_number_test {
namespace {

using Limbs = std::vector<uint64_t>;

TEST(DyadicNumberTest, FromF64) {
  struct Case {
    double value;
    int8_t sign;
    Limbs limbs;
    int64_t exponent;
  };
  // Factors of two move into the exponent, which gives each value one form: -2.5 is -(5 × 2^-1),
  // and the largest double is (2^53 - 1) × 2^971. Both zeros become sign 0 with no limbs and
  // exponent 0.
  const Case cases[] = {
      {0.0, 0, {}, 0},
      {-0.0, 0, {}, 0},
      {1.0, 1, {1}, 0},
      {0.5, 1, {1}, -1},
      {3.0, 1, {3}, 0},
      {-2.5, -1, {5}, -1},
      {std::numeric_limits<double>::denorm_min(), 1, {1}, -1074},
      {-3 * std::numeric_limits<double>::denorm_min(), -1, {3}, -1074},
      {std::numeric_limits<double>::max(), 1, {(uint64_t{1} << 53) - 1}, 971},
      {0x1p-1022, 1, {1}, -1022},
  };
  for (const auto& c : cases) {
    const auto d = DyadicNumber::from_f64(c.value);
    EXPECT_EQ(d.sign(), c.sign) << c.value;
    EXPECT_EQ(d.limbs(), c.limbs) << c.value;
    EXPECT_EQ(d.exponent(), c.exponent) << c.value;
  }
}

DyadicNumber sum_of(const std::vector<double>& values) {
  DyadicNumber total;
  for (double v : values) total.add_assign(DyadicNumber::from_f64(v));
  return total;
}

TEST(DyadicNumberTest, SumsAcrossWideExponentSpreads) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double huge = std::numeric_limits<double>::max();
  // (summands, subtrahend, expected sign of the difference)
  struct Case {
    std::string name;
    std::vector<double> summands;
    double other;
    int expected;  // sign of (sum − other)
  };
  // In double arithmetic 0.1 + 0.2 rounds to 0.30000000000000004, but the exact sum of the two
  // stored values lies between 0.3 and that number, hence +1 against one and -1 against the other.
  // Likewise huge + tiny would round back to huge, so a lost tiny would give 0 instead of 1.
  const std::vector<Case> cases = {
      {"0.1 + 0.2 exceeds 0.30000000000000004", {0.1, 0.2}, 0.30000000000000004, -1},
      {"0.1 + 0.2 exceeds 0.3", {0.1, 0.2}, 0.3, 1},
      {"huge + tiny is above huge", {huge, tiny}, huge, 1},
      {"huge + tiny − huge keeps tiny", {huge, tiny, -huge}, tiny, 0},
      {"cancellation to zero", {2.5, -2.5}, 0.0, 0},
      {"signs mixed", {-1.0, 0.25}, -0.75, 0},
      {"many halves", {0.5, 0.5, 0.5, 0.5}, 2.0, 0},
  };
  for (const auto& c : cases) {
    DyadicNumber d = sum_of(c.summands);
    d.subtract_assign(DyadicNumber::from_f64(c.other));
    EXPECT_EQ(d.sign(), c.expected) << c.name;
    if (c.expected == 0) {
      // A zero reached by cancellation must also have the same fields as a fresh zero, with no
      // leftover limbs or exponent.
      EXPECT_EQ(d, DyadicNumber()) << c.name;
    }
  }
  DyadicNumber self = DyadicNumber::from_f64(-2.5);
  // The argument is the object being changed, so the addition must not read limbs it has already
  // overwritten.
  self.add_assign(self);
  EXPECT_EQ(self, DyadicNumber::from_f64(-5.0));
  // Exactness across the full spread: (huge + tiny) − tiny == huge, field by field.
  DyadicNumber wide = sum_of({huge, tiny});
  // The bits run from 2^-1074 up to just below 2^1024, which is 2098 bits or 33 limbs.
  EXPECT_GT(wide.limbs().size(), 30u);
  wide.subtract_assign(DyadicNumber::from_f64(tiny));
  EXPECT_EQ(wide, DyadicNumber::from_f64(huge));
}

TEST(DyadicNumberTest, HalvingAndOrder) {
  DyadicNumber x = DyadicNumber::from_f64(3.0);
  x.halve();
  EXPECT_EQ(x, DyadicNumber::from_f64(1.5));
  DyadicNumber zero;
  // Halving must not lower the exponent of zero, or it would no longer equal the default value.
  zero.halve();
  EXPECT_EQ(zero, DyadicNumber());
  DyadicNumber tiny = DyadicNumber::from_f64(std::numeric_limits<double>::denorm_min());
  tiny.halve();  // below every double, still exact
  EXPECT_EQ(tiny.exponent(), -1075);
  EXPECT_GT(tiny, DyadicNumber());
  EXPECT_LT(tiny, DyadicNumber::from_f64(std::numeric_limits<double>::denorm_min()));
  const double ordered[] = {-1e300, -2.5, -0x1p-1074, 0.0, 0x1p-1074, 0x1p-1022, 0.5, 1.0,
                            1e300};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    const auto a = DyadicNumber::from_f64(ordered[i]);
    const auto b = DyadicNumber::from_f64(ordered[i + 1]);
    EXPECT_LT(a, b) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(b, a);
    EXPECT_EQ(a.cmp_magnitude(a), std::strong_ordering::equal);
  }
  // Signs are ignored: 4 is compared with 2, although -4 is the smaller number.
  EXPECT_EQ(DyadicNumber::from_f64(-4.0).cmp_magnitude(DyadicNumber::from_f64(2.0)),
            std::strong_ordering::greater);
}

// Dereferences the result unchecked, so w must be finite; for_edge returns an error otherwise.
MatchingObjective edge(uint64_t k, double w) { return *MatchingObjective::for_edge(k, w); }

TEST(MatchingObjectiveTest, OrderAndArithmetic) {
  struct Case {
    std::string name;
    std::vector<MatchingObjective> left;
    std::vector<MatchingObjective> right;
    std::strong_ordering expected;
  };
  // The first case has 2.0 against 1.5, so the single heavier edge beats two lighter ones. In the
  // second both sides weigh 1.0 and the extra zero-weight edge wins. The fourth adds a zero-weight
  // edge on the right to even out the edge counts, leaving the exact weights to decide.
  const std::vector<Case> cases = {
      {"weight decides first", {edge(5, 2.0)}, {edge(0, 1.0), edge(1, 0.5)},
       std::strong_ordering::greater},
      {"then more edges", {edge(3, 1.0), edge(4, 0.0)}, {edge(0, 1.0)},
       std::strong_ordering::greater},
      {"then the lower edge index", {edge(1, 1.0)}, {edge(2, 1.0)}, std::strong_ordering::greater},
      {"0.1 + 0.2 against 0.30000000000000004", {edge(0, 0.1), edge(1, 0.2)},
       {edge(2, 0.30000000000000004), edge(3, 0.0)}, std::strong_ordering::less},
      {"negative zero is zero", {edge(0, -0.0)}, {edge(0, 0.0)}, std::strong_ordering::equal},
      {"far edge indices stay sparse", {edge(1'000'000'000'000, 1.0)},
       {edge(999'999'999'999, 1.0)}, std::strong_ordering::less},
  };
  for (const auto& c : cases) {
    MatchingObjective a;
    MatchingObjective b;
    for (const auto& x : c.left) a.add_assign(x);
    for (const auto& x : c.right) b.add_assign(x);
    EXPECT_EQ(a.cmp(b), c.expected) << c.name;
    // Storage is bounded by the number of edges added, not by the highest index, which matters for
    // an index of 10^12.
    EXPECT_LE(a.coefficients().size(), c.left.size()) << c.name;
  }
  // Subtracting what was added leaves the zero objective with no stored coefficient.
  MatchingObjective v = edge(7, 2.5);
  v.add_assign(edge(9, -1.0));
  v.subtract_assign(edge(7, 2.5));
  v.subtract_assign(edge(9, -1.0));
  EXPECT_TRUE(v.is_zero());
  EXPECT_TRUE(v.coefficients().empty());
  // Adding a value to itself doubles it, coefficients included.
  MatchingObjective twice = edge(4, 1.5);
  twice.add_assign(twice);
  MatchingObjective expected = edge(4, 1.5);
  expected.add_assign(edge(4, 1.5));
  EXPECT_EQ(twice, expected);
  // Position 0 is the first stored entry, not edge 0; the single entry belongs to edge 4 and now
  // counts it twice.
  EXPECT_EQ(twice.coefficients().at(0).second, DyadicNumber::from_i64(2));
  twice.subtract_assign(twice);
  EXPECT_TRUE(twice.is_zero());
  // Halving twice and adding four times is exact.
  MatchingObjective q = edge(3, 0.1);
  // The edge coefficient is halved along with the weight, to 1/4, so coefficients need exact
  // fractions as well. Four copies bring back a coefficient of 1 and the exact stored value of
  // 0.1.
  q.halve();
  q.halve();
  MatchingObjective four;
  for (int i = 0; i < 4; ++i) four.add_assign(q);
  EXPECT_EQ(four, edge(3, 0.1));
  const auto bad = MatchingObjective::for_edge(0, std::numeric_limits<double>::infinity());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "matching objective weights must be finite");
}

}  // namespace
}  // namespace kw::algorithms::dyadic_number_test
