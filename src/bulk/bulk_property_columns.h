// Property columns of bulk batches: which Arrow types they may have, how one cell reads as a
// property value, and the stable text of a value that publication identities hash.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bulk/bulk_errors.h"

namespace kw::bulk {

// List nesting in a property column type is bounded so that no caller schema drives unbounded
// recursion.
inline constexpr int kMaxPropertyListDepth = 32;

struct PropertyValue;
using PropertyList = std::vector<PropertyValue>;

struct PropertyValue final {
  std::variant<std::monostate, bool, int64_t, double, std::string, PropertyList> value;
  friend bool operator==(const PropertyValue&, const PropertyValue&) = default;
};

// Non-empty; first code point "_" or Alphabetic; the rest "_", Alphabetic or numeric.
bool is_bulk_identifier(std::string_view text);

BulkValidationResult<void> check_property_column_type(EntityKind kind, std::string_view name,
                                                      const arrow::DataType& type);

// The cell's value, or the failure message.
std::expected<PropertyValue, std::string> property_value_at(const arrow::Array& array,
                                                            int64_t row);

// "Null", "Bool(true)", "Int(-3)", "Float(0.5)", "Str(\"a\")", "List([Int(1), Int(2)])".
std::string debug_text(const PropertyValue& value);
// The same text for one cell, without building the value; false when the cell cannot be read.
bool append_cell_debug_text(const arrow::Array& array, int64_t row, std::string& out);

// The most bytes `write_scalar_cell_debug_text` writes for one cell.
inline constexpr size_t kScalarCellTextBound = 40;
// Whether the cells of a column of this type are written by `write_scalar_cell_debug_text`:
// booleans, integers and floats, whose text has a bound.
bool is_scalar_debug_text_type(arrow::Type::type id);
// The text `append_cell_debug_text` gives a cell of such a column, written at `at` (which has
// room for `kScalarCellTextBound` bytes); the end of what was written.
char* write_scalar_cell_debug_text(const arrow::Array& array, int64_t row, char* at);

}  // namespace kw::bulk
