#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <arrow/type_fwd.h>

#include "contract/error.h"
#include "rel/temporal/temporal_model.h"

// Temporal values as Arrow struct columns: builders from optional values (absent is a null
// row), row readers back (absent for a null row or a child of the wrong physical type) and the
// type tests of the struct layouts. LocalTime is a plain Time64(nanosecond) column.
namespace kw::rel {

// Arrow failures (out of memory) come back as execution errors.
Result<std::shared_ptr<arrow::StructArray>> build_date_struct_array(
    std::span<const std::optional<int64_t>> values);
Result<std::shared_ptr<arrow::StructArray>> build_time_struct_array(
    std::span<const std::optional<TimeValue>> values);
Result<std::shared_ptr<arrow::StructArray>> build_local_datetime_struct_array(
    std::span<const std::optional<LocalDateTimeValue>> values);
// A value without zone name gets the empty text in `zone`; `zone` is null only at null rows.
Result<std::shared_ptr<arrow::StructArray>> build_datetime_struct_array(
    std::span<const std::optional<DateTimeValue>> values);
Result<std::shared_ptr<arrow::StructArray>> build_duration_struct_array(
    std::span<const std::optional<Duration>> values);

// Children are taken by position, never by name. A row outside the array and a struct with
// fewer children than the kind has read as absent.
std::optional<int64_t> read_date_row(const arrow::StructArray& array, int64_t row);
std::optional<TimeValue> read_time_row(const arrow::StructArray& array, int64_t row);
std::optional<LocalDateTimeValue> read_local_datetime_row(const arrow::StructArray& array,
                                                          int64_t row);
// A null or empty `zone` reads as no zone.
std::optional<DateTimeValue> read_datetime_row(const arrow::StructArray& array, int64_t row);
// The children's validity is not consulted: the values come straight from the buffers.
std::optional<Duration> read_duration_row(const arrow::StructArray& array, int64_t row);

// One-row struct scalars of the layouts above, the row null when the value is absent.
std::shared_ptr<arrow::Scalar> date_literal_scalar(int64_t epoch_day);
std::shared_ptr<arrow::Scalar> time_literal_scalar(const std::optional<TimeValue>& value);
std::shared_ptr<arrow::Scalar> datetime_literal_scalar(const std::optional<DateTimeValue>& value);
std::shared_ptr<arrow::Scalar> duration_literal_scalar(const std::optional<Duration>& value);

// Exactly `date` Int64, `time` Time64(ns), `offset` Int32, `zone` Utf8.
bool is_datetime_struct_type(const arrow::DataType& type);
// Exactly four fields named `months`, `days`, `seconds`, `nanos`, of any types.
bool is_duration_struct_type(const arrow::DataType& type);
// Exactly one field `epoch_day` Int64.
bool is_date_struct_type(const arrow::DataType& type);
// Exactly `time` Time64(ns) then `offset` Int32.
bool is_time_struct_type(const arrow::DataType& type);
// Exactly `date` Int64 then `time` Time64(ns).
bool is_local_datetime_struct_type(const arrow::DataType& type);
// Any of the five struct layouts above.
bool is_temporal_struct_type(const arrow::DataType& type);
// The column as the struct array its type test admitted.
const arrow::StructArray& as_struct(const arrow::Array& array);

}  // namespace kw::rel
