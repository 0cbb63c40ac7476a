#pragma once

#include <arrow/type_fwd.h>

#include <memory>

#include "relational/error.h"

namespace kw::relational {

// Whether arrow::compute::Grouper takes keys of this type directly.
bool groupable_directly(const arrow::DataType& type);

// One binary value per row that is equal exactly when the rows are equal (nulls equal to
// nulls), for keys the Grouper cannot take itself: lists, structs, maps, Null.
RelResult<std::shared_ptr<arrow::Array>> encode_rows(const arrow::Array& values);

}  // namespace kw::relational
