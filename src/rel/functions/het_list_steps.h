#pragma once

// The per-element and per-type steps that build lists of heterogeneous values at run time:
// cypher_dynamic_het_list (a list literal whose items are computed per row), cypher_list_plus
// (list concatenation) and cypher_map_keys.

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rel/values/scalar_values.h"
#include "relational/error.h"
#include "relational/functions/function.h"

namespace kw::rel {

// The validity bits of a dynamic list's elements, row-major: for every row, one bit per
// argument, set where that argument is not null at the row.
relational::RelResult<std::shared_ptr<arrow::Buffer>> dynamic_het_list_validity(
    const std::vector<std::shared_ptr<arrow::Array>>& args, int64_t num_rows);

// The values of the heterogeneous value field numbered `tag`, one per element: an element's
// value where its tag is `tag`, else (a negative tag included) `typed_null`.
std::vector<ScalarPtr> het_child_by_tag(const std::vector<int8_t>& tags,
                                        const std::vector<ScalarPtr>& values, int8_t tag,
                                        const ScalarPtr& typed_null);

// The element types one operand of a concatenation adds: a list's item types, a value of one
// kind itself, a column of several kinds each kind it holds with a list kind by its items.
std::vector<std::shared_ptr<arrow::DataType>> operand_element_types(
    const std::shared_ptr<arrow::DataType>& type);

// The element types a concatenation may hold, in argument order: a list type stands for its
// element type, a variant struct for its variant types; Null types are left out.
std::vector<std::shared_ptr<arrow::DataType>> list_plus_element_types(
    const relational::DataTypes& arg_types);

// The list type + gives where an operand is a list, and the items of one such sum encoded as
// that type's items: for an operator that meets a list only on some rows.
relational::RelResult<std::shared_ptr<arrow::DataType>> list_plus_type(
    const relational::DataTypes& types);
relational::RelResult<std::shared_ptr<arrow::Array>> list_plus_items(
    const std::shared_ptr<arrow::DataType>& item, const std::vector<ScalarPtr>& values);

// The types of the `__het_value_` fields of a struct type, in field order.
std::vector<std::shared_ptr<arrow::DataType>> het_value_field_types(const arrow::DataType& type);

// The field names of a struct type, in field order: the keys of a map stored as a struct.
std::vector<std::string> map_key_names(const arrow::DataType& type);

// The nesting of lists and maps a value of mixed kinds needs to hold values of `type`, where a
// temporal value, which such a value carries beside its scalars, counts as a scalar at any
// level (a list of variants holding dates among them); none where no such value holds them.
std::optional<uint32_t> held_value_depth(const arrow::DataType& type);
// A value of mixed kinds whose rows may hold lists (or maps), not only scalars.
bool mixed_may_nest(const arrow::DataType& type);

}  // namespace kw::rel
