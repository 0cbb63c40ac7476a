/*
 * Checks both directions between property values and Arrow columns at the level of single cells
 * and columns, without any file. Cells written as JSON are decoded and compared with the expected
 * value or the exact error text, and row decoding is tried on batches with and without a usable
 * identity column. The column builders are then given values that do not fit the requested type,
 * to fix which become null and which are converted.
 */
#include "storage/properties/property_decode.h"

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include "storage/properties/property_column.h"
#include "storage/properties/property_table.h"
#include "storage/topology/test_workspace.h"

namespace kw::storage::property_decode_test {
namespace {

using namespace testing;

// ValueOrDie aborts the run on malformed JSON, so a mistake in a case cannot pass for a decoding
// failure.
std::shared_ptr<arrow::Array> json_array(const std::shared_ptr<arrow::DataType>& type,
                                         const std::string& json) {
  return arrow::json::ArrayFromJSONString(type, json).ValueOrDie();
}

TEST(PropertyDecodeTest, CellsAndFailures) {
  const auto ns = arrow::time64(arrow::TimeUnit::NANO);
  // A mixed column is a struct with one child per scalar kind and a tag saying which child holds
  // the value. The tests here use tag 0 for the integer, 2 for the string and 3 for the boolean.
  const auto het = arrow::struct_({arrow::field("__het_tag", arrow::int8(), false),
                                   arrow::field("__het_int", arrow::int64()),
                                   arrow::field("__het_float", arrow::float64()),
                                   arrow::field("__het_str", arrow::utf8()),
                                   arrow::field("__het_bool", arrow::boolean())});
  // A set value means that decoding must succeed with it; otherwise the error text must match
  // exactly.
  struct Case {
    std::string label;
    std::shared_ptr<arrow::DataType> type;
    std::string json;
    int64_t row;
    std::optional<PropertyValue> value;
    std::string error;
  };
  // The tag alone picks the child: with tag 2 the integer 9 is ignored and "s" is returned. A null
  // inside a chosen integer or date child reads as 0, not as a null value, whereas a null list
  // element stays null and a null zone means no zone. Structs are recognised by their field names
  // in order, so time before date is refused, and after that each child's type is checked.
  const Case cases[] = {
      {"timestamp without zone", arrow::timestamp(arrow::TimeUnit::MICRO), "[5]", 0,
       PropertyValue(TimestampValue{5}), ""},
      {"timestamp in ms", arrow::timestamp(arrow::TimeUnit::MILLI), "[5]", 0, std::nullopt,
       "property column c has unsupported type Timestamp(Millisecond, None)"},
      {"int32", arrow::int32(), "[5]", 0, std::nullopt,
       "property column c has unsupported type Int32"},
      {"het tag 2 reads the string", het, R"([{"__het_tag": 2, "__het_int": 9, "__het_str": "s"}])",
       0, str_v("s"), ""},
      {"het tag 7", het, R"([{"__het_tag": 7}])", 0, std::nullopt,
       "unsupported heterogeneous property tag 7"},
      {"het tag 0 with null int", het, R"([{"__het_tag": 0, "__het_int": null}])", 0, int_v(0),
       ""},
      {"wrong struct order",
       arrow::struct_({arrow::field("time", ns), arrow::field("date", arrow::int64())}),
       R"([{"time": 1, "date": 2}])", 0, std::nullopt,
       "property column c has unsupported struct shape [\"time\", \"date\"]"},
      {"date child null", arrow::struct_({arrow::field("epoch_day", arrow::int64())}),
       R"([{"epoch_day": null}])", 0, date_v(0), ""},
      {"date child int32", arrow::struct_({arrow::field("epoch_day", arrow::int32())}),
       R"([{"epoch_day": 1}])", 0, std::nullopt, "date epoch_day not Int64"},
      {"time offset int64",
       arrow::struct_({arrow::field("time", ns), arrow::field("offset", arrow::int64())}),
       R"([{"time": 1, "offset": 1}])", 0, std::nullopt, "time offset not Int32"},
      {"list with null inside", arrow::list(arrow::int64()), "[[1, null, 3]]", 0,
       list_v({int_v(1), PropertyValue(), int_v(3)}), ""},
      {"empty list", arrow::list(arrow::int64()), "[[]]", 0, list_v({}), ""},
      {"datetime without zone",
       arrow::struct_({arrow::field("date", arrow::int64()), arrow::field("time", ns),
                       arrow::field("offset", arrow::int32()),
                       arrow::field("zone", arrow::utf8())}),
       R"([{"date": 1, "time": 2, "offset": 3, "zone": null}])", 0,
       PropertyValue(DateTimeValue{1, 2, 3, std::nullopt}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto array = json_array(c.type, c.json);
    const auto result = decode_property_cell(*arrow::field("c", c.type), *array, c.row);
    if (c.value) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      EXPECT_EQ(*result, *c.value);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code(), "KW_IO");
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
  // Here the field declares Int64 while the array holds strings. The decoder must notice the
  // disagreement and return an error instead of reading the array as integers.
  const auto mismatch = decode_property_cell(*arrow::field("c", arrow::int64()),
                                             *json_array(arrow::utf8(), R"(["x"])"), 0);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message(), "property column c could not be read as its declared type");
}

TEST(PropertyDecodeTest, RowsNeedTheirIdentityColumn) {
  // The batch has no rows, so the outcome depends on the schema alone. Its edge_uuid column is
  // present, but as a string column.
  const auto with_id = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("node_uuid", arrow::fixed_size_binary(16), false),
                     arrow::field("edge_uuid", arrow::utf8()), arrow::field("a", arrow::int64())}),
      0, {json_array(arrow::fixed_size_binary(16), "[]"), json_array(arrow::utf8(), "[]"),
          json_array(arrow::int64(), "[]")});
  auto rows = decode_node_property_rows(std::span(&with_id, 1));
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
  // A column with the right name and the wrong type is reported as missing, so the identity check
  // covers the type as well as the name. Node decoding above ignores that column's role and
  // succeeds.
  auto edge_rows = decode_edge_property_rows(std::span(&with_id, 1));
  ASSERT_FALSE(edge_rows.has_value());
  EXPECT_EQ(edge_rows.error().message(), "property file missing edge_uuid column");
}

