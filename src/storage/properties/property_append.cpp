#include "storage/properties/property_append.h"

#include "contract/arrow_status.h"
#include "storage/properties/null_columns.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <unordered_set>
#include <vector>

#include <arrow/api.h>

namespace kw::storage {

namespace {

KwError storage_error(const arrow::Status& status) { return from_arrow(status, &KwError::storage); }

// Types whose stored cells decode to one value kind that is written back as the same type, so
// the type derived from the stored values is the stored type itself.
bool keeps_its_type(const arrow::Field& field) {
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

bool is_uuid_type(const arrow::DataType& type) {
  return type.id() == arrow::Type::FIXED_SIZE_BINARY &&
         static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width() == 16;
}

Result<std::shared_ptr<arrow::Array>> concatenate(arrow::ArrayVector parts) {
  if (parts.size() == 1) return parts.front();
  auto joined = arrow::Concatenate(parts);
  if (!joined.ok()) return fail(storage_error(joined.status()));
  return *std::move(joined);
}

Result<std::shared_ptr<arrow::Array>> nulls_of(const std::shared_ptr<arrow::DataType>& type,
                                               int64_t length) {
  return null_property_column(type, length);
}

}  // namespace

namespace {

// The stored rows' identities, sorted; none when one is null or repeats.
std::shared_ptr<const SortedIdentities> gather_identities(
    std::span<const std::shared_ptr<arrow::RecordBatch>> stored, int id_index, int64_t rows) {
  auto out = std::make_shared<SortedIdentities>();
  out->reserve(static_cast<size_t>(rows));
  for (const auto& batch : stored) {
    const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(*batch->column(id_index));
    if (uuids.null_count() != 0) return nullptr;
    for (int64_t row = 0; row < uuids.length(); ++row) {
      EntityUuid& uuid = out->emplace_back();
      std::memcpy(uuid.data(), uuids.GetValue(row), uuid.size());
    }
  }
  std::sort(out->begin(), out->end());
  if (std::adjacent_find(out->begin(), out->end()) != out->end()) return nullptr;
  return out;
}

}  // namespace

Result<std::optional<PropertyAppend>> plan_property_append(
    bool edge, std::string_view key, std::span<const std::shared_ptr<arrow::RecordBatch>> stored,
    std::span<const PropertyRow> new_rows, std::shared_ptr<const SortedIdentities> known) {
  using Out = std::optional<PropertyAppend>;
  if (stored.empty() || new_rows.empty()) return Out{};
  const std::shared_ptr<arrow::Schema> schema = stored.front()->schema();
  for (const auto& batch : stored) {
    if (!batch->schema()->Equals(*schema, false)) return Out{};
  }
  const std::string identity(edge ? kEdgeUuidColumn : kNodeUuidColumn);
  const int id_index = schema->GetFieldIndex(identity);
  if (id_index < 0 || !is_uuid_type(*schema->field(id_index)->type())) return Out{};

  // Each stored entity has one row and none of them is written again.
  int64_t stored_rows = 0;
  for (const auto& batch : stored) stored_rows += batch->num_rows();
  if (known == nullptr || known->size() != static_cast<size_t>(stored_rows)) {
    known = gather_identities(stored, id_index, stored_rows);
    if (known == nullptr) return Out{};
  }
  SortedIdentities fresh_ids;
  fresh_ids.reserve(new_rows.size());
  for (const PropertyRow& row : new_rows) fresh_ids.push_back(row.uuid);
  std::sort(fresh_ids.begin(), fresh_ids.end());
  if (std::adjacent_find(fresh_ids.begin(), fresh_ids.end()) != fresh_ids.end()) return Out{};
  for (const EntityUuid& uuid : fresh_ids) {
    if (std::binary_search(known->begin(), known->end(), uuid)) return Out{};
  }
  auto identities = std::make_shared<SortedIdentities>();
  identities->reserve(known->size() + fresh_ids.size());
  std::merge(known->begin(), known->end(), fresh_ids.begin(), fresh_ids.end(),
             std::back_inserter(*identities));

  // Stored columns holding values, met in the order the decoded rows would name them: row by
  // row, each row's names in name order. A column without values would not be named at all.
  std::vector<int> valued;
  for (int c = 0; c < schema->num_fields(); ++c) {
    if (c == id_index) continue;
    if (!keeps_its_type(*schema->field(c))) return Out{};
    const bool has_values = std::any_of(stored.begin(), stored.end(), [&](const auto& batch) {
      return batch->column(c)->null_count() < batch->num_rows();
    });
    if (has_values) valued.push_back(c);
  }
  std::sort(valued.begin(), valued.end(), [&](int a, int b) {
    return schema->field(a)->name() < schema->field(b)->name();
  });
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
  PropertyAppend out;
  out.stored_rows = stored_rows;
  out.identities = std::move(identities);
  arrow::FieldVector fields{fresh.schema->field(0)};
  out.stored_column.push_back(id_index);
  out.tail.push_back(fresh.columns.front());
  std::unordered_set<std::string> placed;
  for (const int c : order) {
    const auto& field = schema->field(c);
    const int j = fresh.schema->GetFieldIndex(field->name());
    std::shared_ptr<arrow::Array> tail;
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
    fields.push_back(arrow::field(field->name(), field->type()));
    out.stored_column.push_back(c);
    out.tail.push_back(std::move(tail));
    placed.insert(field->name());
  }
  for (int j = 1; j < fresh.schema->num_fields(); ++j) {
    const auto& field = fresh.schema->field(j);
    if (placed.contains(field->name())) continue;
    fields.push_back(field);
    out.stored_column.push_back(-1);
    out.tail.push_back(fresh.columns[static_cast<size_t>(j)]);
  }
  out.schema = arrow::schema(std::move(fields), fresh.schema->metadata());
  return Out{std::move(out)};
}

Result<PropertyTableColumns> appended_table(
    const PropertyAppend& append, std::span<const std::shared_ptr<arrow::RecordBatch>> stored) {
  PropertyTableColumns table{append.schema, {}};
  for (size_t i = 0; i < append.tail.size(); ++i) {
    arrow::ArrayVector parts;
    if (const int c = append.stored_column[i]; c >= 0) {
      for (const auto& batch : stored) parts.push_back(batch->column(c));
    } else {
      KW_ASSIGN_OR_RETURN(auto head, nulls_of(append.tail[i]->type(), append.stored_rows));
      parts.push_back(std::move(head));
    }
    parts.push_back(append.tail[i]);
    KW_ASSIGN_OR_RETURN(auto column, concatenate(std::move(parts)));
    table.columns.push_back(std::move(column));
  }
  return table;
}

Result<std::optional<PropertyTableColumns>> append_new_property_rows(
    bool edge, std::string_view key, std::span<const std::shared_ptr<arrow::RecordBatch>> stored,
    std::span<const PropertyRow> new_rows) {
  KW_ASSIGN_OR_RETURN(auto append, plan_property_append(edge, key, stored, new_rows));
  if (!append) return std::optional<PropertyTableColumns>{};
  KW_ASSIGN_OR_RETURN(auto table, appended_table(*append, stored));
  return std::optional<PropertyTableColumns>(std::move(table));
}

}  // namespace kw::storage
