/*
 * Checks how property values map to column types, which values a property may store, and how types
 * and values are written as Arrow types and as text. The column type tests fold several values
 * into one type through type_name_of, so they cover the typing of single values as well as the
 * merging of two types. Expected results are mostly exact strings, so a renamed type, a reworded
 * message or a reordered member shows up here. Everything runs in memory, and no test depends on
 * another.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "storage/properties/property_text.h"
#include "storage/properties/property_value.h"
#include "storage/topology/test_workspace.h"

namespace kw::storage::property_type_test {
namespace {

using namespace testing;

// Folds the values from left to right, so the order of the values can show in the resulting name.
// A value without a type of its own, such as a null, is skipped and leaves the type gathered so
// far as it is. If no value has a type, the answer is "none".
std::string type_name_of(const std::vector<PropertyValue>& values) {
  std::optional<PropertyColumnType> type;
  for (const PropertyValue& value : values) {
    std::optional<PropertyColumnType> next = property_column_type_of(value);
    if (!next) continue;
    type = type ? merge_property_column_types(*type, *next) : *next;
  }
  return type ? property_column_type_name(*type) : "none";
}

TEST(PropertyTypeTest, ColumnTypeOfValuesKeepsEveryKind) {
  struct Case {
    std::string label;
    std::vector<PropertyValue> values;
    std::string type;
  };
  // Int64, Float64, Utf8 and Boolean mix into a bare Heterogeneous, which stands for all four. Any
  // mix with another kind lists its members in the order met. So int, float, duration first
  // becomes Heterogeneous and then names all four plus Duration, although no string or boolean was
  // seen. Lists merge by their element types: an empty list adds nothing to List(Int64), and stays
  // Untyped only when no list has a typed element.
  const Case cases[] = {
      {"ints", {int_v(1), int_v(2)}, "Int64"},
      {"int then float", {int_v(1), float_v(2)}, "Heterogeneous"},
      {"utf8 then bool", {str_v("a"), bool_v(true)}, "Heterogeneous"},
      {"dates", {date_v(1), date_v(2)}, "Date"},
      {"int then date", {int_v(42), date_v(1)}, "Heterogeneous(Int64, Date)"},
      {"int, date, bool", {int_v(1), date_v(2), bool_v(true)},
       "Heterogeneous(Int64, Date, Boolean)"},
      {"het then duration", {int_v(1), float_v(1), PropertyValue(DurationValue{1, 2, 3, 4})},
       "Heterogeneous(Int64, Float64, Utf8, Boolean, Duration)"},
      {"list of null, int, float", {list_v({PropertyValue(), int_v(1), float_v(2)})},
       "List(Heterogeneous)"},
      {"list of int, str, float", {list_v({int_v(1), str_v("a"), float_v(2.5)})},
       "List(Heterogeneous)"},
      {"list int then list str", {list_v({int_v(1)}), list_v({str_v("a")})},
       "List(Heterogeneous)"},
      {"nested lists", {list_v({list_v({int_v(1)})}), list_v({list_v({int_v(2)})})},
       "List(List(Int64))"},
      {"empty list then list int", {list_v({}), list_v({int_v(1)})}, "List(Int64)"},
      {"only empty lists", {list_v({}), list_v({PropertyValue()})}, "List(Untyped)"},
      {"list int then int", {list_v({int_v(1)}), int_v(1)}, "Heterogeneous(List(Int64), Int64)"},
      {"list with date", {list_v({int_v(1), date_v(3)})}, "List(Heterogeneous(Int64, Date))"},
      {"only nulls", {PropertyValue(), PropertyValue()}, "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(type_name_of(c.values), c.type) << c.label;
}

// The check looks inside lists and maps at any depth given here. A map holding a UUID gets the
// UUID message with KW_VALIDATION, not the map message with KW_IO, so the UUID finding takes
// precedence over the refusal of maps.
TEST(PropertyTypeTest, StorabilityChecks) {
  const EntityUuid some{};
  MapValue map_with_uuid;
  map_with_uuid.entries.push_back({"k", PropertyValue(UuidValue{some})});
  MapValue plain_map;
  plain_map.entries.push_back({"k", int_v(1)});
  struct Case {
    PropertyValue value;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {int_v(1), "", ""},
      {PropertyValue(UuidValue{some}), "KW_VALIDATION",
       "property `p` cannot store typed UUID query parameters"},
      {list_v({PropertyValue(UuidValue{some})}), "KW_VALIDATION",
       "property `p` cannot store typed UUID query parameters"},
      {PropertyValue(map_with_uuid), "KW_VALIDATION",
       "property `p` cannot store typed UUID query parameters"},
      {PropertyValue(plain_map), "KW_IO", "property `p` cannot store map values"},
      {list_v({list_v({PropertyValue(plain_map)})}), "KW_IO",
       "property `p` cannot store map values"},
  };
  for (const Case& c : cases) {
    const Status status = check_storable_property("p", c.value);
    // An empty code marks a value that must be accepted; there is no error to compare then.
    if (c.code.empty()) {
      EXPECT_TRUE(status.has_value());
      continue;
    }
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().code(), c.code);
    EXPECT_EQ(status.error().message(), c.message);
  }
}

TEST(PropertyTypeTest, ArrowTypesOfColumnTypes) {
  using K = PropertyColumnType::Kind;
  const auto nested = PropertyColumnType::list_of(
      PropertyColumnType::list_of(PropertyColumnType::of(K::kInt64)));
  EXPECT_TRUE(property_column_arrow_type(nested)->Equals(
      arrow::list(arrow::field("item", arrow::list(arrow::field("item", arrow::int64()))))));
  // The bare mix has fixed child names, one for each of its four kinds. A listed mix numbers its
  // children by member position instead: Int64 is __het_value_0 and Date is __het_value_1. In
  // both, the tag is the one child that cannot be null.
  EXPECT_EQ(property_column_arrow_type(PropertyColumnType::of(K::kHeterogeneous))->ToString(),
            "struct<__het_tag: int8 not null, __het_int: int64, __het_float: double, "
            "__het_str: string, __het_bool: bool>");
  EXPECT_EQ(property_column_arrow_type(PropertyColumnType::variant_of(
                                           {PropertyColumnType::of(K::kInt64),
                                            PropertyColumnType::of(K::kDate)}))
                ->ToString(),
            "struct<__het_tag: int8 not null, __het_value_0: int64, "
            "__het_value_1: struct<epoch_day: int64>>");
  EXPECT_EQ(property_column_arrow_type(PropertyColumnType::of(K::kTimestamp))->ToString(),
            "timestamp[us, tz=UTC]");
  EXPECT_EQ(property_column_arrow_type(PropertyColumnType::of(K::kLocalTime))->ToString(),
            "time64[ns]");
}

TEST(PropertyTypeTest, TextForms) {
  struct Case {
    PropertyValue value;
    std::string text;
  };
  EntityUuid uuid{};
  // Only the first and last bytes are set, which shows that the text runs from byte 0 to byte 15
  // with two lowercase hex digits each and no hyphens: ab comes first and 01 last.
  uuid[0] = 0xAB;
  uuid[15] = 0x01;
  // The text does not tell types apart: the float 1.0 gives "1", just as the integer 1 does inside
  // the list. A null is empty text, so a list with a null in the middle reads [1,,3]. Large floats
  // are written out without an exponent. Offsets carry a sign even at zero, as in +0s, and a
  // negative one brings its own minus instead of a plus.
  const Case cases[] = {
      {PropertyValue(), ""},
      {bool_v(true), "true"},
      {int_v(-42), "-42"},
      {float_v(1.0), "1"},
      {float_v(0.1), "0.1"},
      {float_v(1e21), "1000000000000000000000"},
      {float_v(-2.5), "-2.5"},
      {float_v(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {float_v(-std::numeric_limits<double>::infinity()), "-inf"},
      {str_v("x y"), "x y"},
      {PropertyValue(UuidValue{uuid}), "ab000000000000000000000000000001"},
      {PropertyValue(DurationValue{1, 2, 3, 4}), "1mo2d3s4ns"},
      {PropertyValue(TimestampValue{-5}), "-5"},
      {date_v(19000), "19000"},
      {PropertyValue(LocalDateTimeValue{3, 7}), "3d7ns"},
      {PropertyValue(LocalTimeValue{9}), "9ns"},
      {PropertyValue(TimeValue{3600000000000, 3600}), "3600000000000ns+3600s"},
      {PropertyValue(TimeValue{1, -60}), "1ns-60s"},
      {PropertyValue(DateTimeValue{19000, 5, 3600, std::nullopt}), "19000d5ns+3600s"},
      {PropertyValue(DateTimeValue{19000, 5, 0, "Europe/Paris"}), "19000d5ns+0sEurope/Paris"},
      {list_v({int_v(1), PropertyValue(), int_v(3)}), "[1,,3]"},
      {PropertyValue(MapValue{{{"a", int_v(1)}, {"b", str_v("x")}}}), "{a:1,b:x}"},
  };
  for (const Case& c : cases) EXPECT_EQ(property_value_text(c.value), c.text);
}

}  // namespace
}  // namespace kw::storage::property_type_test
