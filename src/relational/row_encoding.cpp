/*
 * Turns column values into keys that grouping can compare byte by byte. A type that
 * groupable_directly accepts goes through canonical_group_keys, which changes nothing but float
 * bits; other columns go through encode_rows, which writes one binary key per row. encode_value
 * does that work by recursion: it appends a kind byte and then a payload of fixed or prefixed
 * length, and lists, maps, structs and unions call back into it for their children. Since the
 * helpers append to one shared string, that string must be cleared between rows.
 */
#include "relational/row_encoding.h"

#include <arrow/api.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relational/functions/function_util.h"
#include "relational/map_key_mark.h"

namespace kw::relational {

// Nested types, unions, the null type and whatever else is not listed fall to the default and have
// to be keyed through encode_rows.
bool groupable_directly(const arrow::DataType& type) {
  using arrow::Type;
  switch (type.id()) {
    case Type::BOOL:
    case Type::INT8:
    case Type::INT16:
    case Type::INT32:
    case Type::INT64:
    case Type::UINT8:
    case Type::UINT16:
    case Type::UINT32:
    case Type::UINT64:
    case Type::HALF_FLOAT:
    case Type::FLOAT:
    case Type::DOUBLE:
    case Type::STRING:
    case Type::LARGE_STRING:
    case Type::BINARY:
    case Type::LARGE_BINARY:
    case Type::FIXED_SIZE_BINARY:
    case Type::DATE32:
    case Type::DATE64:
    case Type::TIME32:
    case Type::TIME64:
    case Type::TIMESTAMP:
    case Type::DURATION:
    case Type::DECIMAL128:
    case Type::DECIMAL256:
      return true;
    default:
      return false;
  }
}

namespace {

// Each encoded value opens with a byte naming its kind, so values of different kinds in one
// column of mixed values never share an encoding.
constexpr char kNull = '\0';
constexpr char kBool = 'b';
// Shared by signed and unsigned integers of every width and by whole floats, so the width of the
// column does not split a group.
constexpr char kInteger = 'i';
constexpr char kFloat = 'f';
constexpr char kText = 's';
constexpr char kBytes = 'y';
constexpr char kList = 'l';
constexpr char kMap = 'm';
// Written in front of kMap rather than instead of it, so a layout struct and a map with the same
// names and values differ in their first byte.
constexpr char kLayout = 'r';
// Covers an unknown tag of a mixed value, unsigned integers above the int64 range, and types
// without a case of their own in encode_value.
constexpr char kOther = 'o';

// Writes eight bytes, lowest first, whatever the value, so a number inside a key needs no
// terminator.
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The length keeps neighbouring values apart: without it the lists ["a", "bc"] and ["ab", "c"]
// would both put the bytes abc in a row.
void put_bytes(std::string& out, char kind, std::string_view v) {
  out.push_back(kind);
  put_u64(out, v.size());
  out.append(v.data(), v.size());
}

void put_integer(std::string& out, int64_t v) {
  out.push_back(kInteger);
  put_u64(out, static_cast<uint64_t>(v));
}

// A float that holds a whole number within the 64-bit range is the key of that integer: 1 and
// 1.0 are one value to equality, and so to grouping. -0.0 and 0.0 are one key; so are all NaNs.
void put_float(std::string& out, double d) {
  if (d == 0.0) d = 0.0;
  if (d != d) d = std::numeric_limits<double>::quiet_NaN();
  // 2^63 is exact as a double while the largest int64 is not, so the upper bound is exclusive and
  // the lower one inclusive. Casting 2^63 itself to int64 would be undefined. NaN and the
  // infinities fail the range test and are written by their bits, as is 2.5; 3.0 becomes the
  // integer key 3.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d >= -kTwo63 && d < kTwo63 && std::trunc(d) == d) {
    put_integer(out, static_cast<int64_t>(d));
    return;
  }
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof(bits));
  out.push_back(kFloat);
  put_u64(out, bits);
}

// Declared ahead because lists, mixed values and maps recurse into it before its definition.
RelStatus encode_value(const arrow::Array& a, int64_t i, std::string& out);

// The element count comes first, so a nested list cannot run into what follows it: [[1], [2]] and
// [[1, 2]] differ at the first count.
RelStatus encode_range(const arrow::Array& values, int64_t start, int64_t len, std::string& out) {
  out.push_back(kList);
  put_u64(out, static_cast<uint64_t>(len));
  for (int64_t k = 0; k < len; ++k) KW_TRY(encode_value(values, start + k, out));
  return {};
}

