#include "exec/created_property_columns.h"

#include <arrow/api.h>

#include <algorithm>
#include <memory>

#include "exec/operators/graph_set_exec.h"
#include "rel/values/het_value.h"
#include "storage/properties/literal_conversion.h"
#include "storage/properties/property_column.h"

namespace kw::exec {
namespace {

using storage::PropertyColumnType;
using storage::PropertyKind;
using storage::PropertyValue;
using Kind = PropertyColumnType::Kind;
using Chunks = std::vector<ArrayPtr>;

// Column types whose stored Arrow form holds every value of an input of that very type as it
// is: each present cell is one value of that kind, and no cell stands for anything else.
bool holds_cells_as_they_are(const PropertyColumnType& type) {
  switch (type.kind) {
    case Kind::kInt64:
    case Kind::kFloat64:
    case Kind::kBoolean:
    case Kind::kUtf8:
    case Kind::kTimestamp:
    case Kind::kLocalTime:
    case Kind::kDate:
      return true;
    case Kind::kList: {
      // Items of a nested list or a date could stand for no typed value; they are read.
      const Kind item = type.element().kind;
      return item != Kind::kList && item != Kind::kDate && holds_cells_as_they_are(type.element());
    }
    default:
      return false;
  }
}

// A date cell with no day reads as no value at all on the row road.
bool dates_are_whole(const arrow::Array& chunk) {
  const auto& dates = static_cast<const arrow::StructArray&>(chunk);
  const auto& days = *dates.field(0);
  if (days.null_count() == 0) return true;
  for (int64_t r = 0; r < chunk.length(); ++r) {
    if (chunk.IsValid(r) && days.IsNull(r)) return false;
  }
  return true;
}

// A list column holds a typed value when some list holds a non-null item; lists of nothing but
// nulls take another column type on the row road.
bool some_item_is_set(const Chunks& chunks) {
  for (const ArrayPtr& chunk : chunks) {
    const auto& lists = static_cast<const arrow::ListArray&>(*chunk);
    const auto& items = *lists.values();
    for (int64_t r = 0; r < lists.length(); ++r) {
      if (lists.IsNull(r)) continue;
      for (int64_t i = lists.value_offset(r); i < lists.value_offset(r + 1); ++i) {
        if (items.IsValid(i)) return true;
      }
    }
  }
  return false;
}

// The column type of chunks that are all of one Arrow type that the stored form keeps as it is.
std::optional<PropertyColumnType> type_kept_as_given(const Chunks& chunks) {
  const auto& type = chunks.front()->type();
  for (const ArrayPtr& chunk : chunks) {
    if (!chunk->type()->Equals(*type)) return std::nullopt;
  }
  auto stored = storage::property_column_type_from_arrow(*type);
  if (!stored || !holds_cells_as_they_are(*stored)) return std::nullopt;
  const auto whole = [](const ArrayPtr& chunk) { return dates_are_whole(*chunk); };
  if (stored->kind == Kind::kDate && !std::all_of(chunks.begin(), chunks.end(), whole)) {
    return std::nullopt;
  }
  if (stored->kind == Kind::kList && !some_item_is_set(chunks)) return std::nullopt;
  return stored;
}

// Reads scalar cells, lists and the scalars and lists of a heterogeneous value column straight
// from their arrays; other cells (maps, temporal values) go through the row road's own
// conversion.
class CellReader final {
 public:
  explicit CellReader(const arrow::Array& array) : array_(array) {
    if (array.type_id() == arrow::Type::LIST) {
      items_ = std::make_unique<CellReader>(*static_cast<const arrow::ListArray&>(array).values());
      return;
    }
    if (!rel::is_het_value_type(array.type().get())) return;
    const auto& type = *array.type();
    for (int8_t tag = rel::kHetTagInt; tag <= rel::kHetTagList; ++tag) {
      // A tag with a value field of its own is read from that field.
      if (rel::has_field(type, "__het_value_" + std::to_string(tag))) return;
    }
    const auto& structs = static_cast<const arrow::StructArray&>(array);
    const auto child = [&](std::string_view name, arrow::Type::type id) -> const arrow::Array* {
      const int index = rel::struct_field_index(type, name);
      if (index < 0) return nullptr;
      const auto& field = structs.field(index);
      if (field->type_id() != id) return nullptr;
      fields_.push_back(field);
      return field.get();
    };
    tags_ = child("__het_tag", arrow::Type::INT8);
    ints_ = child("__het_int", arrow::Type::INT64);
    floats_ = child("__het_float", arrow::Type::DOUBLE);
    texts_ = child("__het_str", arrow::Type::STRING);
    bools_ = child("__het_bool", arrow::Type::BOOL);
    het_ = tags_ != nullptr && ints_ != nullptr && floats_ != nullptr && texts_ != nullptr &&
           bools_ != nullptr;
    if (const auto* lists = child("__het_list", arrow::Type::LIST)) {
      lists_ = static_cast<const arrow::ListArray*>(lists);
      items_ = std::make_unique<CellReader>(*lists_->values());
    }
  }

