/*
 * Takes property values through the whole storage path: rows are built into a table, written to
 * Parquet, read back and decoded, and must equal the rows that went in. One test does this for
 * each kind of value and for mixtures, another compares the stored schema and data exactly, and
 * the last fixes the shape of built tables and the inputs the builder refuses.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "storage/catalog/parquet_io.h"
#include "storage/properties/property_decode.h"
#include "storage/properties/property_table.h"
#include "storage/topology/test_workspace.h"

namespace kw::storage::property_round_trip_test {
namespace {

using namespace testing;

// The length comes from the first column, the identity column, which has a cell for every row.
std::shared_ptr<arrow::RecordBatch> batch_of(const PropertyTableColumns& table) {
  return arrow::RecordBatch::Make(table.schema, table.columns.front()->length(), table.columns);
}

// Every value of a property, one row each, goes through a Parquet file and comes back equal,
// with its kind.
TEST(PropertyRoundTripTest, EveryStoredKindComesBackUnchanged) {
  struct Case {
    std::string label;
    std::vector<PropertyValue> values;
  };
  // The later cases mix kinds in one property, and each value must come back as the kind it was,
  // so 1 beside 2.5 stays an integer. Mixtures with dates, lists or other temporal values cannot
  // rely on the mixed struct of plain scalars, which has no child for them. Lists that are all
  // empty give no element type to infer, yet must still come back as lists.
  const Case cases[] = {
      {"bool", {bool_v(true), bool_v(false)}},
      {"int", {int_v(std::numeric_limits<int64_t>::min()), int_v(7)}},
      {"float", {float_v(-0.5), float_v(1e300)}},
      {"string", {str_v(""), str_v("héllo")}},
      {"duration", {PropertyValue(DurationValue{1, -2, 3, -4})}},
      {"timestamp", {PropertyValue(TimestampValue{1700000000000000})}},
      {"date", {date_v(-1), date_v(19000)}},
      {"local datetime", {PropertyValue(LocalDateTimeValue{19000, 42})}},
      {"local time", {PropertyValue(LocalTimeValue{86399999999999})}},
      {"time", {PropertyValue(TimeValue{5, -3600})}},
      {"datetime",
       {PropertyValue(DateTimeValue{1, 2, 3600, "Europe/Paris"}),
        PropertyValue(DateTimeValue{1, 2, 0, std::nullopt})}},
      {"list of ints with null", {list_v({int_v(1), PropertyValue(), int_v(3)}), list_v({})}},
      {"nested lists", {list_v({list_v({int_v(1), int_v(2)}), list_v({int_v(3)})})}},
      {"list of dates", {list_v({date_v(1), date_v(2)})}},
      {"empty lists only", {list_v({}), list_v({PropertyValue(), list_v({})})}},
      {"int then float", {int_v(1), float_v(2.5), str_v("s"), bool_v(false)}},
      {"int, date, bool", {int_v(1), date_v(2), bool_v(true)}},
      {"int then later date", {int_v(42), date_v(3)}},
      {"mixed list", {list_v({int_v(1), str_v("a"), float_v(2.5)})}},
      {"list and scalar", {list_v({int_v(1)}), int_v(5), list_v({str_v("x")})}},
      {"lists merged, then a date",
       {list_v({int_v(1)}), list_v({str_v("a")}), date_v(1), list_v({float_v(0.5)})}},
      {"list with temporal", {list_v({int_v(1), PropertyValue(TimestampValue{9})})}},
      {"temporal mix",
       {PropertyValue(LocalTimeValue{1}), PropertyValue(TimeValue{2, 60}),
        PropertyValue(DurationValue{0, 0, 1, 0}), str_v("x")}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<PropertyRow> rows;
    for (size_t i = 0; i < c.values.size(); ++i) {
      // The index serves as the identity, so identities within a case are distinct, and 200 stays
      // clear of them for the extra row.
      rows.push_back(PropertyRow{uuid_of(static_cast<uint8_t>(i)), {{"p", c.values[i]}}});
    }
    // Its null cell must decode to a row without the property, not to one with an explicit null,
    // or the final comparison fails.
    rows.push_back(PropertyRow{uuid_of(200), {}});  // a row without the property
    auto table = build_node_property_table("Thing", rows);
    ASSERT_TRUE(table.has_value()) << table.error().to_string();
    // Every case writes to the same path, so each write has to replace the file of the case
    // before.
    const auto path = dir.path() / "t.parquet";
    const std::shared_ptr<arrow::RecordBatch> batches[] = {batch_of(*table)};
    ASSERT_TRUE(write_parquet_file(path, table->schema, batches, kTopologyRowGroupRows));
    auto read = read_parquet_if_exists(path);
    // The outer check is for a read error, the inner one for a file that does not exist.
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_TRUE((**read)->schema()->Equals(*table->schema, true))
        << (**read)->schema()->ToString(true) << "\nvs\n" << table->schema->ToString(true);
    auto decoded = decode_node_property_rows(std::span(&**read, 1));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    // Compares the rows in order with their identities, so reordered or dropped rows fail as well
    // as changed values.
    EXPECT_EQ(*decoded, rows);
  }
}

// The stored schema, list item names, nullability, the "UTC" zone and the table metadata
// included, is exactly the written one, with nothing added.
TEST(PropertyRoundTripTest, ParquetKeepsTheExactSchema) {
  TempDir dir;
  // The properties are chosen for schema details that are easily lost: nested list items, a
  // timestamp zone, a mixed struct with its non-null tag, and a datetime struct.
  const std::vector<PropertyRow> rows = {
      {uuid_of(1),
       {{"l", list_v({list_v({int_v(1)})})},
        {"t", PropertyValue(TimestampValue{1})},
        {"h", int_v(1)}}},
      {uuid_of(2), {{"h", str_v("x")}, {"d", PropertyValue(DateTimeValue{1, 2, 3, "Z"})}}},
  };
  // Edge tables differ from node tables in the name of the identity column and in the metadata
  // key, both checked below.
  auto table = build_edge_property_table("KNOWS", rows);
  ASSERT_TRUE(table.has_value());
  const auto path = dir.path() / "t.parquet";
  const std::shared_ptr<arrow::RecordBatch> batches[] = {batch_of(*table)};
  ASSERT_TRUE(write_parquet_file(path, table->schema, batches, 0));
  auto read = read_parquet_if_exists(path);
  ASSERT_TRUE(read.has_value() && read->has_value());
  const auto& schema = *(**read)->schema();
  EXPECT_TRUE(schema.Equals(*table->schema, true)) << schema.ToString(true);
  ASSERT_NE(schema.metadata(), nullptr);
  EXPECT_EQ(schema.metadata()->size(), 1);
  EXPECT_EQ(schema.metadata()->Get("knotwright.rel_type").ValueOr(""), "KNOWS");
  EXPECT_EQ(schema.GetFieldByName("edge_uuid")->nullable(), false);
  EXPECT_TRUE((**read)->Equals(*batches[0]));
}

TEST(PropertyRoundTripTest, TableShapes) {
  const std::vector<PropertyRow> rows = {
      {uuid_of(1), {{"a", int_v(1)}, {"n", PropertyValue()}}},
      {uuid_of(1), {{"b", str_v("x")}}},
  };
  auto table = build_node_property_table("Person", rows);
  ASSERT_TRUE(table.has_value());
  // Columns stand in the order in which the rows first name them. Property "n" has only a null, so
  // there is no kind to go by and it becomes a string column.
  EXPECT_EQ(table->schema->ToString(),
            "node_uuid: fixed_size_binary[16] not null\na: int64\nn: string\nb: string");
  EXPECT_EQ(table->schema->metadata()->Get("knotwright.entity_type").ValueOr(""), "Person");
  EXPECT_EQ(table->columns[0]->length(), 2);  // duplicates kept in input order
  // An explicit null in the first row and an absent property in the second both end up as null
  // cells.
  EXPECT_EQ(table->columns[2]->null_count(), 2);

  // The UUID sits inside a list and in the second row, so the check has to look into list elements
  // and past the first row. The error names the property at fault.
  const std::vector<PropertyRow> with_uuid = {
      {uuid_of(1), {{"a", int_v(1)}}},
      {uuid_of(2), {{"z", list_v({PropertyValue(UuidValue{})})}}}};
  auto refused = build_node_property_table("Person", with_uuid);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "property `z` cannot store typed UUID query parameters");

  // No rows is an error, not a table with only an identity column.
  auto empty = build_node_property_table("Person", {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().code(), "KW_IO");
}

}  // namespace
}  // namespace kw::storage::property_round_trip_test
