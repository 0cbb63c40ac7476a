// Small Arrow fixtures for the temporal kernel tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "rel/temporal/calendar.h"
#include "rel/temporal/temporal_struct_arrays.h"

namespace kw::rel::testing {

// Nanoseconds in an hour; the two below are the minute and the second, so times of day can be
// written as sums.
inline constexpr int64_t kH = 3'600'000'000'000;
inline constexpr int64_t kM = 60'000'000'000;
inline constexpr int64_t kS = 1'000'000'000;

// The date must exist, as the conversion's result is dereferenced directly.
inline int64_t day_of(int64_t y, uint32_t m, uint32_t d) { return *epoch_day_from_ymd(y, m, d); }

// A scalar rather than an array, so one value can serve a call of several rows.
inline arrow::Datum text(const std::string& s) {
  return arrow::Datum(std::make_shared<arrow::StringScalar>(s));
}
inline arrow::Datum int64(int64_t v) {
  return arrow::Datum(std::make_shared<arrow::Int64Scalar>(v));
}
// The null keeps its type, so a kernel that looks at the argument's type still sees the intended
// one.
inline arrow::Datum null_of(std::shared_ptr<arrow::DataType> type) {
  return arrow::Datum(arrow::MakeNullScalar(std::move(type)));
}
inline arrow::Datum null_int() { return null_of(arrow::int64()); }
inline arrow::Datum null_text() { return null_of(arrow::utf8()); }

// An empty optional becomes a null row. The builder's result is dereferenced at once, so these
// fixtures expect the build to succeed.
inline arrow::Datum dates(std::vector<std::optional<int64_t>> v) {
  return arrow::Datum(std::shared_ptr<arrow::Array>(*build_date_struct_array(v)));
}
inline arrow::Datum times(std::vector<std::optional<TimeValue>> v) {
  return arrow::Datum(std::shared_ptr<arrow::Array>(*build_time_struct_array(v)));
}
inline arrow::Datum local_datetimes(std::vector<std::optional<LocalDateTimeValue>> v) {
  return arrow::Datum(std::shared_ptr<arrow::Array>(*build_local_datetime_struct_array(v)));
}
inline arrow::Datum datetimes(std::vector<std::optional<DateTimeValue>> v) {
  return arrow::Datum(std::shared_ptr<arrow::Array>(*build_datetime_struct_array(v)));
}
inline arrow::Datum durations(std::vector<std::optional<Duration>> v) {
  return arrow::Datum(std::shared_ptr<arrow::Array>(*build_duration_struct_array(v)));
}
inline arrow::Datum local_times(std::vector<std::optional<int64_t>> v) {
  // The type is passed in because time64 needs a unit; the values are nanoseconds since midnight.
  arrow::Time64Builder b(arrow::time64(arrow::TimeUnit::NANO), arrow::default_memory_pool());
  // A failed append marks the test as failed but lets the loop run on, while ValueOrDie aborts the
  // process.
  for (const auto& x : v) EXPECT_TRUE((x ? b.Append(*x) : b.AppendNull()).ok());
  return arrow::Datum(b.Finish().ValueOrDie());
}
inline arrow::Datum texts(std::vector<std::optional<std::string>> v) {
  arrow::StringBuilder b;
  for (const auto& x : v) EXPECT_TRUE((x ? b.Append(*x) : b.AppendNull()).ok());
  return arrow::Datum(b.Finish().ValueOrDie());
}

// `count` null Int64 overrides.
inline std::vector<arrow::Datum> no_overrides(size_t count) {
  return std::vector<arrow::Datum>(count, null_int());
}

// The first list is taken by value, so appending leaves the caller's own list as it was.
inline std::vector<arrow::Datum> concat(std::vector<arrow::Datum> a,
                                        const std::vector<arrow::Datum>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The cast is unchecked: pass only struct arrays, and keep the array alive while the reference is
// in use.
inline const arrow::StructArray& as_struct(const std::shared_ptr<arrow::Array>& a) {
  return static_cast<const arrow::StructArray&>(*a);
}

}  // namespace kw::rel::testing