  // The value of a cell that is not null.
  Result<PropertyValue> read(int64_t row) const {
    switch (array_.type_id()) {
      case arrow::Type::INT64:
        return PropertyValue::integer(static_cast<const arrow::Int64Array&>(array_).Value(row));
      case arrow::Type::DOUBLE:
        return PropertyValue::floating(static_cast<const arrow::DoubleArray&>(array_).Value(row));
      case arrow::Type::STRING:
        return PropertyValue::string(
            std::string(static_cast<const arrow::StringArray&>(array_).GetView(row)));
      case arrow::Type::BOOL:
        return PropertyValue::boolean(static_cast<const arrow::BooleanArray&>(array_).Value(row));
      case arrow::Type::LIST:
        return list_at(static_cast<const arrow::ListArray&>(array_), row);
      default:
        break;
    }
    if (het_) {
      const int8_t tag = static_cast<const arrow::Int8Array&>(*tags_).Value(row);
      const arrow::Array* field = tag == rel::kHetTagInt     ? ints_
                                  : tag == rel::kHetTagFloat ? floats_
                                  : tag == rel::kHetTagStr   ? texts_
                                  : tag == rel::kHetTagBool  ? bools_
                                                             : nullptr;
      if (field != nullptr) {
        if (field->IsNull(row)) return PropertyValue::null();
        return CellReader(*field).read(row);
      }
      if (tag == rel::kHetTagList && lists_ != nullptr) {
        if (lists_->IsNull(row)) return PropertyValue::null();
        return list_at(*lists_, row);
      }
    }
    return cell_to_property_value(array_, row);
  }

 private:
  // A list's items in order, a null item as a null value.
  Result<PropertyValue> list_at(const arrow::ListArray& lists, int64_t row) const {
    const arrow::Array& items = *lists.values();
    std::vector<PropertyValue> out;
    out.reserve(static_cast<size_t>(lists.value_length(row)));
    for (int64_t i = lists.value_offset(row); i < lists.value_offset(row + 1); ++i) {
      if (items.IsNull(i)) {
        out.push_back(PropertyValue::null());
        continue;
      }
      KW_ASSIGN_OR_RETURN(auto item, items_->read(i));
      out.push_back(std::move(item));
    }
    return PropertyValue::list(std::move(out));
  }

