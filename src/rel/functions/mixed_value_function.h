#pragma once

// Values of several types brought to one, where a query joins them into one column (the
// branches of a CASE): the heterogeneous value that holds them all, as a list of mixed items
// holds its items.

#include <arrow/type_fwd.h>

#include <memory>
#include <vector>

#include "relational/functions/function.h"

namespace kw::rel {

// `cypher_mixed_value`: one argument, of one of `types` (or Null), given as values of the
// one type that holds values of all of them (`mixed_shape`), row for row.
std::shared_ptr<const relational::ScalarFunction> mixed_value_function(
    std::vector<std::shared_ptr<arrow::DataType>> types);

}  // namespace kw::rel
