#pragma once

#include <arrow/type_fwd.h>

#include <vector>

#include "ir/literal_value.h"
#include "rel/expr/lower_error.h"

// Evaluated SET, CREATE and MERGE values as the property values that are stored.
namespace kw::rel {

// One cell as a stored value; a null cell of any type is `Null`. UUIDs, maps, entities and
// types without a property form are refused.
LowerResult<ir::LiteralValue> arrow_cell_to_set_value(const arrow::Scalar& cell);
// The refusal of a value of `type` as a stored value.
LowerError invalid_set_value_type(const arrow::DataType& type);
// The items of one list cell, in order.
LowerResult<std::vector<ir::LiteralValue>> list_cells_to_set_values(const arrow::Array& items);

}  // namespace kw::rel
