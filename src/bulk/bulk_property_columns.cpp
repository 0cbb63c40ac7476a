/*
 * Decides which Arrow columns can hold properties, reads their cells as property values and
 * renders values as text. The text has three writers: one from a built value, one that appends a
 * cell to a string, and one that writes a bounded scalar cell into raw memory. They must agree
 * byte for byte, because the text is hashed into publication identities, so they share the float
 * writer. Nested lists are handled by recursion, which the type check bounds when it runs first.
 */
#include "bulk/bulk_property_columns.h"

#include <arrow/array.h>
#include <arrow/type.h>

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "contract/hashing/fingerprint.h"
#include "contract/type_name.h"
#include "contract/unicode_text.h"

namespace kw::bulk {
namespace {

// Keep in step with the scalar cases of `property_value_at`. UINT64 is in neither: its upper half
// does not fit the int64 that holds integers.
bool is_scalar_property_type(arrow::Type::type id) {
  switch (id) {
    case arrow::Type::BOOL:
    case arrow::Type::INT8:
    case arrow::Type::INT16:
    case arrow::Type::INT32:
    case arrow::Type::INT64:
    case arrow::Type::UINT8:
    case arrow::Type::UINT16:
    case arrow::Type::UINT32:
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE:
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
      return true;
    default:
      return false;
  }
}

// The shortest text that reads back as `v`, with ".0" after one that would read as an integer;
// the end of what was written at `at`, which has room for 32 bytes (the longest shortest form of
// a double is 24).
char* write_float(double v, char* at) {
  auto [end, ec] = std::to_chars(at, at + 30, v);
  if (ec != std::errc()) end = at;
  const std::string_view text(at, static_cast<size_t>(end - at));
  // The "n" catches "nan" and "inf", which must not gain a suffix. So 3 becomes "3.0", while 0.5
  // and 1e+20 stay as they are.
  if (text.find_first_of(".eEn") == std::string_view::npos) {
    *end++ = '.';
    *end++ = '0';
  }
  return end;
}

void append_float(double v, std::string& out) {
  char buf[32];
  out.append(buf, static_cast<size_t>(write_float(v, buf) - buf));
}

// `N` counts the literal's terminating zero, which is not copied.
template <size_t N>
char* put(char* at, const char (&text)[N]) {
  std::memcpy(at, text, N - 1);
  return at + N - 1;
}

char* write_int(int64_t v, char* at) {
  at = put(at, "Int(");
  // 20 bytes hold the longest int64, the minimum with its sign. With "Int(" and ")" the most is 25
  // bytes, inside `kScalarCellTextBound`.
  at = std::to_chars(at, at + 20, v).ptr;
  *at++ = ')';
  return at;
}

constexpr std::string_view kMismatch = "Arrow array does not match its schema";

}  // namespace

bool is_bulk_identifier(std::string_view text) {
  // Works on code points, not bytes, so letters outside ASCII are judged whole. Text that does not
  // decode is refused.
  const auto points = decode_utf8(text);
  if (!points || points->empty()) return false;
  for (size_t i = 0; i < points->size(); ++i) {
    const char32_t c = (*points)[i];
    if (c == U'_') continue;
    // The first code point may not be a digit: "a2" passes and "2a" fails, while "_" alone passes.
    if (i == 0 ? !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)
               : !is_alphanumeric(c)) {
      return false;
    }
  }
  return true;
}

BulkValidationResult<void> check_property_column_type(EntityKind kind, std::string_view name,
                                                      const arrow::DataType& type) {
  const arrow::DataType* inner = &type;
  int depth = 0;
  // Peels list layers until a non-list type is left. 32 layers pass if a scalar lies beneath; the
  // 33rd stops the loop, so a deeper type is never walked to its end.
  while (inner->id() == arrow::Type::LIST || inner->id() == arrow::Type::LARGE_LIST) {
    if (++depth > kMaxPropertyListDepth) break;
    inner = inner->field(0)->type().get();
  }
  if (depth <= kMaxPropertyListDepth && is_scalar_property_type(inner->id())) return {};
  // A type nested past the bound is named by its outer list only; its full text could be huge.
  const std::string shown = depth > kMaxPropertyListDepth ? "List(...)" : input_type_name(type);
  BulkValidationError e = BulkValidationError::without_location(
      kind, BulkReasonCode::kUnsupportedPropertyType, "unsupported Arrow property type " + shown);
  // The fault lies in the column's type, so the error names the field but no row or batch.
  e.field = std::string(name);
  return std::unexpected(std::move(e));
}

