/*
 * Compares the container literals and turns the Arrow-backed row form into ordinary nested
 * literals. expand_rows walks the struct array row by row, and cell_value converts each cell,
 * calling itself for lists and structs.
 */
#include "ir/literal_value.h"

#include <arrow/api.h>

namespace kw::ir {

bool LiteralValue::List::operator==(const List& other) const { return items == other.items; }

bool LiteralValue::Map::operator==(const Map& other) const { return entries == other.entries; }

bool LiteralValue::Rows::operator==(const Rows& other) const {
  // Equals needs two arrays, so a null pointer equals only another null pointer, not an empty
  // array.
  if (rows == nullptr || other.rows == nullptr) return rows == other.rows;
  return rows->Equals(*other.rows);
}

namespace {

LiteralValue cell_value(const arrow::Array& column, int64_t row) {
  using L = LiteralValue;
  if (column.IsNull(row)) return L::Null{};
  switch (column.type_id()) {
    case arrow::Type::BOOL:
      return L::Bool{static_cast<const arrow::BooleanArray&>(column).Value(row)};
    case arrow::Type::INT64:
      return L::Int{static_cast<const arrow::Int64Array&>(column).Value(row)};
    case arrow::Type::DOUBLE:
      return L::Float{static_cast<const arrow::DoubleArray&>(column).Value(row)};
    case arrow::Type::STRING:
      return L::Str{std::string(static_cast<const arrow::StringArray&>(column).GetView(row))};
    case arrow::Type::LIST: {
      const auto& list = static_cast<const arrow::ListArray&>(column);
      L::List items;
      const auto values = list.values();
      // Offsets index the shared child array directly: offsets 0, 2, 5 give row 1 the child values
      // 2, 3 and 4. An empty list has equal offsets and yields no items.
      for (int64_t k = list.value_offset(row); k < list.value_offset(row + 1); ++k) {
        items.items.push_back(cell_value(*values, k));
      }
      return items;
    }
    case arrow::Type::STRUCT: {
      const auto& map = static_cast<const arrow::StructArray&>(column);
      L::Map entries;
      for (int i = 0; i < map.num_fields(); ++i) {
        // field(i) already accounts for a slice of the struct array, so the same row number fits
        // the child.
        entries.entries.emplace_back(map.type()->field(i)->name(), cell_value(*map.field(i), row));
      }
      return entries;
    }
    default:
      // A column type not handled above reads as null, not as an error.
      return L::Null{};
  }
}

}  // namespace

LiteralValue::List expand_rows(const LiteralValue::Rows& rows) {
  LiteralValue::List out;
  if (rows.rows == nullptr) return out;
  const auto& array = static_cast<const arrow::StructArray&>(*rows.rows);
  const auto& fields = array.struct_type()->fields();
  out.items.reserve(static_cast<size_t>(array.length()));
  for (int64_t r = 0; r < array.length(); ++r) {
    if (array.IsNull(r)) {
      // A null row keeps its place as a Null item, so item r of the result is row r.
      out.items.emplace_back(LiteralValue::Null{});
      continue;
    }
    LiteralValue::Map map;
    map.entries.reserve(fields.size());
    for (int i = 0; i < array.num_fields(); ++i) {
      map.entries.emplace_back(fields[static_cast<size_t>(i)]->name(),
                               cell_value(*array.field(i), r));
    }
    out.items.emplace_back(std::move(map));
  }
  return out;
}

}  // namespace kw::ir
