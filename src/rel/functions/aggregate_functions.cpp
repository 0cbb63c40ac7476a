// cypher_collect, cypher_collect_distinct, cypher_min, cypher_max, cypher_percentile_disc and
// cypher_percentile_cont.

#include <arrow/api.h>

#include "rel/functions/function_families.h"

namespace kw::rel {

AggregateFunctions aggregate_functions() { return {}; }

}  // namespace kw::rel