// A map's entries in key order, each key followed by its value: maps equal whatever the order
// their keys were written in are one key.
RelStatus encode_entries(std::vector<std::pair<std::string_view, std::function<RelStatus()>>>& entries,
                         std::string& out) {
  // Values arrive as callbacks because their bytes must follow the sorted key order, which is not
  // known until now. For {b: 1, a: 2} the output is a, 2, b, 1. The keys are views and the
  // callbacks hold references, so both must be used while the arrays behind them are alive.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  out.push_back(kMap);
  put_u64(out, entries.size());
  for (auto& [key, value] : entries) {
    put_bytes(out, kText, key);
    KW_TRY(value());
  }
  return {};
}

// Returns a pointer borrowed from the struct array, or null when the name is missing; Arrow also
// reports a name that occurs twice as not found.
const arrow::Array* field_named(const arrow::StructArray& st, const std::string& name) {
  const int f = st.struct_type()->GetFieldIndex(name);
  return f < 0 ? nullptr : st.field(f).get();
}

// The field that holds row i of a value of mixed kinds, and the row in it; null when the row
// holds no value.
RelStatus encode_mixed_value(const arrow::StructArray& st, int64_t i, std::string& out) {
  // The tag field is used without a null check, so it must exist and hold int8. encode_value comes
  // here after is_mixed_value_type has accepted the struct type.
  const auto& tags = static_cast<const arrow::Int8Array&>(*field_named(st, "__het_tag"));
  const int8_t tag = tags.Value(i);
  // A field made for this very tag wins over the fixed ones: tag 7 looks for "__het_value_7"
  // first.
  if (const arrow::Array* variant = field_named(st, "__het_value_" + std::to_string(tag))) {
    return encode_value(*variant, i, out);
  }
  // The position in this table is the tag, so the order must not change: tag 2 reads "__het_str".
  static constexpr const char* kFixed[] = {"__het_int", "__het_float", "__het_str",
                                           "__het_bool", "__het_list", "__het_map"};
  const arrow::Array* field =
      tag >= 0 && tag < 6 ? field_named(st, kFixed[static_cast<size_t>(tag)]) : nullptr;
  // With no field to read, the tag alone is the key. The cast through uint8_t stops sign
  // extension, so tag -1 is written as 255.
  if (field == nullptr) {
    out.push_back(kOther);
    put_u64(out, static_cast<uint64_t>(static_cast<uint8_t>(tag)));
    return {};
  }
  // Tag 5 gets special treatment when its field is a list of key and value structs with text keys;
  // another shape, or a null, is encoded as the plain value it is.
  if (tag != 5 || field->IsNull(i) || field->type_id() != arrow::Type::LIST) {
    return encode_value(*field, i, out);
  }
  const auto& list = static_cast<const arrow::ListArray&>(*field);
  if (list.values()->type_id() != arrow::Type::STRUCT) return encode_value(*field, i, out);
  const auto& entries = static_cast<const arrow::StructArray&>(*list.values());
  const arrow::Array* keys = field_named(entries, "__het_mkey");
  const arrow::Array* values = field_named(entries, "__het_mval");
  if (keys == nullptr || values == nullptr || keys->type_id() != arrow::Type::STRING) {
    return encode_value(*field, i, out);
  }
  const auto& key_text = static_cast<const arrow::StringArray&>(*keys);
  std::vector<std::pair<std::string_view, std::function<RelStatus()>>> parts;
  // The offsets index the child array directly, so keys and values are read at k without adding i.
  for (int64_t k = list.value_offset(i); k < list.value_offset(i) + list.value_length(i); ++k) {
    if (key_text.IsNull(k)) continue;
    // k is captured by value because it moves on before the callback runs; the references stay
    // valid since encode_entries finishes before this function returns.
    parts.emplace_back(key_text.GetView(k), [&, k] { return encode_value(*values, k, out); });
  }
  // Gives the same form as a struct of map keys, so a map held as a list of entries can match one
  // held as a struct.
  return encode_entries(parts, out);
}

