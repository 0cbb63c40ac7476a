/*
 * Pins down the comparison and sorting helpers that give results a deterministic order. Scalar
 * comparisons for doubles and UUIDs come first, then they are combined as comparators for
 * sequences and sorts. The last test chains a sort with the duplicate check, which looks only at
 * neighbours and therefore depends on the sort having run.
 */
#include "algorithms/framework/result_order.h"

#include <gtest/gtest.h>

#include <limits>

namespace kw::algorithms::result_order_test {
namespace {

TEST(ResultOrderTest, FloatTotalOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> ascending = {-nan, -inf, -1.5, -std::numeric_limits<double>::denorm_min(),
                                         -0.0, 0.0, std::numeric_limits<double>::denorm_min(),
                                         2.0, inf, nan};
  // Each value is compared with every other and with itself, so the expected answer is simply the
  // order of the two indices. This also requires a NaN to equal itself and -0.0 to sort below 0.0,
  // which the built-in operators do not give.
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      EXPECT_EQ(compare_total_f64(ascending[i], ascending[j]), i <=> j) << i << " " << j;
    }
  }
}

TEST(ResultOrderTest, UuidsCompareAsUnsignedBytesFromTheFirst) {
  struct Case {
    std::array<uint8_t, 16> a;
    std::array<uint8_t, 16> b;
    std::strong_ordering expected;
  };
  std::array<uint8_t, 16> zero{};
  std::array<uint8_t, 16> last_high{};
  last_high[15] = 0xFF;
  std::array<uint8_t, 16> first_one{};
  first_one[0] = 0x01;
  std::array<uint8_t, 16> first_high{};
  first_high[0] = 0x80;
  // The second case has 0x01 in byte 0 against 0xFF in byte 15, and the earlier byte wins. The
  // third would come out reversed with signed bytes, where 0x80 is -128.
  const std::vector<Case> cases = {
      {zero, last_high, std::strong_ordering::less},
      {first_one, last_high, std::strong_ordering::greater},
      {first_high, first_one, std::strong_ordering::greater},
      {last_high, last_high, std::strong_ordering::equal},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_uuid(c.a, c.b), c.expected);
}

TEST(ResultOrderTest, SequencesAndStableSorts) {
  const auto by_value = [](uint64_t a, uint64_t b) { return a <=> b; };
  const std::vector<uint64_t> shorter = {1, 2};
  const std::vector<uint64_t> longer = {1, 2, 0};
  const std::vector<uint64_t> bigger = {1, 3};
  // A proper prefix sorts first, so {1, 2} is below {1, 2, 0}. Length matters only then: {1, 2, 0}
  // is below {1, 3} because 2 < 3 decides at the second element.
  EXPECT_EQ(compare_sequence<uint64_t>(shorter, longer, by_value), std::strong_ordering::less);
  EXPECT_EQ(compare_sequence<uint64_t>(longer, bigger, by_value), std::strong_ordering::less);
  EXPECT_EQ(compare_sequence<uint64_t>(shorter, shorter, by_value), std::strong_ordering::equal);

  // Descending score in total order, then target: +0.0 before -0.0, equal scores keep order.
  std::vector<std::pair<uint64_t, double>> candidates = {{5, -0.0}, {3, 1.0}, {4, 0.0}, {1, 1.0}};
  sort_stable(candidates, [](const auto& a, const auto& b) {
    // The swapped arguments make the score descending, while the target below stays ascending.
    const auto by_score = compare_total_f64(b.second, a.second);
    return by_score != 0 ? by_score : a.first <=> b.first;
  });
  // Target 1 precedes 3 although 3 came first in the input. Pair equality treats -0.0 and 0.0 as
  // equal, so it is the targets 4 and 5 that prove the order of the two zeros.
  EXPECT_EQ(candidates, (std::vector<std::pair<uint64_t, double>>{{1, 1.0}, {3, 1.0}, {4, 0.0},
                                                                   {5, -0.0}}));
}

TEST(ResultOrderTest, DuplicatesAnywhereFailTheSameWay) {
  std::array<uint8_t, 16> a{};
  std::array<uint8_t, 16> b{};
  b[15] = 1;
  for (const auto& input : std::vector<std::vector<std::array<uint8_t, 16>>>{
           {a, b, a}, {b, a, a}, {a, a, b}}) {
    // Sorting works in place and the loop variable is const, hence the copy. All three inputs
    // become a, a, b, which puts the repeat side by side.
    auto list = input;
    sort_unordered_ties(list, [](const auto& x, const auto& y) { return compare_uuid(x, y); });
    const auto checked = reject_adjacent_duplicates(
        list, [](const auto& x) { return x; }, "maximum-flow edge UUIDs must be unique");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().fmt(),
              "C++ algorithm execution failed: maximum-flow edge UUIDs must be unique");
  }
}

}  // namespace
}  // namespace kw::algorithms::result_order_test