  const arrow::Array& array_;
  std::vector<ArrayPtr> fields_;  // the struct's fields, offset like the struct
  const arrow::Array* tags_ = nullptr;
  const arrow::Array* ints_ = nullptr;
  const arrow::Array* floats_ = nullptr;
  const arrow::Array* texts_ = nullptr;
  const arrow::Array* bools_ = nullptr;
  const arrow::ListArray* lists_ = nullptr;
  std::unique_ptr<CellReader> items_;  // the items of a list column or of the lists a column holds
  bool het_ = false;
};

bool exceeds_member_limit(const PropertyColumnType& type) {
  if (type.is_tagged_variant() && type.children.size() > storage::kMaxHeterogeneousMembers) {
    return true;
  }
  return std::any_of(type.children.begin(), type.children.end(), exceeds_member_limit);
}

// Every cell read as the row road reads it, the column type merged over them in row order, and
// the chunks built again in that type's stored form; nothing when a cell is refused, stands for
// no value, or the kinds outgrow a column.
Result<std::optional<CreatedPropertyColumn>> read_cells(std::string name, const Chunks& chunks) {
  std::vector<std::vector<PropertyValue>> values(chunks.size());
  std::vector<std::vector<const PropertyValue*>> cells(chunks.size());
  std::optional<PropertyColumnType> merged;
  CreatedPropertyColumn out{std::move(name), {}, {}, 0, -1};
  int64_t row_base = 0;
  for (size_t k = 0; k < chunks.size(); ++k) {
    const arrow::Array& chunk = *chunks[k];
    const CellReader reader(chunk);
    values[k].resize(static_cast<size_t>(chunk.length()));
    cells[k].assign(static_cast<size_t>(chunk.length()), nullptr);
    for (int64_t r = 0; r < chunk.length(); ++r) {
      if (chunk.IsNull(r)) continue;
      auto value = reader.read(r);
      if (!value || value->is_null() || value->kind() == PropertyKind::kUuid ||
          value->kind() == PropertyKind::kMap) {
        return std::optional<CreatedPropertyColumn>();
      }
      auto type = storage::property_column_type_of(*value);
      if (!type) return std::optional<CreatedPropertyColumn>();
      merged = merged ? storage::merge_property_column_types(*merged, *type) : std::move(*type);
      auto& slot = values[k][static_cast<size_t>(r)];
      slot = std::move(*value);
      cells[k][static_cast<size_t>(r)] = &slot;
      if (out.first_row < 0) out.first_row = row_base + r;
      ++out.values;
    }
    row_base += chunk.length();
  }
  if (!merged || exceeds_member_limit(*merged)) return std::optional<CreatedPropertyColumn>();
  out.type = *merged;
  for (size_t k = 0; k < chunks.size(); ++k) {
    KW_ASSIGN_OR_RETURN(auto built, storage::build_property_values_column(out.type, cells[k]));
    out.chunks.push_back(std::move(built));
  }
  return std::optional<CreatedPropertyColumn>(std::move(out));
}

Result<std::optional<CreatedPropertyColumn>> computed_column(std::string name,
                                                             const Chunks& chunks) {
  int64_t row_base = 0;
  int64_t first = -1;
  uint64_t present = 0;
  for (const ArrayPtr& chunk : chunks) {
    if (first < 0 && chunk->null_count() < chunk->length()) {
      int64_t r = 0;
      while (chunk->IsNull(r)) ++r;
      first = row_base + r;
    }
    present += static_cast<uint64_t>(chunk->length() - chunk->null_count());
    row_base += chunk->length();
  }
  // A name no row gives is no column of the row road's table: it is left out here.
  if (present == 0) {
    return std::optional<CreatedPropertyColumn>(
        CreatedPropertyColumn{std::move(name), {}, {}, 0, -1});
  }
  if (const auto type = type_kept_as_given(chunks)) {
    return std::optional<CreatedPropertyColumn>(
        CreatedPropertyColumn{std::move(name), chunks, *type, present, first});
  }
  return read_cells(std::move(name), chunks);
}

Result<std::optional<CreatedPropertyColumn>> literal_column(std::string name,
                                                            const ir::LiteralValue& literal,
                                                            std::span<const int64_t> batch_rows) {
  const PropertyValue value = storage::property_value_from_literal(literal);
  const auto type = storage::property_column_type_of(value);
  if (!type || exceeds_member_limit(*type)) return std::optional<CreatedPropertyColumn>();
  CreatedPropertyColumn out{std::move(name), {}, *type, 0, 0};
  for (const int64_t rows : batch_rows) {
    const std::vector<const PropertyValue*> cells(static_cast<size_t>(rows), &value);
    KW_ASSIGN_OR_RETURN(auto built, storage::build_property_values_column(out.type, cells));
    out.chunks.push_back(std::move(built));
    out.values += static_cast<uint64_t>(rows);
  }
  return std::optional<CreatedPropertyColumn>(std::move(out));
}

}  // namespace

Result<std::optional<std::vector<CreatedPropertyColumn>>> created_property_columns(
    const plan::LiteralProperties& literals,
    std::span<const std::vector<std::pair<std::string, ArrayPtr>>* const> computed,
    std::span<const int64_t> batch_rows) {
  using Out = std::optional<std::vector<CreatedPropertyColumn>>;
  if (computed.size() != batch_rows.size()) {
    return fail(KwError::execution("created property columns are not aligned with their rows"));
  }
  std::vector<CreatedPropertyColumn> columns;
  for (const auto& [name, literal] : literals) {
    KW_ASSIGN_OR_RETURN(auto column, literal_column(name, literal, batch_rows));
    if (!column) return Out();
    columns.push_back(std::move(*column));
  }
  const size_t count = computed.empty() ? 0 : computed.front()->size();
  for (size_t p = 0; p < count; ++p) {
    Chunks chunks;
    for (size_t k = 0; k < computed.size(); ++k) {
      const auto& batch = *computed[k];
      if (batch.size() != count || batch[p].first != computed.front()->at(p).first ||
          batch[p].second->length() != batch_rows[k]) {
        return fail(KwError::execution("created property columns are not aligned with their rows"));
      }
      chunks.push_back(batch[p].second);
    }
    KW_ASSIGN_OR_RETURN(auto column, computed_column(computed.front()->at(p).first, chunks));
    if (!column) return Out();
    if (column->first_row >= 0) columns.push_back(std::move(*column));
  }
  std::stable_sort(columns.begin(), columns.end(),
                   [](const CreatedPropertyColumn& a, const CreatedPropertyColumn& b) {
                     return std::tie(a.first_row, a.name) < std::tie(b.first_row, b.name);
                   });
  return Out(std::move(columns));
}

}  // namespace kw::exec
