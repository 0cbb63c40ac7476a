#pragma once

// The function objects of each family, built once by the registry.

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "relational/functions/function.h"

namespace kw::rel {

// The most values one list column holds: Arrow's list offsets are 32-bit.
inline constexpr int64_t kMaxListValues = std::numeric_limits<int32_t>::max();

using ScalarFunctions = std::vector<std::shared_ptr<const relational::ScalarFunction>>;
using AggregateFunctions = std::vector<std::shared_ptr<const relational::AggregateFunction>>;

// cypher_eq, cypher_in, cypher_cmp_pred, cypher_order_key.
ScalarFunctions comparison_functions();
// cypher_and, cypher_or, cypher_xor, cypher_starts_with, cypher_ends_with, cypher_contains.
ScalarFunctions boolean_functions();
// cypher_to_integer, cypher_to_float, cypher_to_boolean, cypher_to_string.
ScalarFunctions conversion_functions();
// cypher_add, cypher_subtract, cypher_multiply, cypher_divide, cypher_modulo, cypher_power:
// arithmetic with a heterogeneous operand.
ScalarFunctions arithmetic_functions();
// cypher_size, cypher_range, cypher_reverse, cypher_map_keys.
ScalarFunctions list_functions();
// cypher_list_plus, cypher_dynamic_het_list.
ScalarFunctions list_plus_functions();
// cypher_value_access, cypher_entity_properties (any number of arguments: the presence flag and
// key/value pairs).
ScalarFunctions value_access_functions();
// cypher_map: a user's map from key and value pairs.
std::shared_ptr<const relational::ScalarFunction> map_function();
// cypher_labels, cypher_relationship_type, cypher_relationship_disjoint, cypher_path_nodes,
// cypher_row_marker.
ScalarFunctions graph_functions();
// The temporal construction, truncation, component and arithmetic functions.
ScalarFunctions temporal_functions();
// cypher_temporal_arith, cypher_duration_add, cypher_duration_scale.
ScalarFunctions temporal_arith_functions();
// cypher_collect, cypher_collect_distinct, cypher_min, cypher_max, cypher_sum, cypher_avg (sum
// and average over values of mixed kinds), cypher_percentile_disc, cypher_percentile_cont.
AggregateFunctions aggregate_functions();

}  // namespace kw::rel
