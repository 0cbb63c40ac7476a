#pragma once

#include <memory>

#include <arrow/type_fwd.h>

#include "contract/error.h"

namespace kw::storage {

// Rebuilds a stored property batch in a declared schema: columns matched by name and cast to
// the declared type (values of list and map properties become their text form), declared
// columns missing from the file filled with nulls, undeclared columns left out. The topology
// writer derives column types and order from the values it wrote, so a stored table rarely has
// the declared shape itself. Fails when a declared non-null column would hold a null or a value
// cannot take the declared type.
Result<std::shared_ptr<arrow::RecordBatch>> conform_to_declared(
    const std::shared_ptr<arrow::RecordBatch>& batch,
    const std::shared_ptr<arrow::Schema>& declared);

}  // namespace kw::storage
