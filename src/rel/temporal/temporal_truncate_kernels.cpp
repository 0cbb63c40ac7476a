/*
 * Evaluates the truncate functions row by row. Each evaluate function states the value shapes it
 * takes, lists the conversions of its arguments and hands them to run_row_kernel with a row
 * function and a column function. A row function reads the unit and the value, cuts the value,
 * applies the overrides to the result and, where the kind has one, settles the offset or zone
 * last. Arguments are found by fixed position, so the conversion lists and the indexes in the row
 * functions must change together.
 */
#include "rel/temporal/temporal_truncate_kernels.h"

#include <arrow/api.h>

#include "rel/temporal/temporal_construct.h"
#include "rel/temporal/temporal_kernel_args.h"
#include "rel/temporal/temporal_parse.h"

namespace kw::rel {

namespace {

using relational::RelResult;
using Shape = TemporalShape;

// The unit cut at the date level or, failing that, at the time level.
struct Truncated {
  int64_t epoch_day = 0;
  int64_t time = 0;
};

// A cut at the date level puts the clock at 0, midnight; otherwise the day stays and only the time
// is cut. From day 100 and time 5000, a date cut to 96 gives 96 and 0, while a time cut to 4000
// gives 100 and 4000. A unit that neither level answers gives no result.
std::optional<Truncated> truncate_both(int64_t day, int64_t time, std::string_view unit) {
  if (const std::optional<int64_t> d = truncate_epoch_day(day, unit)) return Truncated{*d, 0};
  const std::optional<int64_t> t = truncate_time_of_day(time, unit);
  if (!t) return std::nullopt;
  return Truncated{day, *t};
}

// Copies the text out of the array; a missing text stays absent and does not become an empty name.
std::optional<std::string> zone_argument(const arrow::Array& array, int64_t row) {
  const std::optional<std::string_view> text = text_at(array, row);
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Builds the list in argument order: value, unit, overrides, then the zone if there is one. With
// 14 overrides and a zone that is 1 + 1 + 14 + 1 = 17 entries, the zone at index 16, where
// truncate_datetime_row reads it.
std::vector<ArgConversion> truncate_conversions(ArgConversion value, size_t overrides, bool zone) {
  std::vector<ArgConversion> out = {std::move(value), ArgConversion::text()};
  out.insert(out.end(), overrides, ArgConversion::component());
  if (zone) out.push_back(ArgConversion::text());
  return out;
}

}  // namespace

std::optional<int64_t> truncate_date_row(const KernelArgs& args, int64_t row) {
  const std::optional<std::string_view> unit = text_at(*args[1], row);
  if (!unit) return std::nullopt;
  const std::optional<int64_t> day = argument_epoch_day(*args[0], row);
  if (!day) return std::nullopt;
  const std::optional<int64_t> truncated = truncate_epoch_day(*day, *unit);
  if (!truncated) return std::nullopt;
  // Overrides go on after the cut; applied before it, they could be cut away again.
  return apply_date_overrides(*truncated, args, 2, row);
}

std::optional<TimeValue> truncate_time_row(const KernelArgs& args, int64_t row) {
  const std::optional<std::string_view> unit = text_at(*args[1], row);
  if (!unit) return std::nullopt;
  const std::optional<ClockReading> clock = argument_clock_with_offset(*args[0], row);
  if (!clock) return std::nullopt;
  const std::optional<int64_t> truncated = truncate_time_of_day(clock->time, *unit);
  if (!truncated) return std::nullopt;
  const std::optional<int64_t> time = apply_time_overrides(*truncated, args, 2, row);
  if (!time) return std::nullopt;
  // The value's own offset is the default, or 0 if it has none. A zone argument replaces the
  // offset without shifting the clock: 12:00 at 3600 seconds with a zone parsed as 7200 becomes
  // 12:00 at 7200.
  int32_t offset = clock->offset.value_or(0);
  if (const std::optional<std::string_view> zone = text_at(*args[8], row)) {
    const std::optional<ParsedOffset> parsed = parse_offset_text(*zone);
    // A zone text that does not parse makes the row null; it does not fall back to the value's
    // offset.
    if (!parsed) return std::nullopt;
    offset = parsed->seconds;
  }
  return TimeValue{*time, offset};
}

// Follows the steps of truncate_time_row without an offset. The overrides fill indexes 2 to 7, and
// there is no zone argument after them.
std::optional<int64_t> truncate_localtime_row(const KernelArgs& args, int64_t row) {
  const std::optional<std::string_view> unit = text_at(*args[1], row);
  if (!unit) return std::nullopt;
  const std::optional<int64_t> clock = argument_clock(*args[0], row);
  if (!clock) return std::nullopt;
  const std::optional<int64_t> truncated = truncate_time_of_day(*clock, *unit);
  if (!truncated) return std::nullopt;
  return apply_time_overrides(*truncated, args, 2, row);
}

std::optional<LocalDateTimeValue> truncate_localdatetime_row(const KernelArgs& args, int64_t row) {
  const std::optional<std::string_view> unit = text_at(*args[1], row);
  if (!unit || args[0]->IsNull(row)) return std::nullopt;
  const std::optional<int64_t> day = argument_epoch_day(*args[0], row);
  if (!day) return std::nullopt;
  Truncated cut;
  // truncate_both would need the clock up front. Trying the date level first lets a date-level
  // unit succeed even when no clock can be read from the value.
  if (const std::optional<int64_t> d = truncate_epoch_day(*day, *unit)) {
    cut = {*d, 0};
  } else {
    // The clock is read only for a time-level unit; a Date stands at midnight.
    std::optional<int64_t> clock = temporal_shape(*args[0]->type()) == Shape::kDate
                                       ? std::optional<int64_t>(0)
                                       : argument_clock(*args[0], row);
    if (!clock) return std::nullopt;
    const std::optional<int64_t> t = truncate_time_of_day(*clock, *unit);
    if (!t) return std::nullopt;
    cut = {*day, *t};
  }
  const std::optional<int64_t> date = apply_date_overrides(cut.epoch_day, args, 2, row);
  if (!date) return std::nullopt;
  // Value and unit take indexes 0 and 1 and the eight date overrides 2 to 9, so the time overrides
  // start at 10.
  const std::optional<int64_t> time = apply_time_overrides(cut.time, args, 10, row);
  if (!time) return std::nullopt;
  return LocalDateTimeValue{*date, *time};
}

std::optional<DateTimeValue> truncate_datetime_row(const KernelArgs& args, int64_t row) {
  const std::optional<std::string_view> unit = text_at(*args[1], row);
  if (!unit || args[0]->IsNull(row)) return std::nullopt;
  // The clock is read whatever the unit, because its offset and zone are needed at the end. Unlike
  // in truncate_localdatetime_row, a value without a clock reading is therefore null even for a
  // date-level unit.
  std::optional<ClockReading> clock = argument_clock_with_zone(*args[0], row);
  if (!clock) return std::nullopt;
  const std::optional<int64_t> day = argument_epoch_day(*args[0], row);
  if (!day) return std::nullopt;
  const std::optional<Truncated> cut = truncate_both(*day, clock->time, *unit);
  if (!cut) return std::nullopt;
  const std::optional<int64_t> date = apply_date_overrides(cut->epoch_day, args, 2, row);
  if (!date) return std::nullopt;
  const std::optional<int64_t> time = apply_time_overrides(cut->time, args, 10, row);
  if (!time) return std::nullopt;
  const std::optional<std::string> zone = zone_argument(*args[16], row);
  // True only when there is no zone argument and the value has an offset. The 0 passed for a
  // missing offset thus comes with false, which sets it apart from a real offset of 0.
  const bool keep = !zone && clock->offset.has_value();
  return datetime_with_timezone(*date, *time, keep, clock->offset.value_or(0), clock->zone, zone);
}

RelResult<std::shared_ptr<arrow::Array>> evaluate_date_truncate(
    const std::vector<arrow::Datum>& args, int64_t num_rows) {
  const auto value = ArgConversion::temporal_or_text(
      {Shape::kDate, Shape::kLocalDateTime, Shape::kTime, Shape::kDateTime});
  return run_row_kernel<int64_t>("cypher_date_truncate", args, num_rows,
                                 truncate_conversions(value, 8, false), truncate_date_row,
                                 date_column);
}

RelResult<std::shared_ptr<arrow::Array>> evaluate_time_truncate(
    const std::vector<arrow::Datum>& args, int64_t num_rows) {
  const auto value = ArgConversion::temporal_or_text(
      {Shape::kLocalTime, Shape::kLocalDateTime, Shape::kTime, Shape::kDateTime});
  return run_row_kernel<TimeValue>("cypher_time_truncate", args, num_rows,
                                   truncate_conversions(value, 6, true), truncate_time_row,
                                   time_column);
}

RelResult<std::shared_ptr<arrow::Array>> evaluate_localtime_truncate(
    const std::vector<arrow::Datum>& args, int64_t num_rows) {
  const auto value = ArgConversion::temporal_or_text(
      {Shape::kLocalTime, Shape::kLocalDateTime, Shape::kTime, Shape::kDateTime});
  // Days and local times are both int64_t rows, so the row type does not tell them apart; the
  // column function has to be the one that fits the row function.
  return run_row_kernel<int64_t>("cypher_localtime_truncate", args, num_rows,
                                 truncate_conversions(value, 6, false), truncate_localtime_row,
                                 local_time_column);
}

RelResult<std::shared_ptr<arrow::Array>> evaluate_localdatetime_truncate(
    const std::vector<arrow::Datum>& args, int64_t num_rows) {
  const auto value = ArgConversion::temporal_or_text(
      {Shape::kLocalTime, Shape::kDate, Shape::kLocalDateTime, Shape::kTime, Shape::kDateTime});
  // The 14 overrides are the 8 for the date followed by the 6 for the time, in the order the row
  // function indexes them.
  return run_row_kernel<LocalDateTimeValue>("cypher_localdatetime_truncate", args, num_rows,
                                            truncate_conversions(value, 14, false),
                                            truncate_localdatetime_row, local_datetime_column);
}

RelResult<std::shared_ptr<arrow::Array>> evaluate_datetime_truncate(
    const std::vector<arrow::Datum>& args, int64_t num_rows) {
  const auto value = ArgConversion::temporal_or_text(
      {Shape::kLocalTime, Shape::kDate, Shape::kLocalDateTime, Shape::kTime, Shape::kDateTime});
  return run_row_kernel<DateTimeValue>("cypher_datetime_truncate", args, num_rows,
                                       truncate_conversions(value, 14, true), truncate_datetime_row,
                                       datetime_column);
}

}  // namespace kw::rel
