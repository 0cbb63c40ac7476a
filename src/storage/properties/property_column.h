#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "contract/error.h"
#include "storage/properties/property_value.h"

namespace kw::storage {

// The Arrow array of one property column: one element per row, in row order, each row's value
// under `name` written as the column type stores it; a missing name, a null and a value the
// type cannot hold give a null element. Fails only when a list column outgrows its 32-bit
// offsets.
Result<std::shared_ptr<arrow::Array>> build_property_column(std::string_view name,
                                                            const PropertyColumnType& type,
                                                            std::span<const PropertyRow> rows);

// The heterogeneous case of `build_property_column`, in the five-field form.
Result<std::shared_ptr<arrow::Array>> build_het_column(std::string_view name,
                                                       std::span<const PropertyRow> rows);

// The same over values directly; a null pointer is a row without the property.
Result<std::shared_ptr<arrow::Array>> build_property_values_column(
    const PropertyColumnType& type, std::span<const PropertyValue* const> values);

}  // namespace kw::storage
