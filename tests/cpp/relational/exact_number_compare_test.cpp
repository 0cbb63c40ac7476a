/*
 * Checks that integers and floats compare by their exact numeric value, not after the integer has
 * been rounded to a double. The tests climb through three layers: compare_integer_float on single
 * values, compare_integer_float_datums on columns and scalars, and apply_binary on the general
 * operators. The sample values sit around 2^53 and 2^63, where rounding would give a different
 * answer, and NaN, null and empty input are covered beside them.
 */
#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "relational/exact_number_compare.h"
#include "relational/expr_typing.h"

namespace kw::relational {
namespace {

TEST(ExactNumberCompareTest, IntegersAndFloatsCompareAsNumbers) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* label;
    // The 128-bit type holds both int64 limits and the literals exactly, so nothing is rounded
    // before the comparison.
    __int128 integer;
    double real;
    // The sign of integer minus real: -1, 0 or 1, with nullopt when the two have no order.
    std::optional<int> want;
  };
  // Doubles near 2^53 are two apart, so 9007199254740993 turned into a double becomes
  // 9007199254740992 and would wrongly compare as 0 instead of 1. In the same way kMax rounds up
  // to 2^63, which would hide that it is one less.
  const Case cases[] = {
      {"one past 2^53 above the float 2^53", 9007199254740993, 9007199254740992.0, 1},
      {"2^53 equals its float", 9007199254740992, 9007199254740992.0, 0},
      {"the largest integer below the float 2^63", kMax, 9223372036854775808.0, -1},
      {"the smallest integer equals the float -2^63", kMin, -9223372036854775808.0, 0},
      {"a fraction above", 1, 1.5, -1},
      {"a negative fraction below", -1, -1.5, 1},
      {"a fraction just above zero", 0, 1e-300, -1},
      {"signed zero", 0, -0.0, 0},
      {"a float far beyond every integer", kMax, 1e300, -1},
      {"a float far below every integer", kMin, -1e300, 1},
      {"infinity", kMax, std::numeric_limits<double>::infinity(), -1},
      {"NaN is unordered", 1, std::nan(""), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_integer_float(c.integer, c.real), c.want) << c.label;
  }
}

TEST(ExactNumberCompareTest, ColumnsCompareEitherWayRound) {
  // Row by row the pairs are one apart, equal, a number against NaN, null on the left and null on
  // the right.
  auto ints = arrow::json::ArrayFromJSONString(arrow::int64(),
                                   "[9007199254740993, 9007199254740992, 1, null, 2]");
  auto floats = arrow::json::ArrayFromJSONString(arrow::float64(),
                                     "[9007199254740992.0, 9007199254740992.0, NaN, 1.0, null]");
  ASSERT_TRUE(ints.ok() && floats.ok());
  struct Case {
    NumberComparison op;
    bool integers_left;
    const char* want;
  };
  // NaN in the third row makes every comparison false except kNotEq, which is true, while a null
  // on either side gives null. In the first row kGt with integers left and kLt with floats left
  // ask the same question, so both expect true.
  const Case cases[] = {
      {NumberComparison::kEq, true, "[false, true, false, null, null]"},
      {NumberComparison::kNotEq, false, "[true, false, true, null, null]"},
      {NumberComparison::kGt, true, "[true, false, false, null, null]"},
      {NumberComparison::kLt, false, "[true, false, false, null, null]"},
      {NumberComparison::kLtEq, true, "[false, true, false, null, null]"},
      {NumberComparison::kGtEq, false, "[false, true, false, null, null]"},
  };
  for (const auto& c : cases) {
    const arrow::Datum l = c.integers_left ? *ints : *floats;
    const arrow::Datum r = c.integers_left ? *floats : *ints;
    auto got = compare_integer_float_datums(c.op, l, r);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    auto want = arrow::json::ArrayFromJSONString(arrow::boolean(), c.want);
    ASSERT_TRUE(want.ok());
    EXPECT_TRUE(got->make_array()->Equals(**want))
        << static_cast<int>(c.op) << " " << got->make_array()->ToString();
  }
}

TEST(ExactNumberCompareTest, AScalarBesideAnEmptyColumnGivesNoRows) {
  auto floats = arrow::json::ArrayFromJSONString(arrow::float64(), "[]");
  ASSERT_TRUE(floats.ok());
  // The scalar is stretched to the length of the column, so beside an empty column it gives zero
  // rows, not one.
  const arrow::Datum one(std::make_shared<arrow::Int64Scalar>(1));
  for (const bool integers_left : {true, false}) {
    auto got = integers_left ? compare_integer_float_datums(NumberComparison::kLt, one, *floats)
                             : compare_integer_float_datums(NumberComparison::kLt, *floats, one);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->make_array()->length(), 0);
  }
}

TEST(ExactNumberCompareTest, OperatorsOverAnIntegerAndAFloatColumn) {
  auto ints = arrow::json::ArrayFromJSONString(arrow::int64(),
                                               "[9007199254740993, 9007199254740992, null]");
  auto floats = arrow::json::ArrayFromJSONString(
      arrow::float64(), "[9007199254740992.0, 9007199254740992.0, null]");
  ASSERT_TRUE(ints.ok() && floats.ok());
  struct Case {
    Operator op;
    const char* want;
  };
  // The last row is null on both sides. kEq and kGt answer null there, but the two distinct
  // operators treat null as a plain value and must answer true or false.
  const Case cases[] = {
      {Operator::kEq, "[false, true, null]"},
      {Operator::kGt, "[true, false, null]"},
      {Operator::kIsNotDistinctFrom, "[false, true, true]"},
      {Operator::kIsDistinctFrom, "[true, false, false]"},
  };
  for (const auto& c : cases) {
    auto got = apply_binary(c.op, *ints, *floats);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    auto want = arrow::json::ArrayFromJSONString(arrow::boolean(), c.want);
    ASSERT_TRUE(want.ok());
    EXPECT_TRUE(got->make_array()->Equals(**want))
        << static_cast<int>(c.op) << " " << got->make_array()->ToString();
  }
}

}  // namespace
}  // namespace kw::relational
