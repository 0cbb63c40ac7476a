/*
 * Spells an Arrow type as text through one recursive switch over its type id, which the three
 * public functions enter with different settings. One setting lets a tagged struct read "Any"; the
 * other is an optional namer, asked about structs and Time64 alone. Both settings travel unchanged
 * into the children of lists, maps, structs and dictionaries, so a nested type reads as it would
 * by itself. A type id without a case of its own gets Arrow's text.
 */
#include "contract/type_name.h"

#include <arrow/type.h>

namespace kw {

namespace {

std::string unit_name(arrow::TimeUnit::type unit) {
  switch (unit) {
    case arrow::TimeUnit::SECOND: return "Second";
    case arrow::TimeUnit::MILLI: return "Millisecond";
    case arrow::TimeUnit::MICRO: return "Microsecond";
    case arrow::TimeUnit::NANO: return "Nanosecond";
  }
  // Reached only by a value outside the four enumerators.
  return "Second";
}

// Escapes the double quote and the backslash alone, so a"b becomes "a\"b" with its outer quotes;
// other bytes, those of multi-byte UTF-8 included, pass through as they are.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The engine's layout of a value of mixed kinds: an Int8 tag no map key mark is on.
bool is_mixed_layout(const arrow::StructType& type) {
  // GetFieldIndex gives -1 for a missing name and also for one that several fields share, so a
  // struct with two such fields is not taken for the layout. The sign is tested before the index
  // is used.
  const int tag = type.GetFieldIndex("__het_tag");
  if (tag < 0 || type.field(tag)->type()->id() != arrow::Type::INT8) return false;
  // A field without metadata has a null pointer here, which counts as unmarked. A user's map with
  // an Int8 under this very key carries the mark and stays a struct.
  const auto& marks = type.field(tag)->metadata();
  return marks == nullptr || marks->FindKey(std::string(kMapKeyMark)) < 0;
}

// Declared ahead because the public functions below call it; the later unnamed namespace is the
// same one, so its definition matches.
std::string name_of(const arrow::DataType& type, bool layouts, LayoutKindNamer layout_kind);

}  // namespace

std::string type_name(const arrow::DataType& type) { return name_of(type, true, nullptr); }

// A null `layout_kind` gives the same text as the overload without it.
std::string type_name(const arrow::DataType& type, LayoutKindNamer layout_kind) {
  return name_of(type, true, layout_kind);
}

// With layouts off, a struct holding an Int8 "__het_tag" is spelled field by field, at any depth.
std::string input_type_name(const arrow::DataType& type) { return name_of(type, false, nullptr); }

namespace {

std::string name_of(const arrow::DataType& type, bool layouts, LayoutKindNamer layout_kind) {
  // Hides the public functions of the same name, so the recursive calls below keep both settings.
  // Without it the children of a caller's type would be read with layouts on again.
  const auto type_name = [layouts, layout_kind](const arrow::DataType& t) {
    return name_of(t, layouts, layout_kind);
  };
  using arrow::Type;
  switch (type.id()) {
    case Type::NA: return "Null";
    case Type::BOOL: return "Boolean";
    case Type::INT8: return "Int8";
    case Type::INT16: return "Int16";
    case Type::INT32: return "Int32";
    case Type::INT64: return "Int64";
    case Type::UINT8: return "UInt8";
    case Type::UINT16: return "UInt16";
    case Type::UINT32: return "UInt32";
    case Type::UINT64: return "UInt64";
    case Type::HALF_FLOAT: return "Float16";
    case Type::FLOAT: return "Float32";
    case Type::DOUBLE: return "Float64";
    case Type::STRING: return "Utf8";
    case Type::LARGE_STRING: return "LargeUtf8";
    case Type::STRING_VIEW: return "Utf8View";
    case Type::BINARY: return "Binary";
    case Type::LARGE_BINARY: return "LargeBinary";
    case Type::BINARY_VIEW: return "BinaryView";
    case Type::FIXED_SIZE_BINARY:
      return "FixedSizeBinary(" +
             std::to_string(static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width()) +
             ")";
    case Type::DATE32: return "Date32";
    case Type::DATE64: return "Date64";
    case Type::TIME32:
      return "Time32(" + unit_name(static_cast<const arrow::Time32Type&>(type).unit()) + ")";
    case Type::TIME64:
      // A local time is laid out as a plain Time64: its namer tells it by its kind.
      if (layout_kind != nullptr) {
        // An empty answer falls through to the plain spelling with its unit.
        if (auto kind = layout_kind(type)) return *kind;
      }
      return "Time64(" + unit_name(static_cast<const arrow::Time64Type&>(type).unit()) + ")";
    case Type::DURATION:
      return "Duration(" + unit_name(static_cast<const arrow::DurationType&>(type).unit()) + ")";
    case Type::TIMESTAMP: {
      const auto& ts = static_cast<const arrow::TimestampType&>(type);
      // An empty zone is how Arrow marks a timestamp without one: it reads "Timestamp(Second,
      // None)", against "Timestamp(Second, Some("UTC"))" with one.
      const std::string zone = ts.timezone().empty() ? "None" : "Some(" + quoted(ts.timezone()) + ")";
      return "Timestamp(" + unit_name(ts.unit()) + ", " + zone + ")";
    }
    case Type::INTERVAL_MONTHS: return "Interval(YearMonth)";
    case Type::INTERVAL_DAY_TIME: return "Interval(DayTime)";
    case Type::INTERVAL_MONTH_DAY_NANO: return "Interval(MonthDayNano)";
    case Type::DECIMAL32:
    case Type::DECIMAL64:
    case Type::DECIMAL128:
    case Type::DECIMAL256: {
      // The four widths share this base class, so one cast serves them all. Precision comes before
      // scale: "Decimal128(10, 2)".
      const auto& d = static_cast<const arrow::DecimalType&>(type);
      const char* name = type.id() == Type::DECIMAL32   ? "Decimal32"
                         : type.id() == Type::DECIMAL64  ? "Decimal64"
                         : type.id() == Type::DECIMAL128 ? "Decimal128"
                                                         : "Decimal256";
      return std::string(name) + "(" + std::to_string(d.precision()) + ", " +
             std::to_string(d.scale()) + ")";
    }
    case Type::LIST:
      // Only the element type is spelled. The child field's name and nullability are left out, so
      // lists that differ in nothing else read the same.
      return "List(" + type_name(*static_cast<const arrow::ListType&>(type).value_type()) + ")";
    case Type::LARGE_LIST:
      return "LargeList(" +
             type_name(*static_cast<const arrow::LargeListType&>(type).value_type()) + ")";
    case Type::LIST_VIEW:
      return "ListView(" +
             type_name(*static_cast<const arrow::ListViewType&>(type).value_type()) + ")";
    case Type::LARGE_LIST_VIEW:
      return "LargeListView(" +
             type_name(*static_cast<const arrow::LargeListViewType&>(type).value_type()) + ")";
    case Type::FIXED_SIZE_LIST: {
      const auto& l = static_cast<const arrow::FixedSizeListType&>(type);
      // The length comes first: three floats per row read "FixedSizeList(3, Float32)".
      return "FixedSizeList(" + std::to_string(l.list_size()) + ", " +
             type_name(*l.value_type()) + ")";
    }
    case Type::MAP: {
      const auto& m = static_cast<const arrow::MapType&>(type);
      return "Map(" + type_name(*m.key_type()) + ", " + type_name(*m.item_type()) + ")";
    }
    case Type::STRUCT: {
      // A value of mixed kinds is one Cypher value to the user; its tagged layout is ours. A
      // caller's struct of those names is none: a user's map marks its keys, and a column
      // handed in is never one of the engine's layouts.
      if (layouts && is_mixed_layout(static_cast<const arrow::StructType&>(type))) return "Any";
      // Asked after the mixed check, so a struct already read as "Any" never reaches the namer. An
      // empty answer leads on to the field list.
      if (layout_kind != nullptr) {
        if (auto kind = layout_kind(type)) return *kind;
      }
      // Fields keep their order and their names go in unquoted: an Int64 "a" and a Utf8 "b" give
      // "Struct(a: Int64, b: Utf8)", and no fields give "Struct()".
      std::string out = "Struct(";
      for (int i = 0; i < type.num_fields(); ++i) {
        if (i > 0) out += ", ";
        out += type.field(i)->name() + ": " + type_name(*type.field(i)->type());
      }
      return out + ")";
    }
    // The form values of mixed kinds take when they leave the engine: the same one value.
    case Type::DENSE_UNION:
    // Does not depend on `layouts`, so a union in a caller's column reads "Any" too.
    case Type::SPARSE_UNION: return "Any";
    case Type::DICTIONARY: {
      const auto& d = static_cast<const arrow::DictionaryType&>(type);
      // Index type first, then the type of the values: "Dictionary(Int32, Utf8)".
      return "Dictionary(" + type_name(*d.index_type()) + ", " + type_name(*d.value_type()) + ")";
    }
    default: return type.ToString();
  }
}

}  // namespace

}  // namespace kw
