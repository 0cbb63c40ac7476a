/*
 * Joins stored property batches and freshly built rows into one table, working on Arrow arrays
 * instead of decoded cells. The first half only checks whether that is possible: matching schemas,
 * a 16-byte identity column, no repeated identity, and column types that survive a round trip. The
 * second half builds a table from the new rows alone, then makes each output column from a stored
 * part and a new part, with nulls where one side lacks the column. An empty optional means the
 * shortcut does not apply, while a failed Result means Arrow or the table builder reported an
 * error.
 */
#include "storage/topology/property_append.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include <arrow/api.h>

namespace kw::storage {

namespace {

KwError storage_error(const arrow::Status& status) { return KwError::storage(status.ToString()); }

// Types whose stored cells decode to one value kind that is written back as the same type, so
// the type derived from the stored values is the stored type itself.
bool keeps_its_type(const arrow::Field& field) {
  // Field metadata counts as a reason to refuse: output fields are rebuilt from name and type
  // alone, so it would be lost.
  if (field.metadata() != nullptr && field.metadata()->size() > 0) return false;
  switch (field.type()->id()) {
    case arrow::Type::BOOL:
    case arrow::Type::INT64:
    case arrow::Type::DOUBLE:
    case arrow::Type::STRING:
      return true;
    default:
      return false;
  }
}

// The width check is what lets the raw bytes be copied into an EntityUuid further down.
bool is_uuid_type(const arrow::DataType& type) {
  return type.id() == arrow::Type::FIXED_SIZE_BINARY &&
         static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width() == 16;
}

// Needs at least one part. A single part is handed back as it is, sharing its buffers, and only
// two or more are copied into a new array.
Result<std::shared_ptr<arrow::Array>> concatenate(arrow::ArrayVector parts) {
  if (parts.size() == 1) return parts.front();
  auto joined = arrow::Concatenate(parts);
  if (!joined.ok()) return fail(storage_error(joined.status()));
  return *std::move(joined);
}

Result<std::shared_ptr<arrow::Array>> nulls_of(const std::shared_ptr<arrow::DataType>& type,
                                               int64_t length) {
  auto nulls = arrow::MakeArrayOfNull(type, length);
  if (!nulls.ok()) return fail(storage_error(nulls.status()));
  return *std::move(nulls);
}

}  // namespace

Result<std::optional<PropertyTableColumns>> append_new_property_rows(
    bool edge, std::string_view key, std::span<const std::shared_ptr<arrow::RecordBatch>> stored,
    std::span<const PropertyRow> new_rows) {
  using Out = std::optional<PropertyTableColumns>;
  if (stored.empty() || new_rows.empty()) return Out{};
  const std::shared_ptr<arrow::Schema> schema = stored.front()->schema();
  for (const auto& batch : stored) {
    // The false leaves metadata out of the comparison; names, types and column order must still
    // agree, because later steps use one column index for every batch.
    if (!batch->schema()->Equals(*schema, false)) return Out{};
  }
  const std::string identity(edge ? kEdgeUuidColumn : kNodeUuidColumn);
  const int id_index = schema->GetFieldIndex(identity);
  if (id_index < 0 || !is_uuid_type(*schema->field(id_index)->type())) return Out{};

  // Each stored entity has one row and none of them is written again.
  int64_t stored_rows = 0;
  for (const auto& batch : stored) stored_rows += batch->num_rows();
  // Stored and new identities go into one list, so a single sort finds a repeat wherever it lies.
  // Stored {a, b} with new {b, c} sorts to a, b, b, c, and the adjacent pair of b gives none.
  std::vector<EntityUuid> seen;
  seen.reserve(static_cast<size_t>(stored_rows) + new_rows.size());
  for (const auto& batch : stored) {
    const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(*batch->column(id_index));
    if (uuids.null_count() != 0) return Out{};
    for (int64_t row = 0; row < uuids.length(); ++row) {
      EntityUuid& uuid = seen.emplace_back();
      std::memcpy(uuid.data(), uuids.GetValue(row), uuid.size());
    }
  }
  for (const PropertyRow& row : new_rows) seen.push_back(row.uuid);
  std::sort(seen.begin(), seen.end());
  if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) return Out{};

