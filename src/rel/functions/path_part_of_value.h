#pragma once

// The node list or the relationship list of each row's path, for values of mixed kinds among
// which a path rides.

#include <arrow/type_fwd.h>

#include <memory>
#include <string>

#include "relational/functions/function.h"

namespace kw::rel {

// One argument, values of mixed kinds; `part` is "nodes" or "relationships". A null row stays
// null, a path row answers its list, a row of another kind is refused as the same value alone
// is refused.
std::shared_ptr<const relational::ScalarFunction> path_part_of_value_function(std::string part);

// The type that function answers over `type`, or none when the paths `type` may hold differ in
// the shape of that list.
std::shared_ptr<arrow::DataType> path_part_type(const std::shared_ptr<arrow::DataType>& type,
                                                const std::string& part);

}  // namespace kw::rel
