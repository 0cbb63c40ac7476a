#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <arrow/datum.h>
#include <arrow/type_fwd.h>

#include "rel/temporal/temporal_model.h"
#include "relational/error.h"

// Arithmetic with durations: sums of durations, a temporal value moved by a duration, the
// duration between two values, duration texts and scaled durations. 64-bit integer arithmetic
// wraps; double to integer conversions saturate.
namespace kw::rel {

// The temporal kinds a value moved by a duration can have.
enum class ArithKind : uint8_t { kLocalTime, kDate, kTime, kDateTime, kLocalDateTime };

// Months first (day of month clamped), then days, then the seconds part.
int64_t date_plus_duration(int64_t epoch_day, const Duration& d);
LocalDateTimeValue local_datetime_plus_duration(const LocalDateTimeValue& v, const Duration& d);
// Months and days are ignored; the time wraps within the day.
int64_t time_plus_duration(int64_t nanos, const Duration& d);

// Evaluation bodies of cypher_temporal_arith (temporal, duration, sign), cypher_duration_between
// (a, b, name) and cypher_duration_parse (text).
// Fails with an internal error when the first argument is of no temporal kind.
relational::RelResult<std::shared_ptr<arrow::Array>> evaluate_temporal_arith(
    const std::vector<arrow::Datum>& args, int64_t num_rows);
relational::RelResult<std::shared_ptr<arrow::Array>> evaluate_duration_between(
    const std::vector<arrow::Datum>& args, int64_t num_rows);
relational::RelResult<std::shared_ptr<arrow::Array>> evaluate_duration_parse(
    const std::vector<arrow::Datum>& args, int64_t num_rows);
// cypher_duration_project: one number per duration key, in kDurationUnitKeys order; a null
// amount adds nothing, as an ignored key does in a constant map.
relational::RelResult<std::shared_ptr<arrow::Array>> evaluate_duration_project(
    const std::vector<arrow::Datum>& args, int64_t num_rows);

}  // namespace kw::rel