  // Stored columns holding values, met in the order the decoded rows would name them: row by
  // row, each row's names in name order. A column without values would not be named at all.
  std::vector<int> valued;
  for (int c = 0; c < schema->num_fields(); ++c) {
    if (c == id_index) continue;
    // The type is tested before looking for values, so even an all-null column of another type
    // gives none.
    if (!keeps_its_type(*schema->field(c))) return Out{};
    const bool has_values = std::any_of(stored.begin(), stored.end(), [&](const auto& batch) {
      return batch->column(c)->null_count() < batch->num_rows();
    });
    if (has_values) valued.push_back(c);
  }
  std::sort(valued.begin(), valued.end(), [&](int a, int b) {
    return schema->field(a)->name() < schema->field(b)->name();
  });
  // Example: with valued columns age and name, where row 0 fills only name and row 1 fills age,
  // the order is name, age. The scan stops once every valued column has been met.
  std::vector<int> order;
  std::vector<bool> met(static_cast<size_t>(schema->num_fields()), false);
  for (const auto& batch : stored) {
    for (int64_t row = 0; row < batch->num_rows() && order.size() < valued.size(); ++row) {
      for (const int c : valued) {
        if (met[static_cast<size_t>(c)] || batch->column(c)->IsNull(row)) continue;
        met[static_cast<size_t>(c)] = true;
        order.push_back(c);
      }
    }
  }

  KW_ASSIGN_OR_RETURN(const PropertyTableColumns fresh, edge ? build_edge_property_table(key, new_rows)
                                                      : build_node_property_table(key, new_rows));
  const auto fresh_rows = static_cast<int64_t>(new_rows.size());
  const auto stored_parts = [&](int c) {
    arrow::ArrayVector parts;
    for (const auto& batch : stored) parts.push_back(batch->column(c));
    return parts;
  };

  // Column 0 of the fresh table is taken as the identity, so its field and array open the output.
  arrow::FieldVector fields{fresh.schema->field(0)};
  std::vector<std::shared_ptr<arrow::Array>> columns;
  {
    auto parts = stored_parts(id_index);
    parts.push_back(fresh.columns.front());
    KW_ASSIGN_OR_RETURN(auto column, concatenate(std::move(parts)));
    columns.push_back(std::move(column));
  }
  std::unordered_set<std::string> placed;
  for (const int c : order) {
    const auto& field = schema->field(c);
    const int j = fresh.schema->GetFieldIndex(field->name());
    std::shared_ptr<arrow::Array> tail;
    // The new rows do not name this column, so their part is null in the stored type.
    if (j < 0) {
      KW_ASSIGN_OR_RETURN(tail, nulls_of(field->type(), fresh_rows));
    } else if (fresh.schema->field(j)->type()->Equals(*field->type())) {
      tail = fresh.columns[static_cast<size_t>(j)];
    } else if (fresh.columns[static_cast<size_t>(j)]->null_count() == fresh_rows) {
      KW_ASSIGN_OR_RETURN(tail, nulls_of(field->type(), fresh_rows));
    } else {
      // The new values change the column's kind: only the decoded route derives it.
      return Out{};
    }
    auto parts = stored_parts(c);
    parts.push_back(std::move(tail));
    KW_ASSIGN_OR_RETURN(auto column, concatenate(std::move(parts)));
    fields.push_back(arrow::field(field->name(), field->type()));
    columns.push_back(std::move(column));
    placed.insert(field->name());
  }
  // What remains are columns not placed above, including stored ones that held no values; they
  // take the type of the new rows. With 3 stored and 2 new rows, the column is 3 nulls followed by
  // the 2 fresh cells.
  for (int j = 1; j < fresh.schema->num_fields(); ++j) {
    const auto& field = fresh.schema->field(j);
    if (placed.contains(field->name())) continue;
    KW_ASSIGN_OR_RETURN(auto head, nulls_of(field->type(), stored_rows));
    KW_ASSIGN_OR_RETURN(auto column,
                        concatenate({std::move(head), fresh.columns[static_cast<size_t>(j)]}));
    fields.push_back(field);
    columns.push_back(std::move(column));
  }
  return Out{PropertyTableColumns{arrow::schema(std::move(fields), fresh.schema->metadata()),
                           std::move(columns)}};
}

}  // namespace kw::storage
