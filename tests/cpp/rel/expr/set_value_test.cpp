/*
 * Turns single Arrow cells into literal values with arrow_cell_to_set_value and checks both
 * outcomes: the exact literal for a cell that can be stored, and the exact error text for one that
 * is refused. Most cells are parsed from JSON by one helper. The struct-shaped temporal cells come
 * from ir_literal_to_arrow instead, so those cases check that a literal survives the trip to Arrow
 * and back.
 */
#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include "rel/expr/lower_expr.h"
#include "rel/expr/set_value.h"

namespace kw::rel::set_value_test {
namespace {

using L = ir::LiteralValue;

// Takes the JSON of one element, not of an array: the brackets are added here, so "null" is parsed
// as [null] and yields a typed null scalar.
std::shared_ptr<arrow::Scalar> cell(const std::shared_ptr<arrow::DataType>& type,
                                    const std::string& json) {
  auto array = arrow::json::ArrayFromJSONString(type, "[" + json + "]");
  EXPECT_TRUE(array.ok()) << array.status().ToString();
  return *(*array)->GetScalar(0);
}

TEST(SetValueTest, StoredValues) {
  const auto date = arrow::struct_({arrow::field("epoch_day", arrow::int64())});
  struct Case {
    const char* what;
    std::shared_ptr<arrow::Scalar> cell;
    L expected;
  };
  // Units shrink in two ways. The timestamp of -1500 ns is -1.5 us and truncates to -1, while the
  // duration of -1500 ms floors to -2 s plus 500'000'000 ns, which keeps the nanosecond part
  // positive. A timestamp of 2 s becomes 2'000'000 us.
  const Case cases[] = {
      {"null integer", cell(arrow::int64(), "null"), L::Null{}},
      {"null list", cell(arrow::list(arrow::int64()), "null"), L::Null{}},
      {"null date row", cell(date, "null"), L::Null{}},
      {"largest UInt64 that fits", cell(arrow::uint64(), "9223372036854775807"),
       L::Int{9223372036854775807}},
      {"Float32 widens", cell(arrow::float32(), "1.5"), L::Float{1.5}},
      {"nanosecond timestamp truncates toward zero",
       cell(arrow::timestamp(arrow::TimeUnit::NANO), "-1500"), L::DateTime{-1}},
      {"second timestamp", cell(arrow::timestamp(arrow::TimeUnit::SECOND, "UTC"), "2"),
       L::DateTime{2'000'000}},
      {"millisecond duration floors",
       cell(arrow::duration(arrow::TimeUnit::MILLI), "-1500"), L::Duration{0, 0, -2, 500'000'000}},
      {"local time", cell(arrow::time64(arrow::TimeUnit::NANO), "5"), L::Time{5}},
      {"date struct", ir_literal_to_arrow(L::Date{18262}), L::Date{18262}},
      {"duration struct", ir_literal_to_arrow(L::Duration{1, 2, 3, 4}), L::Duration{1, 2, 3, 4}},
      {"zoned date-time struct", ir_literal_to_arrow(L::ZonedDateTime{1, 2, 3600, "Europe/Paris"}),
       L::ZonedDateTime{1, 2, 3600, "Europe/Paris"}},
      {"offset time struct", ir_literal_to_arrow(L::ZonedTime{7, -60}), L::ZonedTime{7, -60}},
      {"list with a null", cell(arrow::list(arrow::int64()), "[1, null]"),
       L::List{{L::Int{1}, L::Null{}}}},
      {"nested lists", cell(arrow::list(arrow::list(arrow::utf8())), "[[\"a\"], []]"),
       L::List{{L::List{{L::Str{"a"}}}, L::List{}}}},
  };
  for (const auto& c : cases) {
    auto v = arrow_cell_to_set_value(*c.cell);
    // Has to be fatal, since the next line dereferences the result.
    ASSERT_TRUE(v.has_value()) << c.what << ": " << v.error().to_string();
    EXPECT_EQ(*v, c.expected) << c.what;
  }
}

TEST(SetValueTest, RefusedValues) {
  struct Case {
    std::shared_ptr<arrow::Scalar> cell;
    std::string error;
  };
  // The first value is one above the largest i64, the neighbour of the largest accepted value in
  // StoredValues. Sixteen-byte binaries get their own UUID message, also as list items, while a
  // four-byte one falls under the general property type message.
  const Case cases[] = {
      {cell(arrow::uint64(), "9223372036854775808"),
       "unsupported expression: SET value 9223372036854775808 exceeds the i64 range"},
      {cell(arrow::fixed_size_binary(16), "\"0123456789abcdef\""),
       "invalid argument type: UUID values cannot be stored as graph properties"},
      {cell(arrow::fixed_size_binary(4), "\"abcd\""),
       "invalid argument type: invalid property type for SET value: FixedSizeBinary(4)"},
      {cell(arrow::time64(arrow::TimeUnit::MICRO), "1"),
       "invalid argument type: invalid property type for SET value: Time64(Microsecond)"},
      {cell(arrow::date32(), "1"),
       "invalid argument type: invalid property type for SET value: Date32"},
      {cell(arrow::struct_({arrow::field("a", arrow::int64())}), "{\"a\": 1}"),
       "invalid argument type: invalid property type for SET value: Map"},
      {cell(arrow::struct_({arrow::field("node_uuid", arrow::fixed_size_binary(16)),
                            arrow::field("labels", arrow::list(arrow::utf8()))}),
            "{\"node_uuid\": \"0123456789abcdef\", \"labels\": [\"P\"]}"),
       "invalid argument type: invalid property type for SET value: Node"},
      {cell(arrow::list(arrow::fixed_size_binary(16)), "[\"0123456789abcdef\"]"),
       "invalid argument type: UUID values cannot be stored as graph properties"},
  };
  for (const auto& c : cases) {
    auto v = arrow_cell_to_set_value(*c.cell);
    ASSERT_FALSE(v.has_value()) << c.error;
    // Compares the whole text, so the prefix naming the kind of error is fixed along with the
    // message.
    EXPECT_EQ(v.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace kw::rel::set_value_test
