#pragma once

// Reading engine scalars: kinds, numeric views, list elements, debug text.

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relational/error.h"

namespace kw::rel {

using ScalarPtr = std::shared_ptr<arrow::Scalar>;

// No value, of whatever type (the Null type included).
bool scalar_is_null(const arrow::Scalar& s);
// Int8 … Int64, UInt8 … UInt64.
bool is_integer_type_id(int id);
// The integers and Float32/Float64 (not Float16, not decimals).
bool is_numeric_type_id(int id);
// The exact value of a non-null integer scalar.
std::optional<__int128> scalar_integer_value(const arrow::Scalar& s);
// The 64-bit float view of a non-null numeric scalar.
std::optional<double> scalar_to_f64(const arrow::Scalar& s);
// The elements of a non-null List or LargeList scalar.
std::shared_ptr<arrow::Array> scalar_list_values(const arrow::Scalar& s);
// The struct field entity values carry: a node, relationship or path.
bool has_entity_marker_fields(const arrow::DataType& type);
// A field named `node_uuid` or `labels`: the struct is a node value.
bool has_node_marker_field(const arrow::FieldVector& fields);
// A field named `edge_uuid`, `src_uuid` or `dst_uuid`: the struct is a relationship value.
bool has_relationship_marker_field(const arrow::FieldVector& fields);
// A struct that is a plain map: no entity, heterogeneous or temporal layout.
bool is_plain_map_struct(const arrow::DataType& type);

// Row `row` of `array` as a scalar.
relational::RelResult<ScalarPtr> read_scalar(const arrow::Array& array, int64_t row);

// "Int64(5)", "Utf8(\"a\")", "Int64(NULL)": the type's name and the value. A temporal value or a
// user's map gives its kind alone ("Date", "Duration", "Map").
std::string scalar_debug_text(const arrow::Scalar& s);

}  // namespace kw::rel
