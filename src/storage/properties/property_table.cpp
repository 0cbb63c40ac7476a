/*
 * Converts between property rows in memory and Arrow columns. Building takes two passes: the first
 * settles one type per property name over all rows, the second builds the columns from those
 * types, so no column is begun before its values have all been seen. Decoding goes back row by
 * row. Node and edge tables share both paths and differ in the key column's name and the metadata
 * key. Decoding does not fold repeated entities, so callers pass its rows through
 * `collapse_property_rows` when they need one row per entity.
 */
#include "storage/properties/property_table.h"

#include <unordered_map>

#include <arrow/api.h>

#include "contract/arrow_status.h"
#include "storage/properties/property_column.h"
#include "storage/properties/property_decode.h"

namespace kw::storage {

namespace {


// Tags are Int8, so a tagged-variant type, at any depth, names at most 127 members.
bool exceeds_member_limit(const PropertyColumnType& type) {
  // The limit holds for each variant by itself, not for the sum over nested ones. A type without
  // children ends the recursion, because `any_of` over an empty range is false.
  if (type.is_tagged_variant() && type.children.size() > kMaxHeterogeneousMembers) return true;
  return std::any_of(type.children.begin(), type.children.end(), exceeds_member_limit);
}

Result<PropertyTableColumns> build_property_table(std::string_view identity, std::string_view meta_key,
                                           std::string_view table_key,
                                           std::span<const PropertyRow> rows) {
  // `types` is hashed and has no order to rely on, so `names` records the order of first meeting.
  // A row with a and b followed by a row with b and c gives the columns a, b, c.
  std::vector<std::string> names;
  std::unordered_map<std::string, std::optional<PropertyColumnType>> types;
  for (const PropertyRow& row : rows) {
    for (const auto& [name, value] : row.properties) {
      // A second column of the key's name would make every later read of the table ambiguous.
      if (name == identity) {
        return fail(KwError::validation("property `" + name + "` has the name of the key column"));
      }
      KW_TRY(check_storable_property(name, value));
      auto [it, inserted] = types.try_emplace(name);
      if (inserted) names.push_back(name);
      // An empty result means that this value settles no type. Its name is already listed by now,
      // so the property gets a column even if no other value has a type.
      std::optional<PropertyColumnType> type = property_column_type_of(value);
      if (!type) continue;
      // The first typed value sets the column's type and each later one is merged into it, so the
      // type covers the values met so far.
      it->second = it->second ? merge_property_column_types(*it->second, *type) : std::move(*type);
    }
  }
  // Callers have to make sure there is at least one row; an empty table is an error here, not an
  // empty file.
  if (rows.empty()) {
    return fail(KwError::storage("Invalid argument error: Input iterable argument has no data"));
  }

  arrow::FieldVector fields;
  std::vector<std::shared_ptr<arrow::Array>> columns;
  fields.push_back(arrow::field(std::string(identity), arrow::fixed_size_binary(16), false));
  arrow::FixedSizeBinaryBuilder uuids(arrow::fixed_size_binary(16));
  const auto storage_error = [](const arrow::Status& s) { return from_arrow(s, &KwError::storage); };
  // Room for every row is reserved first because `UnsafeAppend` below does not check capacity.
  if (auto s = uuids.Reserve(static_cast<int64_t>(rows.size())); !s.ok()) {
    return fail(storage_error(s));
  }
  for (const PropertyRow& row : rows) uuids.UnsafeAppend(row.uuid.data());
  std::shared_ptr<arrow::Array> uuid_column;
  if (auto s = uuids.Finish(&uuid_column); !s.ok()) return fail(storage_error(s));
  columns.push_back(std::move(uuid_column));

  for (const std::string& name : names) {
    // Without a recorded type, no value of this property settled one, and the column becomes Utf8.
    const std::optional<PropertyColumnType>& recorded = types[name];
    const PropertyColumnType type =
        recorded ? *recorded : PropertyColumnType::of(PropertyColumnType::Kind::kUtf8);
    // The check needs the merged type: rows that each stay within the limit can exceed it
    // together.
    if (exceeds_member_limit(type)) {
      return fail(KwError::storage("property `" + name + "` mixes more than " +
                                   std::to_string(kMaxHeterogeneousMembers) + " value types"));
    }
    fields.push_back(arrow::field(name, property_column_arrow_type(type)));
    KW_ASSIGN_OR_RETURN(auto column, build_property_column(name, type, rows));
    columns.push_back(std::move(column));
  }
  auto schema = arrow::schema(
      std::move(fields),
      arrow::key_value_metadata({std::string(meta_key)}, {std::string(table_key)}));
  return PropertyTableColumns{std::move(schema), std::move(columns)};
}

Result<std::vector<PropertyRow>> decode_property_rows(
    std::string_view identity, std::span<const std::shared_ptr<arrow::RecordBatch>> batches) {
  std::vector<PropertyRow> rows;
  for (const auto& batch : batches) {
    // `GetFieldIndex` gives -1 for a name that is absent and also for one that occurs twice, so
    // both end in the error below.
    const int index = batch->schema()->GetFieldIndex(std::string(identity));
    const auto& schema = *batch->schema();
    if (index < 0 || schema.field(index)->type()->id() != arrow::Type::FIXED_SIZE_BINARY ||
        static_cast<const arrow::FixedSizeBinaryType&>(*schema.field(index)->type()).byte_width() !=
            16) {
      return fail(KwError::storage("property file missing " + std::string(identity) + " column"));
    }
    const auto& uuid_column =
        static_cast<const arrow::FixedSizeBinaryArray&>(*batch->column(index));
    for (int64_t r = 0; r < batch->num_rows(); ++r) {
      // A row whose property cells are all null still yields a row with an empty map, so the
      // entity itself survives a read and rewrite.
      PropertyRow row;
      std::memcpy(row.uuid.data(), uuid_column.GetValue(r), 16);
      for (int c = 0; c < batch->num_columns(); ++c) {
        if (c == index) continue;
        const arrow::Array& column = *batch->column(c);
        if (column.IsNull(r)) continue;
        KW_ASSIGN_OR_RETURN(PropertyValue value, decode_property_cell(*schema.field(c), column, r));
        row.properties.insert_or_assign(schema.field(c)->name(), std::move(value));
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace

Result<PropertyTableColumns> build_node_property_table(std::string_view label,
                                                std::span<const PropertyRow> rows) {
  return build_property_table(kNodeUuidColumn, kEntityTypeMetadataKey, label, rows);
}

Result<PropertyTableColumns> build_edge_property_table(std::string_view rel_type,
                                                std::span<const PropertyRow> rows) {
  return build_property_table(kEdgeUuidColumn, kRelTypeMetadataKey, rel_type, rows);
}

Result<std::vector<PropertyRow>> decode_node_property_rows(
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches) {
  return decode_property_rows(kNodeUuidColumn, batches);
}

Result<std::vector<PropertyRow>> decode_edge_property_rows(
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches) {
  return decode_property_rows(kEdgeUuidColumn, batches);
}

// For example, the rows A{x:1}, B{y:5}, A{x:2, z:3} become A{x:2, z:3}, B{y:5}. A property that
// the later row lacks keeps its earlier value.
std::vector<PropertyRow> collapse_property_rows(std::vector<PropertyRow> rows) {
  std::unordered_map<EntityUuid, size_t, UuidHasher> position;
  std::vector<PropertyRow> out;
  out.reserve(rows.size());
  for (PropertyRow& row : rows) {
    // `out.size()` is the index the row gets if it is pushed next. For a UUID already met,
    // `try_emplace` changes nothing and gives back the index of its first row.
    const auto [it, inserted] = position.try_emplace(row.uuid, out.size());
    if (inserted) {
      out.push_back(std::move(row));
      continue;
    }
    PropertyMap& kept = out[it->second].properties;
    for (auto& [name, value] : row.properties) kept.insert_or_assign(name, std::move(value));
  }
  return out;
}

}  // namespace kw::storage
