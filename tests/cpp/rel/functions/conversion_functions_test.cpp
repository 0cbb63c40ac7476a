/*
 * Runs the Cypher conversion functions over small Arrow columns and compares whole result columns
 * as text. Most tests are tables of cases: each case's JSON is parsed into a column of the given
 * type, the function is called by name, and either the printed rows or the error text is matched
 * against one expected string. The last test skips the columns and calls the float formatter
 * directly.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "rel/values/value_text.h"
#include "function_fixture.h"

namespace kw::rel::conversion_functions_test {
namespace {

using testing::arr;
using testing::het1;
using testing::het_int;
using testing::invoke;
using testing::show;

struct Case {
  std::string function;
  std::shared_ptr<arrow::DataType> type;
  // Must be a JSON array, as the whole text is parsed as one column and its length becomes the row
  // count of the call.
  std::string json;
  // Strings print without quotes, and an error text carries its "Execution error: " prefix.
  std::string expected;  // rows, or the error text
};

// Folds success and failure into one string, so a table can mix both kinds of case. An error
// stands for the whole call: one bad row in a column replaces all the rows, which is why failing
// inputs sit in cases of their own.
std::string run(const Case& c) {
  auto out = invoke(c.function, {arr(c.type, c.json)});
  return out ? show(*out) : out.error().to_string();
}

TEST(CypherConversionTest, ToIntegerFloatBoolean) {
  const auto f64 = arrow::float64();
  const auto utf8 = arrow::utf8();
  // Text or floats that have no integer value give null, while a type that cannot be converted
  // fails the call. Fractions are cut toward zero: 3.9 gives 3 and -3.9 gives -3. At the top of
  // the range, 2^63 as a double clamps to 9223372036854775807, but 1e19 gives null. Unsigned input
  // is judged by value: 5 passes, 2^64-1 is an error. Boolean texts must match exactly, so "TRUE"
  // and " true" are null.
  const std::vector<Case> cases = {
      {"cypher_to_integer", f64, "[3.9, -3.9, NaN, 1e19, 9223372036854775808.0]",
       "[3, -3, null, null, 9223372036854775807]"},
      {"cypher_to_integer", utf8,
       R"(["42", "+7", "3.99", "-3.99", "1e3", ".5", " 42", "0x10", "NaN", "abc", "inf"])",
       "[42, 7, 3, -3, 1000, 0, null, null, null, null, null]"},
      // Integer texts are exact, not read through a double.
      {"cypher_to_integer", utf8, R"(["9007199254740993", "-9223372036854775808", "9223372036854775807"])",
       "[9007199254740993, -9223372036854775808, 9223372036854775807]"},
      {"cypher_to_integer", arrow::uint64(), "[5]", "[5]"},
      {"cypher_to_integer", arrow::uint64(), "[18446744073709551615]",
       "Execution error: toInteger() cannot convert value of type UInt64"},
      {"cypher_to_integer", arrow::boolean(), "[true]",
       "Execution error: toInteger() cannot convert value of type Boolean"},
      {"cypher_to_integer", het1(), "[" + het_int(7) + ", null]", "[7, null]"},
      {"cypher_to_float", arrow::int64(), "[1]", "[1]"},
      {"cypher_to_float", utf8, R"(["1.5", "1e400", "NaN", "x"])", "[1.5, null, null, null]"},
      {"cypher_to_float", f64, "[NaN]", "[nan]"},
      {"cypher_to_float", arrow::boolean(), "[false]",
       "Execution error: toFloat() cannot convert value of type Boolean"},
      {"cypher_to_boolean", utf8, R"(["true", "false", "TRUE", " true", "yes", null])",
       "[true, false, null, null, null, null]"},
      {"cypher_to_boolean", arrow::int64(), "[1]",
       "Execution error: toBoolean() cannot convert value of type Int64"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch; the function name and
  // input identify the failing one.
  for (const auto& c : cases) EXPECT_EQ(run(c), c.expected) << c.function << " " << c.json;
}

TEST(CypherToStringTest, TextForms) {
  const auto i64 = arrow::int64();
  const auto ns = arrow::time64(arrow::TimeUnit::NANO);
  // The call passes on only the column type under a fixed field name, so these struct layouts are
  // all that marks a column as a time, date, datetime or duration.
  const auto time = arrow::struct_({arrow::field("time", ns), arrow::field("offset", arrow::int32())});
  const auto date = arrow::struct_({arrow::field("epoch_day", i64)});
  // Date and time are local to the offset: 0 and 0 with offset 3600 print as
  // 1970-01-01T00:00+01:00, with nothing added to the clock.
  const auto dt = arrow::struct_({arrow::field("date", i64), arrow::field("time", ns),
                                  arrow::field("offset", arrow::int32()), arrow::field("zone", arrow::utf8())});
  const auto dur = arrow::struct_({arrow::field("months", i64), arrow::field("days", i64),
                                   arrow::field("seconds", i64), arrow::field("nanos", i64)});
  // Zero parts are dropped: 32700 s is 09:05, while 32707.12 s is 09:05:07.12. An offset of 19815
  // s is 5 h 30 min 15 s, and offset 0 prints as Z. Durations carry units over, so 14 months
  // become P1Y2M and 90 seconds PT1M30S. The float32 0.1 shows the digits it has once widened to
  // double.
  const std::vector<Case> cases = {
      // One float formatter for every path: plain columns and heterogeneous values.
      {"cypher_to_string", arrow::float64(), "[1.0, 1e20, -0.0, 0.1, -2.5, null]",
       "[1.0, 100000000000000000000.0, 0.0, 0.1, -2.5, null]"},
      {"cypher_to_string", het1(), R"([{"__het_key":1.0,"__het_tag":1,"__het_float":1.0}])", "[1.0]"},
      {"cypher_to_string", arrow::float32(), "[0.1]", "[0.10000000149011612]"},
      {"cypher_to_string", arrow::boolean(), "[true, false]", "[true, false]"},
      {"cypher_to_string", i64, "[-5]", "[-5]"},
      {"cypher_to_string", ns, "[32700000000000, 32707000000000, 32707120000000]", "[09:05, 09:05:07, 09:05:07.12]"},
      {"cypher_to_string", time, R"([{"time":0,"offset":0}, {"time":0,"offset":19815}])",
       "[00:00Z, 00:00+05:30:15]"},
      {"cypher_to_string", date, R"([{"epoch_day":3789392}, null])", "[+12345-01-02, null]"},
      {"cypher_to_string", dt, R"([{"date":0,"time":0,"offset":3600,"zone":"Europe/Paris"}])",
       "[1970-01-01T00:00+01:00[Europe/Paris]]"},
      {"cypher_to_string", dur,
       R"([{"months":0,"days":0,"seconds":0,"nanos":0}, {"months":14,"days":0,"seconds":0,"nanos":0},
           {"months":0,"days":0,"seconds":90,"nanos":0}, {"months":0,"days":0,"seconds":0,"nanos":500000000},
           {"months":0,"days":0,"seconds":0,"nanos":-500000000}])",
       "[PT0S, P1Y2M, PT1M30S, PT0.5S, PT-0.5S]"},
      // An empty list held among values of mixed kinds is named as `[]` written out is.
      {"cypher_to_string", het1(), R"([{"__het_tag":4,"__het_list":[]}])",
       "Execution error: toString() cannot convert value of type List(Null)"},
      {"cypher_to_string", het1(),
       R"([{"__het_tag":4,"__het_list":[{"__het_tag":0,"__het_int":1}]}])",
       "Execution error: toString() cannot convert value of type List(Int64)"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c), c.expected) << c.json;
}

// A temporal value held in a heterogeneous value prints as the plain value does.
TEST(CypherToStringTest, TemporalValuesInHeterogeneousValues) {
  const auto i64 = arrow::int64();
  const auto ns = arrow::time64(arrow::TimeUnit::NANO);
  // The tag picks the field that holds the value: tag N reads __het_value_N, and the others stay
  // null because the JSON rows omit them.
  const auto variants = arrow::struct_(
      {arrow::field("__het_tag", arrow::int8(), false), arrow::field("__het_value_0", i64),
       arrow::field("__het_value_1", arrow::struct_({arrow::field("epoch_day", i64)})),
       arrow::field("__het_value_2", ns),
       arrow::field("__het_value_3",
                    arrow::struct_({arrow::field("months", i64), arrow::field("days", i64),
                                    arrow::field("seconds", i64), arrow::field("nanos", i64)}))});
  // Null can arise in two ways, and both must print as null: a row whose tag is set but whose
  // chosen field is null, and a row that is null itself. Day 18263 after 1970-01-01 is 2020-01-02.
  const Case c{"cypher_to_string", variants,
               R"([{"__het_tag":0,"__het_value_0":42},
                   {"__het_tag":1,"__het_value_1":{"epoch_day":18263}},
                   {"__het_tag":2,"__het_value_2":32700000000000},
                   {"__het_tag":3,"__het_value_3":{"months":0,"days":1,"seconds":0,"nanos":0}},
                   {"__het_tag":1,"__het_value_1":null}, null])",
               "[42, 2020-01-02, 09:05, P1D, null, null]"};
  EXPECT_EQ(run(c), c.expected);
}

TEST(FormatFloatTextTest, ShortestPositional) {
  struct F {
    double x;
    std::string text;
  };
  // Exponents are never used, whatever the size: 5e-324, the smallest positive double, needs 323
  // zeros after the point before its single digit. Whole numbers keep ".0", and negative zero
  // loses its sign.
  const std::vector<F> cases = {
      {3.0, "3.0"},           {-0.0, "0.0"},       {1e21, "1000000000000000000000.0"},
      {1e-7, "0.0000001"},    {1e-5, "0.00001"},   {0.1, "0.1"},
      {-2.5, "-2.5"},         {123.456, "123.456"}, {5e-324, "0." + std::string(323, '0') + "5"},
      {1.0 / 0.0, "Infinity"}, {-1.0 / 0.0, "-Infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float_text(c.x), c.text);
}

}  // namespace
}  // namespace kw::rel::conversion_functions_test
