#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <arrow/datum.h>
#include <arrow/type_fwd.h>

#include "rel/temporal/temporal_argument.h"
#include "rel/temporal/temporal_model.h"
#include "relational/error.h"

// The truncate functions: cut a value down to the start of a unit, apply the overrides of the
// literal map, then settle offset and zone. A row that cannot be evaluated is null; nothing
// here fails per row.
namespace kw::rel {

// value, unit, 8 date overrides.
std::optional<int64_t> truncate_date_row(const KernelArgs& args, int64_t row);
// value, unit, 6 time overrides, zone.
std::optional<TimeValue> truncate_time_row(const KernelArgs& args, int64_t row);
// value, unit, 6 time overrides.
std::optional<int64_t> truncate_localtime_row(const KernelArgs& args, int64_t row);
// value, unit, 8 date overrides, 6 time overrides.
std::optional<LocalDateTimeValue> truncate_localdatetime_row(const KernelArgs& args, int64_t row);
// value, unit, 8 date overrides, 6 time overrides, zone.
std::optional<DateTimeValue> truncate_datetime_row(const KernelArgs& args, int64_t row);

// Evaluation bodies of cypher_date_truncate (10 arguments), cypher_time_truncate (9),
// cypher_localtime_truncate (8), cypher_localdatetime_truncate (16) and
// cypher_datetime_truncate (17): arguments as arrays or scalars of `num_rows` rows.
relational::RelResult<std::shared_ptr<arrow::Array>> evaluate_date_truncate(
    const std::vector<arrow::Datum>& args, int64_t num_rows);
relational::RelResult<std::shared_ptr<arrow::Array>> evaluate_time_truncate(
    const std::vector<arrow::Datum>& args, int64_t num_rows);
relational::RelResult<std::shared_ptr<arrow::Array>> evaluate_localtime_truncate(
    const std::vector<arrow::Datum>& args, int64_t num_rows);
relational::RelResult<std::shared_ptr<arrow::Array>> evaluate_localdatetime_truncate(
    const std::vector<arrow::Datum>& args, int64_t num_rows);
relational::RelResult<std::shared_ptr<arrow::Array>> evaluate_datetime_truncate(
    const std::vector<arrow::Datum>& args, int64_t num_rows);

}  // namespace kw::rel
