#pragma once

// Columns of heterogeneous values: encoding a sequence of values of mixed kinds into one
// heterogeneous value column, the depth a type needs, and the tagged-variant list type.

#include <arrow/type_fwd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "rel/values/scalar_values.h"

namespace kw::rel {

// The temporal types a heterogeneous column carries, by tag from `kHetTagDate`; a kind without
// a type is not carried.
using HetTemporalTypes = std::array<std::shared_ptr<arrow::DataType>, 6>;

// A heterogeneous value column of depth `depth`, one row per value in order; none when a value
// has no encoding at that depth (nested too deeply, or a node, byte string, a temporal value of
// a kind or type `temporal` does not carry, …). Every level of the column has one extra field
// per carried temporal kind, so its type follows from `depth` and `temporal` alone.
// Integers of other widths and Float32 are widened to Int64 and Float64.
std::optional<std::shared_ptr<arrow::Array>> values_to_arrow_array(const std::vector<ScalarPtr>& values,
                                                                   uint32_t depth,
                                                                   const HetTemporalTypes& temporal = {});
// The type of those columns.
std::shared_ptr<arrow::DataType> het_value_type_carrying(uint32_t depth, const HetTemporalTypes& temporal);
// The temporal types met anywhere inside `types` (fields, list items, variant members); none when
// one kind is met with two different types.
std::optional<HetTemporalTypes> temporal_types_within(const std::vector<std::shared_ptr<arrow::DataType>>& types);

// The nesting depth of lists and maps a heterogeneous value needs to hold `value` (0 for a
// scalar or null); none for a value no heterogeneous value holds (other integer and float
// widths, entities, temporal values, byte strings, …).
std::optional<uint32_t> value_depth(const ScalarPtr& value);
// The depth of values of `type`; none when a heterogeneous value cannot hold them. Map fields
// without a depth are left out. With `temporal_as_scalar`, a temporal value, which a value of
// mixed kinds carries beside its scalars, counts as a scalar at any level of lists and variants.
std::optional<uint32_t> value_type_depth(const arrow::DataType& type, bool temporal_as_scalar = false);
// The depth that holds the elements of both operands (the item type of a list type, else the
// type itself); types no heterogeneous value holds count as 0.
uint32_t operands_het_depth(const arrow::DataType& left, const arrow::DataType& right);
// The list nesting recorded in a heterogeneous value struct's `__het_list` chain.
std::optional<uint32_t> het_list_depth(const arrow::DataType& type);
// The element type of a list-like type, else the type itself.
std::shared_ptr<arrow::DataType> element_type(const std::shared_ptr<arrow::DataType>& type);
bool is_list_like_type(const arrow::DataType& type);

// The elements of a list column's row (not normalised); none for a null row or a non-list.
relational::RelResult<std::optional<std::vector<ScalarPtr>>> list_row_values(const arrow::Array& array,
                                                                             int64_t row);

// List of struct {`__het_tag` Int8 not null, `__het_value_` i of type i …}.
std::shared_ptr<arrow::DataType> het_variant_list_type(const std::vector<std::shared_ptr<arrow::DataType>>& types);
// The types of the `__het_value_` fields of a tagged-variant struct, else the type itself.
std::vector<std::shared_ptr<arrow::DataType>> het_value_variant_types(const std::shared_ptr<arrow::DataType>& type);
// Same field names in order and matching nested shapes.
bool struct_types_match(const arrow::DataType& a, const arrow::DataType& b);
// A struct with a field "nodes", "relationships", "node_uuid" or "edge_uuid".
bool is_entity_struct(const arrow::DataType& type);

}  // namespace kw::rel
