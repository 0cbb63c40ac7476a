#include "storage/properties/property_append.h"

#include "contract/arrow_status.h"
#include "storage/properties/null_columns.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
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

// Whether the stored rows' identities ascend strictly in row order, none of them null; `last`
// receives the last one.
bool ascending_identities(std::span<const std::shared_ptr<arrow::RecordBatch>> stored,
                          int id_index, EntityUuid& last) {
  const uint8_t* previous = nullptr;
  for (const auto& batch : stored) {
    const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(*batch->column(id_index));
    if (uuids.null_count() != 0) return false;
    for (int64_t row = 0; row < uuids.length(); ++row) {
      const uint8_t* uuid = uuids.GetValue(row);
      if (previous != nullptr && std::memcmp(previous, uuid, last.size()) >= 0) return false;
      previous = uuid;
    }
  }
  if (previous != nullptr) std::memcpy(last.data(), previous, last.size());
  return true;
}

// What a grown table takes from its stored rows: their schema, identity column, row count and
// sorted identities (or, where they ascend in row order and none were known, only the last of
// them), and the stored columns holding values in the order the decoded rows would name them.
// None when the stored rows cannot be grown without decoding them.
struct StoredShape {
  std::shared_ptr<arrow::Schema> schema;
  int id_index = -1;
  int64_t rows = 0;
  std::shared_ptr<const SortedIdentities> identities;
  std::optional<EntityUuid> ascending_to;
  std::vector<int> order;
};

// Whether `fact` still describes the stored rows: as many of them, none null, the last one its.
bool still_ascending(std::span<const std::shared_ptr<arrow::RecordBatch>> stored, int id_index,
                     int64_t rows, const AscendingIdentities& fact) {
  if (rows == 0 || fact.rows != rows) return false;
  const uint8_t* last = nullptr;
  for (const auto& batch : stored) {
    const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(*batch->column(id_index));
    if (uuids.null_count() != 0) return false;
    if (uuids.length() > 0) last = uuids.GetValue(uuids.length() - 1);
  }
  return last != nullptr && std::memcmp(last, fact.last.data(), fact.last.size()) == 0;
}

std::optional<StoredShape> examine_stored(
    bool edge, std::span<const std::shared_ptr<arrow::RecordBatch>> stored, KnownIdentities known) {
  if (stored.empty()) return std::nullopt;
  StoredShape out;
  out.schema = stored.front()->schema();
  const auto& schema = out.schema;
  for (const auto& batch : stored) {
    if (!batch->schema()->Equals(*schema, false)) return std::nullopt;
  }
  const std::string identity(edge ? kEdgeUuidColumn : kNodeUuidColumn);
  out.id_index = schema->GetFieldIndex(identity);
  if (out.id_index < 0 || !is_uuid_type(*schema->field(out.id_index)->type())) {
    return std::nullopt;
  }
  // Each stored entity has one row.
  for (const auto& batch : stored) out.rows += batch->num_rows();
  std::shared_ptr<const SortedIdentities> sorted = std::move(known.sorted);
  if (sorted != nullptr && sorted->size() == static_cast<size_t>(out.rows)) {
    out.identities = std::move(sorted);
  } else if (known.ascending &&
             still_ascending(stored, out.id_index, out.rows, *known.ascending)) {
    // The cache knows this very file's rows ascend: only their count and last one are checked.
    out.ascending_to = known.ascending->last;
  } else if (EntityUuid last{}; ascending_identities(stored, out.id_index, last)) {
    // Identities made in time order ascend: then new ones above the last need no sorted copy
    // of the stored ones to be told apart from them.
    out.ascending_to = last;
  } else {
    out.identities = gather_identities(stored, out.id_index, out.rows);
    if (out.identities == nullptr) return std::nullopt;
  }

  // Stored columns holding values, met in the order the decoded rows would name them: row by
  // row, each row's names in name order. A column without values would not be named at all.
  std::vector<int> valued;
  for (int c = 0; c < schema->num_fields(); ++c) {
    if (c == out.id_index) continue;
    if (!keeps_its_type(*schema->field(c))) return std::nullopt;
    const bool has_values = std::any_of(stored.begin(), stored.end(), [&](const auto& batch) {
      return batch->column(c)->null_count() < batch->num_rows();
    });
    if (has_values) valued.push_back(c);
  }
  std::sort(valued.begin(), valued.end(), [&](int a, int b) {
    return schema->field(a)->name() < schema->field(b)->name();
  });
  std::vector<bool> met(static_cast<size_t>(schema->num_fields()), false);
  for (const auto& batch : stored) {
    for (int64_t row = 0; row < batch->num_rows() && out.order.size() < valued.size(); ++row) {
      for (const int c : valued) {
        if (met[static_cast<size_t>(c)] || batch->column(c)->IsNull(row)) continue;
        met[static_cast<size_t>(c)] = true;
        out.order.push_back(c);
      }
    }
  }
  return out;
}

// The stored rows grown by the rows of `fresh`; none when a new identity repeats, is a stored
// one, or the new values change a stored column's kind.
// Whether the new identities ascend strictly in row order, all above `floor` (when given).
bool ascending_above(const arrow::FixedSizeBinaryArray& ids, const std::optional<EntityUuid>& floor) {
  const uint8_t* previous = floor ? floor->data() : nullptr;
  for (int64_t row = 0; row < ids.length(); ++row) {
    const uint8_t* uuid = ids.GetValue(row);
    if (previous != nullptr && std::memcmp(previous, uuid, 16) >= 0) return false;
    previous = uuid;
  }
  return true;
}

