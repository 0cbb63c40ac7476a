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

// The projection functions: a temporal value of one kind built from the parts of other values
// and the overrides of a literal map. A row that cannot be evaluated is null.
namespace kw::rel {

// value, 8 date overrides.
std::optional<int64_t> project_date_row(const KernelArgs& args, int64_t row);
// value, 6 time overrides, zone.
std::optional<TimeValue> project_time_row(const KernelArgs& args, int64_t row);
// value, 6 time overrides.
std::optional<int64_t> project_localtime_row(const KernelArgs& args, int64_t row);
// date source, time source, 8 date overrides, 6 time overrides.
std::optional<LocalDateTimeValue> project_localdatetime_row(const KernelArgs& args, int64_t row);
// date source, time source, 8 date overrides, 6 time overrides, zone.
std::optional<DateTimeValue> project_datetime_row(const KernelArgs& args, int64_t row);

// Evaluation bodies of cypher_date_project (9 arguments), cypher_time_project (8),
// cypher_localtime_project (7), cypher_localdatetime_project (16) and
// cypher_datetime_project (17).
relational::RelResult<std::shared_ptr<arrow::Array>> evaluate_date_project(
    const std::vector<arrow::Datum>& args, int64_t num_rows);
relational::RelResult<std::shared_ptr<arrow::Array>> evaluate_time_project(
    const std::vector<arrow::Datum>& args, int64_t num_rows);
relational::RelResult<std::shared_ptr<arrow::Array>> evaluate_localtime_project(
    const std::vector<arrow::Datum>& args, int64_t num_rows);
relational::RelResult<std::shared_ptr<arrow::Array>> evaluate_localdatetime_project(
    const std::vector<arrow::Datum>& args, int64_t num_rows);
relational::RelResult<std::shared_ptr<arrow::Array>> evaluate_datetime_project(
    const std::vector<arrow::Datum>& args, int64_t num_rows);

}  // namespace kw::rel
