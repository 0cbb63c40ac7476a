#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <arrow/datum.h>
#include <arrow/type_fwd.h>

#include "rel/temporal/temporal_model.h"
#include "relational/error.h"

// Durations from other values: the duration between two values, duration texts and duration
// maps of run-time amounts. Temporal values moved by durations, sums and scaled durations are
// the Cypher functions' own (rel/functions/temporal_arith_functions).
namespace kw::rel {

// Evaluation bodies of cypher_duration_between (a, b, name) and cypher_duration_parse (text).
relational::RelResult<std::shared_ptr<arrow::Array>> evaluate_duration_between(
    const std::vector<arrow::Datum>& args, int64_t num_rows);
relational::RelResult<std::shared_ptr<arrow::Array>> evaluate_duration_parse(
    const std::vector<arrow::Datum>& args, int64_t num_rows);
// cypher_duration_project: one number per duration key, in kDurationUnitKeys order; a null
// amount adds nothing, as an ignored key does in a constant map.
relational::RelResult<std::shared_ptr<arrow::Array>> evaluate_duration_project(
    const std::vector<arrow::Datum>& args, int64_t num_rows);

}  // namespace kw::rel