std::expected<PropertyValue, std::string> property_value_at(const arrow::Array& array,
                                                            int64_t row) {
  // Must come before the typed reads: the value slot under a null cell has no defined content.
  if (array.IsNull(row)) return PropertyValue{};
  switch (array.type_id()) {
    case arrow::Type::BOOL:
      return PropertyValue{static_cast<const arrow::BooleanArray&>(array).Value(row)};
    case arrow::Type::INT8:
      // The braces allow only conversions that lose nothing, so a type too wide for int64 would
      // not compile here.
      return PropertyValue{int64_t{static_cast<const arrow::Int8Array&>(array).Value(row)}};
    case arrow::Type::INT16:
      return PropertyValue{int64_t{static_cast<const arrow::Int16Array&>(array).Value(row)}};
    case arrow::Type::INT32:
      return PropertyValue{int64_t{static_cast<const arrow::Int32Array&>(array).Value(row)}};
    case arrow::Type::INT64:
      return PropertyValue{static_cast<const arrow::Int64Array&>(array).Value(row)};
    case arrow::Type::UINT8:
      return PropertyValue{int64_t{static_cast<const arrow::UInt8Array&>(array).Value(row)}};
    case arrow::Type::UINT16:
      return PropertyValue{int64_t{static_cast<const arrow::UInt16Array&>(array).Value(row)}};
    case arrow::Type::UINT32:
      return PropertyValue{int64_t{static_cast<const arrow::UInt32Array&>(array).Value(row)}};
    case arrow::Type::FLOAT:
      // Widening is exact, so the text shows the double's digits: a float cell of 0.1 reads as
      // 0.10000000149011612.
      return PropertyValue{double{static_cast<const arrow::FloatArray&>(array).Value(row)}};
    case arrow::Type::DOUBLE:
      return PropertyValue{static_cast<const arrow::DoubleArray&>(array).Value(row)};
    case arrow::Type::STRING:
      return PropertyValue{
          std::string(static_cast<const arrow::StringArray&>(array).GetView(row))};
    case arrow::Type::LARGE_STRING:
      return PropertyValue{
          std::string(static_cast<const arrow::LargeStringArray&>(array).GetView(row))};
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST: {
      std::shared_ptr<arrow::Array> slice;
      if (array.type_id() == arrow::Type::LIST) {
        slice = static_cast<const arrow::ListArray&>(array).value_slice(row);
      } else {
        slice = static_cast<const arrow::LargeListArray&>(array).value_slice(row);
      }
      if (!slice) return std::unexpected(std::string(kMismatch));
      PropertyList items;
      items.reserve(static_cast<size_t>(slice->length()));
      for (int64_t i = 0; i < slice->length(); ++i) {
        // Recurses once per list layer. Null items become null values in the list, and one
        // unreadable item fails the whole cell.
        auto item = property_value_at(*slice, i);
        if (!item) return std::unexpected(std::move(item.error()));
        items.push_back(std::move(*item));
      }
      return PropertyValue{std::move(items)};
    }
    default:
      return std::unexpected("unsupported property type " + type_name(*array.type()));
  }
}

std::string debug_text(const PropertyValue& value) {
  struct Visitor {
    std::string& out;
    void operator()(std::monostate) const { out += "Null"; }
    void operator()(bool b) const { out += b ? "Bool(true)" : "Bool(false)"; }
    void operator()(int64_t i) const { out += "Int(" + std::to_string(i) + ")"; }
    void operator()(double d) const {
      out += "Float(";
      append_float(d, out);
      out += ")";
    }
    void operator()(const std::string& s) const { out += "Str(" + quote_literal(s) + ")"; }
    void operator()(const PropertyList& items) const {
      out += "List([";
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        // Visits with the same visitor, so nested items append to the same string in order.
        std::visit(*this, items[i].value);
      }
      out += "])";
    }
  };
  std::string out;
  std::visit(Visitor{out}, value.value);
  return out;
}

