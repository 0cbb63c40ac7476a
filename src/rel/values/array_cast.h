#pragma once

// Bringing an array to a target type where lists of different element types meet: list and
// struct levels are rebuilt so nested field names and nullability follow the target, and the
// leaves go through Arrow's cast.

#include <arrow/type_fwd.h>

#include <memory>

#include "relational/error.h"

namespace kw::rel {

// The same array when the types already agree. Struct children are matched by name: a target
// field the array lacks is all null, a child no target field names is dropped. Leaves use
// Arrow's default cast, where a value that cannot convert becomes null.
relational::RelResult<std::shared_ptr<arrow::Array>> cast_array_to_type(
    const std::shared_ptr<arrow::Array>& array, const std::shared_ptr<arrow::DataType>& target);

}  // namespace kw::rel
