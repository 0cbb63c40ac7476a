/*
 * Checks that a map written by a user is never taken for one of the engine's own struct layouts,
 * even when its fields are identical. The difference lies in a mark on the type, which
 * user_map_type adds and is_user_map_type looks for. One test runs each layout predicate on a
 * marked and an unmarked struct of the same fields; the other follows the mark through building a
 * map from entries, encoding it and decoding it again.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "rel/temporal/temporal_struct_arrays.h"
#include "rel/values/het_arrays.h"
#include "rel/values/het_value.h"
#include "rel/values/map_mark.h"
#include "rel/values/map_values.h"
#include "rel/values/scalar_values.h"
#include "storage/topology/table_schemas.h"

namespace kw::rel::map_mark_test {
namespace {

// Each engine layout, and a user's map of the very same fields: only the first is the layout.
TEST(UserMapMarkTest, AMapOfALayoutsFieldsIsAMap) {
  const auto uuid = arrow::fixed_size_binary(16);
  const auto ids = arrow::list(arrow::field("item", arrow::int64(), true));
  struct Case {
    const char* what;
    arrow::FieldVector fields;
    // A plain function pointer; the lambdas below convert to it because they capture nothing.
    bool (*is_layout)(const arrow::DataType&);
  };
  const std::vector<Case> cases = {
      {"date", storage::date_fields(), is_date_struct_type},
      {"time", storage::time_fields(), is_time_struct_type},
      {"local datetime", storage::local_datetime_fields(), is_local_datetime_struct_type},
      {"datetime", storage::datetime_fields(), is_datetime_struct_type},
      {"duration", storage::duration_fields(), is_duration_struct_type},
      {"node", {arrow::field("node_uuid", uuid), arrow::field("labels", ids)},
       [](const arrow::DataType& t) { return has_entity_marker_fields(t) && is_entity_struct(t); }},
      {"relationship", {arrow::field("src_uuid", uuid), arrow::field("dst_uuid", uuid)},
       has_entity_marker_fields},
      {"path", {arrow::field("nodes", ids), arrow::field("relationships", ids)},
       [](const arrow::DataType& t) { return has_entity_marker_fields(t) && is_entity_struct(t); }},
      {"mixed value", het_value_fields(1),
       [](const arrow::DataType& t) { return is_het_value_type(&t); }},
  };
  for (const auto& c : cases) {
    const auto layout = arrow::struct_(c.fields);
    // Built from the same fields as layout, so the mark is the only thing that can make the
    // predicates below answer differently.
    const auto map = user_map_type(c.fields);
    EXPECT_TRUE(c.is_layout(*layout)) << c.what;
    EXPECT_FALSE(is_user_map_type(*layout)) << c.what;
    EXPECT_FALSE(c.is_layout(*map)) << c.what;
    // The map must be refused by the other layouts' predicates too, not only by the one of its own
    // case.
    EXPECT_FALSE(is_temporal_struct_type(*map) || has_entity_marker_fields(*map) ||
                 is_entity_struct(*map) || is_het_value_type(map.get()) ||
                 has_het_value_fields(*map))
        << c.what;
    EXPECT_TRUE(is_plain_map_struct(*map)) << c.what;
  }
}

// A map built from entries, and one decoded from a value of mixed kinds, carry the mark; a
// constant of an engine layout folded from its entries does not.
TEST(UserMapMarkTest, MapsMadeByTheEngineCarryTheMark) {
  const std::vector<MapEntry> entries = {{"epoch_day", std::make_shared<arrow::Int64Scalar>(5)}};
  const auto map = struct_scalar_from_entries(entries);
  ASSERT_NE(map, nullptr);
  EXPECT_TRUE(is_user_map_type(*map->type));
  EXPECT_FALSE(is_date_struct_type(*map->type));
  // Same entries without the mark: the single field epoch_day is then enough to make the struct a
  // date.
  const auto layout = struct_scalar_from_entries(entries, /*user_map=*/false);
  ASSERT_NE(layout, nullptr);
  EXPECT_TRUE(is_date_struct_type(*layout->type));

  const auto encoded = values_to_arrow_array({map}, 1);
  ASSERT_TRUE(encoded.has_value());
  auto row = (*encoded)->GetScalar(0);
  ASSERT_TRUE(row.ok());
  const auto decoded = decode_het_scalar(**row);
  ASSERT_TRUE(decoded.has_value());
  // The tagged form stores the map as a list of entries, so the decoder builds a new struct type
  // and has to put the mark on it again.
  EXPECT_TRUE(is_user_map_type(*(*decoded)->type));
  EXPECT_EQ((*decoded)->type->field(0)->name(), "epoch_day");
}

}  // namespace
}  // namespace kw::rel::map_mark_test
