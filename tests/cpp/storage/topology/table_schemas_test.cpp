/*
 * Pins the Arrow schemas that the storage tables are written with. The fixed schemas are shared
 * objects whose top-level columns refuse nulls, while the parts of temporal values accept them.
 * Property table schemas are instead built per label from declarations, with the key column in
 * front and the label kept in the schema metadata.
 */
#include "storage/topology/table_schemas.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

namespace kw::storage::table_schemas_test {
namespace {

TEST(TableSchemasTest, SharedSchemasAreBuiltOnceWithoutMetadata) {
  // Comparing pointers, not contents, shows that both calls give the same object.
  EXPECT_EQ(topology_node_schema().get(), topology_node_schema().get());
  for (const auto* schema : {&topology_node_schema(), &topology_edge_schema(),
                             &topology_union_edge_schema(), &node_uuid_schema(),
                             &edge_uuid_schema(), &adjacency_manifest_schema(),
                             &adjacency_list_schema(), &adjacency_delta_schema()}) {
    EXPECT_EQ((*schema)->metadata(), nullptr);
    for (const auto& field : (*schema)->fields()) EXPECT_FALSE(field->nullable()) << field->name();
  }
  const auto& type_ids = *topology_node_schema()->GetFieldByName("type_ids")->type();
  // The list's child field is part of its type, so its name and nullability are checked apart from
  // the column's own.
  EXPECT_FALSE(type_ids.field(0)->nullable());
  EXPECT_EQ(type_ids.field(0)->name(), "item");

  // The union table repeats the edge columns at positions 0 to 6 and adds the type name last, so
  // an edge column index holds in both.
  const auto& union_fields = topology_union_edge_schema()->fields();
  ASSERT_EQ(union_fields.size(), 8u);
  for (int i = 0; i < 7; ++i) {
    EXPECT_TRUE(union_fields[i]->Equals(topology_edge_schema()->field(i)));
  }
  EXPECT_EQ(union_fields[7]->name(), "rel_type_name");
}

TEST(TableSchemasTest, TemporalChildrenAreNullable) {
  for (const auto& fields : {date_fields(), time_fields(), local_datetime_fields(),
                             datetime_fields(), duration_fields()}) {
    for (const auto& field : fields) EXPECT_TRUE(field->nullable()) << field->name();
  }
}

// Columns keep the order of the declarations, shifted by one for the key: five declarations give
// six fields, and `age`, declared second, is field 2. Lists and maps are both stored as large
// strings.
TEST(TableSchemasTest, PropertyTableSchemaFollowsDeclarations) {
  const PropertyDef defs[] = {
      {"Person", "tags", PropertyValueType::kList, true, false, {}},
      {"Person", "age", PropertyValueType::kInt64, false, false, {}},
      {"Person", "span", PropertyValueType::kDuration, true, false, {}},
      {"Person", "seen", PropertyValueType::kDateTime, true, false, {}},
      {"Person", "extra", PropertyValueType::kMap, true, false, {}},
  };
  const auto schema = property_table_schema("Person", defs);
  ASSERT_EQ(schema->num_fields(), 6);
  EXPECT_EQ(schema->field(0)->ToString(), "node_uuid: fixed_size_binary[16] not null");
  EXPECT_EQ(schema->field(1)->ToString(), "tags: large_string");
  EXPECT_EQ(schema->field(2)->ToString(), "age: int64 not null");
  EXPECT_EQ(schema->field(3)->type()->ToString(),
            "struct<months: int64, days: int64, seconds: int64, nanos: int64>");
  EXPECT_EQ(schema->field(4)->type()->ToString(), "timestamp[us, tz=UTC]");
  EXPECT_EQ(schema->field(5)->type()->id(), arrow::Type::LARGE_STRING);
  ASSERT_NE(schema->metadata(), nullptr);
  EXPECT_EQ(schema->metadata()->size(), 1);
  EXPECT_EQ(schema->metadata()->value(0), "Person");

  // With no declarations the key column and the label metadata still remain.
  const auto empty = property_table_schema("Empty", {});
  EXPECT_EQ(empty->num_fields(), 1);
  EXPECT_EQ(empty->metadata()->Get("knotwright.entity_type").ValueOr(""), "Empty");
}

}  // namespace
}  // namespace kw::storage::table_schemas_test