// Gives the text `debug_text` gives for the cell's value. INT64, DOUBLE and STRING have direct
// paths that skip building the value; the other types go through it. On false, nothing has been
// appended.
bool append_cell_debug_text(const arrow::Array& array, int64_t row, std::string& out) {
  if (array.IsNull(row)) {
    out += "Null";
    return true;
  }
  switch (array.type_id()) {
    case arrow::Type::INT64: {
      // Hashed for every cell of a load: written in place, without temporaries.
      char buf[24];
      const auto value = static_cast<const arrow::Int64Array&>(array).Value(row);
      const auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value);
      out += "Int(";
      out.append(buf, ec == std::errc() ? static_cast<size_t>(end - buf) : 0);
      out += ')';
      return true;
    }
    case arrow::Type::DOUBLE:
      out += "Float(";
      append_float(static_cast<const arrow::DoubleArray&>(array).Value(row), out);
      out += ')';
      return true;
    case arrow::Type::STRING: {
      const std::string_view text = static_cast<const arrow::StringArray&>(array).GetView(row);
      out += "Str(";
      // Text without a character to escape is quoted in place.
      const bool plain = std::none_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7F || c == '"' || c == '\\';
      });
      if (plain) {
        out += '"';
        out += text;
        out += '"';
      } else {
        out += quote_literal(text);
      }
      out += ')';
      return true;
    }
    default: {
      auto value = property_value_at(array, row);
      if (!value) return false;
      out += debug_text(*value);
      return true;
    }
  }
}

// Exactly the types `write_scalar_cell_debug_text` writes: a type added to the property types
// must not reach it unwritten.
bool is_scalar_debug_text_type(arrow::Type::type id) {
  // A type listed here without a case in the writer would give an empty text, and different values
  // would then hash alike.
  switch (id) {
    case arrow::Type::BOOL:
    case arrow::Type::INT8:
    case arrow::Type::INT16:
    case arrow::Type::INT32:
    case arrow::Type::INT64:
    case arrow::Type::UINT8:
    case arrow::Type::UINT16:
    case arrow::Type::UINT32:
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE:
      return true;
    default:
      return false;
  }
}

// Checks no space: the caller reserves `kScalarCellTextBound` bytes per cell. The longest float
// text is 31 bytes, "Float(" and ")" around 24 digits and signs.
char* write_scalar_cell_debug_text(const arrow::Array& array, int64_t row, char* at) {
  if (array.IsNull(row)) return put(at, "Null");
  // The cast is unchecked, so each case must name the array class that belongs to its type id.
  const auto value = [&]<typename A>() { return static_cast<const A&>(array).Value(row); };
  const auto as_float = [&](double v) {
    at = write_float(v, put(at, "Float("));
    *at++ = ')';
    return at;
  };
  switch (array.type_id()) {
    case arrow::Type::BOOL:
      return value.operator()<arrow::BooleanArray>() ? put(at, "Bool(true)")
                                                     : put(at, "Bool(false)");
    case arrow::Type::INT8:
      return write_int(value.operator()<arrow::Int8Array>(), at);
    case arrow::Type::INT16:
      return write_int(value.operator()<arrow::Int16Array>(), at);
    case arrow::Type::INT32:
      return write_int(value.operator()<arrow::Int32Array>(), at);
    case arrow::Type::INT64:
      return write_int(value.operator()<arrow::Int64Array>(), at);
    case arrow::Type::UINT8:
      return write_int(value.operator()<arrow::UInt8Array>(), at);
    case arrow::Type::UINT16:
      return write_int(value.operator()<arrow::UInt16Array>(), at);
    case arrow::Type::UINT32:
      return write_int(value.operator()<arrow::UInt32Array>(), at);
    case arrow::Type::FLOAT:
      return as_float(value.operator()<arrow::FloatArray>());
    case arrow::Type::DOUBLE:
      return as_float(value.operator()<arrow::DoubleArray>());
    // Writes nothing and reports no error, so callers must first ask `is_scalar_debug_text_type`,
    // as `render_rows` does per column.
    default:
      return at;
  }
}

}  // namespace kw::bulk
