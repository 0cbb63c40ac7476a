#pragma once

// Subscripts resolved per row (a computed list index, a computed key on a heterogeneous map)
// and the result types of value access computed from the container's type.

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rel/values/list_values.h"
#include "rel/values/scalar_values.h"

namespace kw::rel {

// Element `index[row]` of the container's row, counted from the end when negative; the null
// value for a null row, a null index or a position outside the list.
relational::RelResult<ScalarPtr> dynamic_list_element(const ListContainer& container,
                                                      const arrow::Array& index, int64_t row,
                                                      const ScalarPtr& null_value);
// The value stored under `keys[row]` in a heterogeneous value holding a map (the first entry of
// that key); the null value for a null row or key, or no such entry.
relational::RelResult<ScalarPtr> dynamic_het_map_value(const arrow::StructArray& values,
                                                       const arrow::Array& keys, int64_t row,
                                                       const ScalarPtr& null_value);

// The text of a Utf8, LargeUtf8 or Utf8View key; none for a key of another type.
std::optional<std::string> access_key_text(const arrow::Scalar& key);
// "dynamic map/property access key must be a string, got {}".
relational::EngineError access_key_error(const arrow::Scalar& key);

// A member of the tagged-variant form that x[k] reads by key: a map, node or relationship.
bool is_keyed_variant_member(const arrow::DataType& type);
// Whether field `name` of a node or relationship is its identity (`node_uuid`, `edge_uuid`).
bool is_entity_identity_field(const arrow::DataType& member, std::string_view name);
// Whether field `name` of a node or relationship is how it is carried (its identity, a node's
// labels, a relationship's type and ends), never one of its properties.
bool is_entity_carrying_field(const arrow::DataType& member, std::string_view name);
// The field of such a member that key `key` reads; -1 for none. Of the fields that carry an
// entity only its identity is read by its name; a relationship's property named like one of the
// others rides under a column of its own.
int keyed_member_field(const arrow::DataType& member, const std::string& key);

// The type of the values of a heterogeneous value's map (its `__het_mval` entries).
relational::RelResult<std::shared_ptr<arrow::DataType>> het_map_value_type(
    const arrow::DataType& type);
// The result type of x[k] for a container of type `container` (null: no argument).
relational::RelResult<std::shared_ptr<arrow::DataType>> dynamic_access_result_type(
    const arrow::DataType* container);
// The result type of x.key for a container of type `container` (null: no argument).
relational::RelResult<std::shared_ptr<arrow::DataType>> static_access_result_type(
    const arrow::DataType* container, const std::string& key);

}  // namespace kw::rel
