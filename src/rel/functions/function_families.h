#pragma once

// The function objects of each family, built once by the registry.

#include <memory>
#include <vector>

#include "relational/function.h"

namespace kw::rel {

using ScalarFunctions = std::vector<std::shared_ptr<const relational::ScalarFunction>>;
using AggregateFunctions = std::vector<std::shared_ptr<const relational::AggregateFunction>>;

// cypher_eq, cypher_in, cypher_cmp_pred, cypher_order_key.
ScalarFunctions comparison_functions();
// cypher_and, cypher_or, cypher_xor, cypher_starts_with, cypher_ends_with, cypher_contains.
ScalarFunctions boolean_functions();
// cypher_to_integer, cypher_to_float, cypher_to_boolean, cypher_to_string.
ScalarFunctions conversion_functions();
// cypher_size, cypher_range, cypher_reverse, cypher_map_keys, cypher_list_plus,
// cypher_dynamic_het_list.
ScalarFunctions list_functions();
// The temporal construction, truncation, component and arithmetic functions.
ScalarFunctions temporal_functions();
// cypher_collect, cypher_collect_distinct, cypher_min, cypher_max, cypher_percentile_disc,
// cypher_percentile_cont.
AggregateFunctions aggregate_functions();

}  // namespace kw::rel
