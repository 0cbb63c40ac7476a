// All-null columns of a property type, for the rows of a table that do not carry the property.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>

#include "contract/error.h"

namespace kw::storage {

// `length` null rows of `type`. A struct's non-nullable children (the tag of a heterogeneous
// value) hold zeros under the null rows: Parquet refuses nulls in a child declared
// non-nullable even where the struct row itself is null.
Result<std::shared_ptr<arrow::Array>> null_property_column(
    const std::shared_ptr<arrow::DataType>& type, int64_t length);

}  // namespace kw::storage