// Appends the key of row i to out and leaves what is already there, which is what lets containers
// nest. On failure out may hold a partial key.
RelStatus encode_value(const arrow::Array& a, int64_t i, std::string& out) {
  using arrow::Type;
  // Tested before the type, so a null integer and a null text have the same key.
  if (a.IsNull(i)) {
    out.push_back(kNull);
    return {};
  }
  switch (a.type_id()) {
    case Type::BOOL:
      out.push_back(kBool);
      out.push_back(static_cast<const arrow::BooleanArray&>(a).Value(i) ? '\1' : '\0');
      return {};
    case Type::INT8:
      put_integer(out, static_cast<const arrow::Int8Array&>(a).Value(i));
      return {};
    case Type::INT16:
      put_integer(out, static_cast<const arrow::Int16Array&>(a).Value(i));
      return {};
    case Type::INT32:
      put_integer(out, static_cast<const arrow::Int32Array&>(a).Value(i));
      return {};
    case Type::INT64:
      put_integer(out, static_cast<const arrow::Int64Array&>(a).Value(i));
      return {};
    case Type::UINT8:
      put_integer(out, static_cast<const arrow::UInt8Array&>(a).Value(i));
      return {};
    case Type::UINT16:
      put_integer(out, static_cast<const arrow::UInt16Array&>(a).Value(i));
      return {};
    case Type::UINT32:
      put_integer(out, static_cast<const arrow::UInt32Array&>(a).Value(i));
      return {};
    case Type::UINT64: {
      const uint64_t v = static_cast<const arrow::UInt64Array&>(a).Value(i);
      // A larger value would turn negative in the cast: 2^64 - 1 would take the key of -1.
      if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        put_integer(out, static_cast<int64_t>(v));
      } else {
        out.push_back(kOther);
        put_u64(out, v);
      }
      return {};
    }
    case Type::FLOAT:
      // Widening to double is exact, so 0.5 has one key in a float and in a double column.
      put_float(out, static_cast<const arrow::FloatArray&>(a).Value(i));
      return {};
    case Type::DOUBLE:
      put_float(out, static_cast<const arrow::DoubleArray&>(a).Value(i));
      return {};
    case Type::STRING:
      put_bytes(out, kText, static_cast<const arrow::StringArray&>(a).GetView(i));
      return {};
    case Type::LARGE_STRING:
      put_bytes(out, kText, static_cast<const arrow::LargeStringArray&>(a).GetView(i));
      return {};
    case Type::BINARY:
      put_bytes(out, kBytes, static_cast<const arrow::BinaryArray&>(a).GetView(i));
      return {};
    case Type::LARGE_BINARY:
      put_bytes(out, kBytes, static_cast<const arrow::LargeBinaryArray&>(a).GetView(i));
      return {};
    case Type::LIST: {
      // The three list types write the same form, so equal elements give equal keys whichever
      // offset width the column uses.
      const auto& l = static_cast<const arrow::ListArray&>(a);
      return encode_range(*l.values(), l.value_offset(i), l.value_length(i), out);
    }
    case Type::LARGE_LIST: {
      const auto& l = static_cast<const arrow::LargeListArray&>(a);
      return encode_range(*l.values(), l.value_offset(i), l.value_length(i), out);
    }
    case Type::FIXED_SIZE_LIST: {
      const auto& l = static_cast<const arrow::FixedSizeListArray&>(a);
      return encode_range(*l.values(), l.value_offset(i), l.value_length(i), out);
    }
    case Type::MAP: {
      const auto& m = static_cast<const arrow::MapArray&>(a);
      const int64_t s = m.value_offset(i);
      const int64_t n = m.value_length(i);
      out.push_back(kMap);
      put_u64(out, static_cast<uint64_t>(n));
      for (int64_t k = 0; k < n; ++k) {
        KW_TRY(encode_value(*m.keys(), s + k, out));
        KW_TRY(encode_value(*m.items(), s + k, out));
      }
      return {};
    }
    case Type::STRUCT: {
      const auto& st = static_cast<const arrow::StructArray&>(a);
      // Must come before the general struct handling, which would otherwise encode the tag and the
      // unused variant fields as map entries.
      if (is_mixed_value_type(*st.type())) return encode_mixed_value(st, i, out);
      const auto& type = *st.struct_type();
      // One of the engine's own layouts (a date, a duration) is no map of the same keys.
      if (type.num_fields() > 0 && !is_map_key_field(*type.field(0))) out.push_back(kLayout);
      // A struct without fields gets no layout mark and ends up as a map of zero entries.
      std::vector<std::pair<std::string_view, std::function<RelStatus()>>> parts;
      for (int f = 0; f < st.num_fields(); ++f) {
        // A key this map lacks (maps beside it hold it) is no entry of it.
        if (is_absent_when_null_field(*type.field(f)) && st.field(f)->IsNull(i)) continue;
        parts.emplace_back(type.field(f)->name(),
                           [&, f] { return encode_value(*st.field(f), i, out); });
      }
      return encode_entries(parts, out);
    }
    case Type::DENSE_UNION: {
      const auto& u = static_cast<const arrow::DenseUnionArray&>(a);
      // The union adds no byte of its own, so a value keys the same inside and outside one. A
      // dense union finds its child row through value_offset, whereas a sparse one uses i itself.
      return encode_value(*u.field(u.child_id(i)), u.value_offset(i), out);
    }
    case Type::SPARSE_UNION: {
      const auto& u = static_cast<const arrow::SparseUnionArray&>(a);
      return encode_value(*u.field(u.child_id(i)), i, out);
    }
    case Type::EXTENSION: {
      const auto& e = static_cast<const arrow::ExtensionArray&>(a);
      return encode_value(*e.storage(), i, out);
    }
    default:
      break;
  }
  out.push_back(kOther);
  if (arrow::is_fixed_width(a.type_id())) {
    const auto& fw = static_cast<const arrow::FixedWidthType&>(*a.type());
    const int width = fw.bit_width() / 8;
    // The explicit 0 asks for the start of the buffer, because the default would add the array's
    // offset counted in bytes. The offset is added below in whole values: with width 4, offset 2
    // and row 3 the value starts at byte 20.
    const auto* data = a.data()->GetValues<uint8_t>(1, 0);
    if (width > 0 && data) {
      out.append(reinterpret_cast<const char*>(data + (a.offset() + i) * width),
                 static_cast<size_t>(width));
      return {};
    }
  }
  // Anything else falls back to the value's text.
  auto s = a.GetScalar(i);
  if (!s.ok()) return rel_fail(from_arrow_status(s.status()));
  const std::string text = (*s)->ToString();
  put_u64(out, text.size());
  out += text;
  return {};
}