TEST(PropertyColumnTest, MismatchesAndNullRows) {
  using K = PropertyColumnType::Kind;
  // The four rows cover a list with a misfit inside, an empty list, an absent property and a
  // scalar where a list is expected.
  const std::vector<PropertyRow> rows = {
      {uuid_of(1), {{"p", list_v({int_v(1), str_v("a"), int_v(3)})}}},
      {uuid_of(2), {{"p", list_v({})}}},
      {uuid_of(3), {}},
      {uuid_of(4), {{"p", int_v(9)}}},
  };
  const auto list_of_ints = PropertyColumnType::list_of(PropertyColumnType::of(K::kInt64));
  auto column = build_property_column("p", list_of_ints, rows);
  ASSERT_TRUE(column.has_value());
  // Only the misfit is lost: "a" becomes null between 1 and 3 and the rest of the list stays. An
  // empty list stays distinct from null, while the absent property and the scalar 9 both give a
  // null row.
  EXPECT_EQ((*column)->ToString(), json_array(arrow::list(arrow::int64()),
                                              "[[1, null, 3], [], null, null]")->ToString());

  // A date has no child in the mixed struct, so this builder cannot hold the second row's value
  // and makes the whole row null.
  auto het = build_het_column("p", std::vector<PropertyRow>{
                                       {uuid_of(1), {{"p", int_v(1)}}},
                                       {uuid_of(2), {{"p", date_v(1)}}},
                                       {uuid_of(3), {{"p", bool_v(true)}}}});
  ASSERT_TRUE(het.has_value());
  const auto& s = static_cast<const arrow::StructArray&>(**het);
  EXPECT_TRUE(s.IsNull(1));
  // The tag child is not nullable, so even the null row needs a tag in its slot, and that filler
  // is 0. A reader must test the struct for null before looking at the tag, or the row would pass
  // for an integer.
  EXPECT_EQ(static_cast<const arrow::Int8Array&>(*s.field(0)).Value(1), 0);
  // The integer child is null for the date row and for the boolean row; only row 0 fills it.
  EXPECT_EQ(s.field(1)->null_count(), 2);
  EXPECT_EQ(static_cast<const arrow::Int8Array&>(*s.field(0)).Value(2), 3);

  // A text column takes other kinds by writing them out, so 42 becomes "42", but a null stays null
  // and does not become text.
  const std::vector<PropertyRow> text_rows = {{uuid_of(1), {{"p", int_v(42)}}},
                                              {uuid_of(2), {{"p", PropertyValue()}}}};
  auto text = build_property_column("p", PropertyColumnType::of(K::kUtf8), text_rows);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ((*text)->ToString(), json_array(arrow::utf8(), R"(["42", null])")->ToString());

  // A column without a single value still gets its full type, unit and zone included.
  auto stamps = build_property_column("p", PropertyColumnType::of(K::kTimestamp),
                                      std::vector<PropertyRow>{{uuid_of(1), {}}});
  ASSERT_TRUE(stamps.has_value());
  EXPECT_EQ((*stamps)->type()->ToString(), "timestamp[us, tz=UTC]");
}

}  // namespace
}  // namespace kw::storage::property_decode_test
