/*
 * Defines the Arrow column layouts of the stored tables: topology, typed properties, bare
 * identities and adjacency data. The property schema is assembled on each call from an entity
 * type's declarations, with value types picked by one mapping, while the fixed schemas sit in
 * function-local statics, built on first use. Names, order, widths and nullability are what a
 * writer and a reader of a table must agree on, so a change here also concerns files already
 * stored.
 */
#include "storage/topology/table_schemas.h"

#include <arrow/api.h>

namespace kw::storage {

namespace {

// Arrow counts unit and zone as part of a timestamp type, so a column in milliseconds, or one
// without the zone, is of a different type and would not match these schemas.
std::shared_ptr<arrow::DataType> utc_micros() {
  return arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
}

}  // namespace

arrow::FieldVector date_fields() { return {arrow::field("epoch_day", arrow::int64())}; }

arrow::FieldVector time_fields() {
  return {arrow::field("time", arrow::time64(arrow::TimeUnit::NANO)),
          arrow::field("offset", arrow::int32())};
}

arrow::FieldVector local_datetime_fields() {
  return {arrow::field("date", arrow::int64()),
          arrow::field("time", arrow::time64(arrow::TimeUnit::NANO))};
}

// Keeps offset and zone beside date and time. A kDateTime property does not get this struct:
// property_value_arrow_type gives it a plain UTC microsecond timestamp.
arrow::FieldVector datetime_fields() {
  return {arrow::field("date", arrow::int64()),
          arrow::field("time", arrow::time64(arrow::TimeUnit::NANO)),
          arrow::field("offset", arrow::int32()), arrow::field("zone", arrow::utf8())};
}

arrow::FieldVector duration_fields() {
  return {arrow::field("months", arrow::int64()), arrow::field("days", arrow::int64()),
          arrow::field("seconds", arrow::int64()), arrow::field("nanos", arrow::int64())};
}

arrow::FieldVector adjacency_entry_fields() {
  return {arrow::field("edge_id", arrow::uint64(), false),
          arrow::field("neighbor_id", arrow::uint64(), false)};
}

// The switch has no default, so a value that matches no case drops to the last line and gets utf8.
std::shared_ptr<arrow::DataType> property_value_arrow_type(PropertyValueType type) {
  switch (type) {
    case PropertyValueType::kUtf8:
      return arrow::utf8();
    case PropertyValueType::kInt64:
      return arrow::int64();
    case PropertyValueType::kFloat64:
      return arrow::float64();
    case PropertyValueType::kBool:
      return arrow::boolean();
    case PropertyValueType::kDuration:
      return arrow::struct_(duration_fields());
    case PropertyValueType::kDateTime:
      return utc_micros();
    // Both kinds share one text type, so the column alone does not tell a list from a map. The
    // large variant has 64-bit offsets, which lets one array pass the 2 GiB that utf8 offsets can
    // address.
    case PropertyValueType::kList:
    case PropertyValueType::kMap:
      return arrow::large_utf8();
  }
  return arrow::utf8();
}

// The key column comes first and the declarations follow in their given order, so declaration i is
// field i + 1. Declarations name (kUtf8) and age (kInt64) give node_uuid, name, age.
std::shared_ptr<arrow::Schema> property_table_schema(std::string_view entity_type,
                                                     std::span<const PropertyDef> properties) {
  arrow::FieldVector fields;
  fields.reserve(properties.size() + 1);
  fields.push_back(arrow::field("node_uuid", arrow::fixed_size_binary(16), false));
  for (const PropertyDef& def : properties) {
    fields.push_back(arrow::field(def.name, property_value_arrow_type(def.type), def.nullable));
  }
  // Arrow's schema comparison leaves metadata out unless asked for it, so two entity types with
  // equal declarations have equal schemas although this entry differs.
  return arrow::schema(std::move(fields),
                       arrow::key_value_metadata({"knotwright.entity_type"},
                                                 {std::string(entity_type)}));
}

// Neither type_id nor type_ids may be null: a node without types needs an empty list and some
// placeholder number as its type_id.
const std::shared_ptr<arrow::Schema>& topology_node_schema() {
  static const std::shared_ptr<arrow::Schema> schema = arrow::schema({
      arrow::field("node_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("node_id", arrow::uint64(), false),
      arrow::field("type_id", arrow::uint32(), false),
      arrow::field("type_ids", arrow::list(arrow::field("item", arrow::uint32(), false)), false),
      arrow::field("created_at", utc_micros(), false),
      arrow::field("updated_at", utc_micros(), false),
  });
  return schema;
}

const std::shared_ptr<arrow::Schema>& topology_edge_schema() {
  static const std::shared_ptr<arrow::Schema> schema = arrow::schema({
      arrow::field("edge_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("src_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("dst_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("edge_id", arrow::uint64(), false),
      arrow::field("src_id", arrow::uint64(), false),
      arrow::field("dst_id", arrow::uint64(), false),
      arrow::field("created_at", utc_micros(), false),
  });
  return schema;
}

const std::shared_ptr<arrow::Schema>& topology_union_edge_schema() {
  static const std::shared_ptr<arrow::Schema> schema = [] {
    // A copy of the field list, so the shared edge schema stays as it is. The seven edge columns
    // keep their positions and rel_type_name becomes index 7.
    arrow::FieldVector fields = topology_edge_schema()->fields();
    fields.push_back(arrow::field("rel_type_name", arrow::utf8(), false));
    return arrow::schema(std::move(fields));
  }();
  return schema;
}

const std::shared_ptr<arrow::Schema>& node_uuid_schema() {
  static const std::shared_ptr<arrow::Schema> schema =
      arrow::schema({arrow::field("node_uuid", arrow::fixed_size_binary(16), false)});
  return schema;
}

const std::shared_ptr<arrow::Schema>& edge_uuid_schema() {
  static const std::shared_ptr<arrow::Schema> schema =
      arrow::schema({arrow::field("edge_uuid", arrow::fixed_size_binary(16), false)});
  return schema;
}

const std::shared_ptr<arrow::Schema>& adjacency_manifest_schema() {
  static const std::shared_ptr<arrow::Schema> schema = arrow::schema({
      arrow::field("relation_type", arrow::utf8(), false),
      arrow::field("direction", arrow::utf8(), false),
      arrow::field("topology_generation", arrow::uint64(), false),
      arrow::field("built_at", utc_micros(), false),
      arrow::field("node_count", arrow::uint64(), false),
      arrow::field("edge_count", arrow::uint64(), false),
  });
  return schema;
}

// Neither the list nor its entries may be null, so a row without neighbors has to be an empty
// list. The large list has 64-bit offsets, so the entries of one array are not held to the 32-bit
// limit.
const std::shared_ptr<arrow::Schema>& adjacency_list_schema() {
  static const std::shared_ptr<arrow::Schema> schema = arrow::schema({arrow::field(
      "adjacency",
      arrow::large_list(arrow::field("item", arrow::struct_(adjacency_entry_fields()), false)),
      false)});
  return schema;
}

const std::shared_ptr<arrow::Schema>& adjacency_delta_schema() {
  static const std::shared_ptr<arrow::Schema> schema = arrow::schema({
      arrow::field("rel_type_name", arrow::utf8(), false),
      arrow::field("edge_id", arrow::uint64(), false),
      arrow::field("src_id", arrow::uint64(), false),
      arrow::field("dst_id", arrow::uint64(), false),
  });
  return schema;
}

}  // namespace kw::storage