// Looks for a value that would change before building anything, and returns the input array itself
// when there is none, so ordinary columns are not copied.
template <typename ArrayT, typename Builder>
RelResult<std::shared_ptr<arrow::Array>> canonical_float_values(
    const std::shared_ptr<arrow::Array>& values) {
  using T = typename ArrayT::value_type;
  const auto& a = static_cast<const ArrayT&>(*values);
  const auto canonical = [](T v) {
    if (v == T(0)) return T(0);
    if (v != v) return std::numeric_limits<T>::quiet_NaN();
    return v;
  };
  bool changes = false;
  for (int64_t i = 0; i < a.length() && !changes; ++i) {
    // The slot under a null may hold arbitrary bits and must not trigger a rebuild.
    if (a.IsNull(i)) continue;
    const T v = a.Value(i);
    const T c = canonical(v);
    // Compares bytes because == cannot do it: -0.0 == 0.0 is true, and a NaN differs even from
    // itself.
    changes = std::memcmp(&v, &c, sizeof(T)) != 0;
  }
  if (!changes) return values;
  Builder b;
  // UnsafeAppend does not check capacity, so room for every row, nulls included, has to be
  // reserved first.
  REL_ARROW_TRY(b.Reserve(a.length()));
  for (int64_t i = 0; i < a.length(); ++i) {
    if (a.IsNull(i)) {
      b.UnsafeAppendNull();
    } else {
      b.UnsafeAppend(canonical(a.Value(i)));
    }
  }
  std::shared_ptr<arrow::Array> out;
  REL_ARROW_TRY(b.Finish(&out));
  return out;
}

}  // namespace

RelResult<std::shared_ptr<arrow::Array>> canonical_group_keys(
    const std::shared_ptr<arrow::Array>& values) {
  switch (values->type_id()) {
    case arrow::Type::DOUBLE:
      return canonical_float_values<arrow::DoubleArray, arrow::DoubleBuilder>(values);
    case arrow::Type::FLOAT:
      return canonical_float_values<arrow::FloatArray, arrow::FloatBuilder>(values);
    default:
      return values;
  }
}

RelResult<std::shared_ptr<arrow::Array>> encode_rows(const arrow::Array& values) {
  // The large variant has 64-bit offsets, so the keys of one column may pass 2 GiB together.
  arrow::LargeBinaryBuilder b;
  std::string buf;
  for (int64_t i = 0; i < values.length(); ++i) {
    buf.clear();
    // Rows of a null-type column keep an empty key and so form one group; encode_value writes at
    // least a kind byte, so its keys are not empty.
    if (values.type_id() != arrow::Type::NA) KW_TRY(encode_value(values, i, buf));
    REL_ARROW_TRY(b.Append(buf));
  }
  std::shared_ptr<arrow::Array> out;
  REL_ARROW_TRY(b.Finish(&out));
  return out;
}

}  // namespace kw::relational

