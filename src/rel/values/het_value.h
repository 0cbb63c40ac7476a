#pragma once

// The heterogeneous value struct: one Arrow struct type that carries an integer, float, text,
// boolean, list or map (or null) per row, with a tag naming the field that holds the value.

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace kw::rel {

inline constexpr int8_t kHetTagInt = 0;
inline constexpr int8_t kHetTagFloat = 1;
inline constexpr int8_t kHetTagStr = 2;
inline constexpr int8_t kHetTagBool = 3;
inline constexpr int8_t kHetTagList = 4;
inline constexpr int8_t kHetTagMap = 5;
// Temporal values ride in extra fields named `__het_value_` and the tag, appended after the
// fixed ones only when a column holds such a value, so columns without them keep their type.
inline constexpr int8_t kHetTagDate = 6;
inline constexpr int8_t kHetTagTime = 7;
inline constexpr int8_t kHetTagLocalTime = 8;
inline constexpr int8_t kHetTagDateTime = 9;
inline constexpr int8_t kHetTagLocalDateTime = 10;
inline constexpr int8_t kHetTagDuration = 11;

// The fields of the struct of nesting depth `depth` (lists and maps only above depth 0).
arrow::FieldVector het_value_fields(uint32_t depth);
// `__het_mkey` (Utf8, not nullable) and `__het_mval` of depth `depth`.
arrow::FieldVector het_map_entry_fields(uint32_t depth);
std::shared_ptr<arrow::DataType> het_value_type(uint32_t depth);

// The index of the struct field named exactly `name`; -1 when there is none or no struct.
int struct_field_index(const arrow::DataType& type, std::string_view name);
inline bool has_field(const arrow::DataType& type, std::string_view name) {
  return struct_field_index(type, name) >= 0;
}

// A struct type with a field named exactly `__het_tag`.
bool is_het_value_type(const arrow::DataType* type);
// A struct type in the tagged-variant form: a field whose name begins with `__het_value_` and
// none of the fixed value fields (a fixed struct may carry temporal fields of that name).
bool has_het_value_fields(const arrow::DataType& type);

// The plain value a heterogeneous value carries; nothing when the scalar is none.
std::optional<std::shared_ptr<arrow::Scalar>> decode_het_scalar(const arrow::Scalar& value);
// Unwraps dictionaries and one level of heterogeneous value; any other value is returned as is.
std::shared_ptr<arrow::Scalar> normalize_het_scalar(std::shared_ptr<arrow::Scalar> value);

}  // namespace kw::rel
