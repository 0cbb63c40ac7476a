#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <arrow/datum.h>
#include <arrow/type_fwd.h>

#include "relational/error.h"

// One named component of a temporal value as a 64-bit integer; names are exact and
// case-sensitive, and whatever cannot give a number gives null.
namespace kw::rel {

// offsetSeconds and offsetMinutes (truncated toward zero).
std::optional<int64_t> offset_component(int32_t offset, std::string_view name);

// A struct whose first child is the Int64 epoch day (Date, LocalDateTime, DateTime).
std::optional<int64_t> date_component_row(const arrow::Array& value, const arrow::Array& name,
                                          int64_t row);
// Time, LocalDateTime, DateTime or LocalTime.
std::optional<int64_t> temporal_component_row(const arrow::Array& value,
                                               const arrow::Array& name, int64_t row);
std::optional<int64_t> duration_component_row(const arrow::Array& value,
                                              const arrow::Array& name, int64_t row);

// Evaluation bodies of cypher_date_component, cypher_temporal_component and
// cypher_duration_component (value, name): no casts; an Int64 column.
relational::RelResult<std::shared_ptr<arrow::Array>> evaluate_date_component(
    const std::vector<arrow::Datum>& args, int64_t num_rows);
relational::RelResult<std::shared_ptr<arrow::Array>> evaluate_temporal_component(
    const std::vector<arrow::Datum>& args, int64_t num_rows);
relational::RelResult<std::shared_ptr<arrow::Array>> evaluate_duration_component(
    const std::vector<arrow::Datum>& args, int64_t num_rows);

}  // namespace kw::rel

namespace kw::rel {

// The component `key` of row `row` of a temporal column of any kind, as a property read of a
// value of mixed kinds needs it: an Int64 scalar, a Utf8 one for "timezone" and "offset", a null
// scalar of that type when the value has no such component; none when `value` holds no temporal
// values or the row is null.
std::optional<std::shared_ptr<arrow::Scalar>> temporal_value_component(const arrow::Array& value,
                                                                       std::string_view key,
                                                                       int64_t row);
// The type of that component for values of `type` (Int64, or Utf8 for "timezone" and "offset");
// none when `type` is no temporal type or `key` names no component of its kind.
std::shared_ptr<arrow::DataType> temporal_value_component_type(const arrow::DataType& type,
                                                               std::string_view key);

}  // namespace kw::rel