Result<std::optional<PropertyAppend>> grown(
    StoredShape shape, const PropertyTableColumns& fresh,
    std::span<const std::shared_ptr<arrow::RecordBatch>> stored) {
  using Out = std::optional<PropertyAppend>;
  const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(*fresh.columns.front());
  const int64_t fresh_rows = ids.length();
  if (ids.null_count() != 0) return Out{};
  std::shared_ptr<const SortedIdentities> identities;
  std::optional<AscendingIdentities> ascending;
  if (shape.ascending_to) {
    // Stored and new identities ascending one after the other are all distinct; the grown
    // table's identities are then not gathered, and the next write is told only that they
    // ascend.
    const auto floor = shape.rows > 0 ? shape.ascending_to : std::nullopt;
    if (fresh_rows > 0 && ascending_above(ids, floor)) {
      ascending = AscendingIdentities{shape.rows + fresh_rows, {}};
      std::memcpy(ascending->last.data(), ids.GetValue(fresh_rows - 1), ascending->last.size());
    } else {
      shape.identities = gather_identities(stored, shape.id_index, shape.rows);
      if (shape.identities == nullptr) return Out{};
    }
  }
  if (shape.identities != nullptr) {
    SortedIdentities fresh_ids(static_cast<size_t>(fresh_rows));
    if (fresh_rows > 0) std::memcpy(fresh_ids.data(), ids.GetValue(0), fresh_ids.size() * 16);
    // New identities made in time order come sorted already.
    if (!std::is_sorted(fresh_ids.begin(), fresh_ids.end())) {
      std::sort(fresh_ids.begin(), fresh_ids.end());
    }
    const SortedIdentities& known = *shape.identities;
    auto merged = std::make_shared<SortedIdentities>();
    merged->reserve(known.size() + fresh_ids.size());
    std::merge(known.begin(), known.end(), fresh_ids.begin(), fresh_ids.end(),
               std::back_inserter(*merged));
    // The stored identities are distinct, so a repeat is a new one met twice or a stored one.
    if (std::adjacent_find(merged->begin(), merged->end()) != merged->end()) return Out{};
    identities = std::move(merged);
  }

  const auto& schema = shape.schema;
  PropertyAppend out;
  out.stored_rows = shape.rows;
  out.identities = std::move(identities);
  out.ascending = ascending;
  arrow::FieldVector fields{fresh.schema->field(0)};
  out.stored_column.push_back(shape.id_index);
  out.tail.push_back(fresh.columns.front());
  std::unordered_set<std::string> placed;
  for (const int c : shape.order) {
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

}  // namespace

Result<std::optional<PropertyAppend>> plan_property_append(
    bool edge, std::string_view key, std::span<const std::shared_ptr<arrow::RecordBatch>> stored,
    std::span<const PropertyRow> new_rows, KnownIdentities known) {
  using Out = std::optional<PropertyAppend>;
  if (new_rows.empty()) return Out{};
  auto shape = examine_stored(edge, stored, std::move(known));
  if (!shape) return Out{};
  KW_ASSIGN_OR_RETURN(const PropertyTableColumns fresh,
                      edge ? build_edge_property_table(key, new_rows)
                           : build_node_property_table(key, new_rows));
  return grown(std::move(*shape), fresh, stored);
}

Result<std::optional<PropertyAppend>> plan_property_append(
    bool edge, std::span<const std::shared_ptr<arrow::RecordBatch>> stored,
    const PropertyTableColumns& fresh, KnownIdentities known) {
  using Out = std::optional<PropertyAppend>;
  if (fresh.columns.empty() || fresh.columns.front()->length() == 0 ||
      !is_uuid_type(*fresh.columns.front()->type())) {
    return Out{};
  }
  auto shape = examine_stored(edge, stored, std::move(known));
  if (!shape) return Out{};
  return grown(std::move(*shape), fresh, stored);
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

Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> appended_batches(
    const PropertyAppend& append, std::span<const std::shared_ptr<arrow::RecordBatch>> stored) {
  std::vector<std::shared_ptr<arrow::RecordBatch>> out;
  out.reserve(stored.size() + 1);
  for (const auto& batch : stored) {
    arrow::ArrayVector columns;
    columns.reserve(append.tail.size());
    for (size_t i = 0; i < append.tail.size(); ++i) {
      if (const int c = append.stored_column[i]; c >= 0) {
        columns.push_back(batch->column(c));
      } else {
        KW_ASSIGN_OR_RETURN(auto head, nulls_of(append.tail[i]->type(), batch->num_rows()));
        columns.push_back(std::move(head));
      }
    }
    out.push_back(arrow::RecordBatch::Make(append.schema, batch->num_rows(), std::move(columns)));
  }
  const int64_t rows = append.tail.empty() ? 0 : append.tail.front()->length();
  out.push_back(arrow::RecordBatch::Make(append.schema, rows, append.tail));
  for (const auto& batch : out) {
    if (auto valid = batch->Validate(); !valid.ok()) return fail(storage_error(valid));
  }
  return out;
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
