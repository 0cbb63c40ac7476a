#pragma once

#include <arrow/type_fwd.h>

#include "storage/topology/table_schemas.h"

namespace kw::storage {

// Field-by-field equality (name, type with nested fields and nullability, nullability, field
// metadata); schema-level metadata is not compared.
bool same_fields(const arrow::Schema& found, const arrow::Schema& expected);

}  // namespace kw::storage
