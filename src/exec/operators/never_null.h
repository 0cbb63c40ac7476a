#pragma once

#include <cstddef>

#include "relational/physical/execution_plan.h"

namespace kw::relational {
class AggregateExec;
struct PhysicalAggregate;
}  // namespace kw::relational

namespace kw::exec {

// Whether `column` of `plan`'s rows is known to hold a value on every row: a node or relationship
// key an expansion produced, or a key column of a stored table, carried through projections,
// filters and the preserved side of joins.
bool never_null(const relational::ExecPlanPtr& plan, size_t column);

// Whether the aggregate over `input` counts every row: count(*), or count of a column that is
// never null there (a pattern variable bound by MATCH).
bool counts_rows(const relational::PhysicalAggregate& aggregate,
                 const relational::ExecPlanPtr& input);

// `plan` as a grouping whose one aggregate counts every row of its input, answering its group
// keys then the count (Int64); null for any other plan.
const relational::AggregateExec* grouped_row_count(const relational::ExecPlanPtr& plan);

}  // namespace kw::exec
