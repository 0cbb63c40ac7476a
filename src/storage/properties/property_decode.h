#pragma once

#include <cstdint>

#include <arrow/type_fwd.h>

#include "contract/error.h"
#include "storage/properties/property_value.h"

namespace kw::storage {

// The value of one non-null cell of a stored property column, decoded by the column's Arrow
// type: the inverse of the property column builders, heterogeneous forms included.
Result<PropertyValue> decode_property_cell(const arrow::Field& field, const arrow::Array& array,
                                           int64_t row);

}  // namespace kw::storage
