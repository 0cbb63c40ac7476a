/*
 * Builds date, time and date-time columns by taking a value from one or two source columns and
 * replacing single components of it, row by row. Each evaluate function hands run_row_kernel a
 * list of argument conversions, a row function and a column builder. The row functions find their
 * arguments by fixed position: the sources first, then eight date overrides and/or six time
 * overrides, then a zone text where the function takes one. The conversion lists must follow the
 * same layout, so a change in one has to be made in the other. A row function that returns an
 * empty optional has no value for that row.
 */
#include "rel/temporal/temporal_project_kernels.h"

#include <arrow/api.h>

#include "rel/temporal/calendar.h"
#include "rel/temporal/temporal_construct.h"
#include "rel/temporal/temporal_kernel_args.h"
#include "rel/temporal/temporal_parse.h"

namespace kw::rel {

namespace {

using relational::RelResult;
using Shape = TemporalShape;

// A null date source stands for 1970-01-01; LocalTime and Time sources have no date.
std::optional<int64_t> date_source(const arrow::Array& array, int64_t row) {
  // Tested before the shape, so a null cell in a LocalTime or Time column still gives day 0, while
  // a filled one gives no date.
  if (array.IsNull(row)) return 0;
  const Shape shape = temporal_shape(*array.type());
  if (shape == Shape::kLocalTime || shape == Shape::kTime) return std::nullopt;
  return argument_epoch_day(array, row);
}

// A null time source stands for midnight; a Date source is midnight too.
std::optional<int64_t> local_time_source(const arrow::Array& array, int64_t row) {
  if (array.IsNull(row)) return 0;
  if (temporal_shape(*array.type()) == Shape::kDate) return 0;
  return argument_clock(array, row);
}

// As `local_time_source` with offset and zone; a Date source has no clock here.
std::optional<ClockReading> zoned_time_source(const arrow::Array& array, int64_t row) {
  if (array.IsNull(row)) return ClockReading{};
  // This is where the two date-time projections differ: a Date as time source means midnight for
  // project_localdatetime_row but leaves project_datetime_row without a value.
  if (temporal_shape(*array.type()) == Shape::kDate) return std::nullopt;
  return argument_clock_with_zone(array, row);
}

// Produces the list in argument order: the sources, `overrides` component columns, then the
// optional zone text. With one source, six overrides and a zone, the zone lands at index 7, where
// project_time_row reads it.
std::vector<ArgConversion> project_conversions(std::vector<ArgConversion> sources, size_t overrides,
                                               bool zone) {
  sources.insert(sources.end(), overrides, ArgConversion::component());
  if (zone) sources.push_back(ArgConversion::text());
  return sources;
}

}  // namespace

std::optional<int64_t> project_date_row(const KernelArgs& args, int64_t row) {
  // The source is read directly, without the 1970-01-01 default that date_source gives the
  // two-source projections.
  const std::optional<int64_t> day = argument_epoch_day(*args[0], row);
  if (!day) return std::nullopt;
  return apply_date_overrides(*day, args, 1, row);
}

std::optional<TimeValue> project_time_row(const KernelArgs& args, int64_t row) {
  const std::optional<ClockReading> clock = argument_clock_with_offset(*args[0], row);
  if (!clock) return std::nullopt;
  // Overrides change the clock as the source shows it, before any move to another offset; an hour
  // of 12 therefore means 12 o'clock at the source's offset.
  const std::optional<int64_t> time = apply_time_overrides(clock->time, args, 1, row);
  if (!time) return std::nullopt;
  const std::optional<std::string_view> zone = text_at(*args[7], row);
  if (!zone) return TimeValue{*time, clock->offset.value_or(0)};
  // Only offset texts such as "+02:00" or "Z" are understood here. A region name does not parse
  // and leaves the row without a value.
  const std::optional<ParsedOffset> target = parse_offset_text(*zone);
  if (!target) return std::nullopt;
  // Without a source offset there is no instant to preserve, so the clock keeps its reading and
  // just receives the new offset.
  if (!clock->offset) return TimeValue{*time, target->seconds};
  // The same instant within the day at the new offset.
  const int64_t shifted = static_cast<int64_t>(
      (static_cast<__int128>(*time) +
       static_cast<__int128>(target->seconds - *clock->offset) * kNanosPerSecond) %
      kNanosPerDay);
  // The remainder keeps the sign of the dividend, so a shift past midnight backwards needs a day
  // added. 00:30+01:00 moved to Z is 1800 - 3600 = -1800 seconds, which becomes 84600, or 23:30.
  return TimeValue{shifted < 0 ? shifted + kNanosPerDay : shifted, target->seconds};
}

std::optional<int64_t> project_localtime_row(const KernelArgs& args, int64_t row) {
  const std::optional<int64_t> clock = argument_clock(*args[0], row);
  if (!clock) return std::nullopt;
  return apply_time_overrides(*clock, args, 1, row);
}

std::optional<LocalDateTimeValue> project_localdatetime_row(const KernelArgs& args, int64_t row) {
  const std::optional<int64_t> day = date_source(*args[0], row);
  const std::optional<int64_t> clock = local_time_source(*args[1], row);
  if (!day || !clock) return std::nullopt;
  // Date overrides occupy arguments 2 to 9 and time overrides 10 to 15, after the two sources.
  // With both sources null the overrides apply to midnight of 1970-01-01.
  const std::optional<int64_t> date = apply_date_overrides(*day, args, 2, row);
  if (!date) return std::nullopt;
  const std::optional<int64_t> time = apply_time_overrides(*clock, args, 10, row);
  if (!time) return std::nullopt;
  return LocalDateTimeValue{*date, *time};
}

std::optional<DateTimeValue> project_datetime_row(const KernelArgs& args, int64_t row) {
  // Unlike in project_localdatetime_row, the offset and zone of the time source are kept, as they
  // take part in the result.
  std::optional<ClockReading> clock = zoned_time_source(*args[1], row);
  if (!clock) return std::nullopt;
  const std::optional<int64_t> day = date_source(*args[0], row);
  if (!day) return std::nullopt;
  const std::optional<int64_t> date = apply_date_overrides(*day, args, 2, row);
  if (!date) return std::nullopt;
  const std::optional<int64_t> time = apply_time_overrides(clock->time, args, 10, row);
  if (!time) return std::nullopt;
  std::optional<std::string> zone;
  if (const std::optional<std::string_view> text = text_at(*args[16], row)) zone = *text;
  // Whether the source had an offset is passed next to its value, since value_or(0) alone would
  // make a missing offset look like UTC. The source's zone and the requested one also go in
  // separately, so the choice between them is made in datetime_with_timezone.
  return datetime_with_timezone(*date, *time, clock->offset.has_value(),
                                clock->offset.value_or(0), clock->zone, zone);
}

RelResult<std::shared_ptr<arrow::Array>> evaluate_date_project(
    const std::vector<arrow::Datum>& args, int64_t num_rows) {
  const auto value = ArgConversion::temporal_or_text(
      {Shape::kDate, Shape::kLocalDateTime, Shape::kTime, Shape::kDateTime});
  // Nine arguments: the source and eight date overrides, with no zone.
  return run_row_kernel<int64_t>("cypher_date_project", args, num_rows,
                                 project_conversions({value}, 8, false), project_date_row,
                                 date_column);
}

RelResult<std::shared_ptr<arrow::Array>> evaluate_time_project(
    const std::vector<arrow::Datum>& args, int64_t num_rows) {
  const auto value = ArgConversion::temporal_or_text(
      {Shape::kLocalTime, Shape::kLocalDateTime, Shape::kTime, Shape::kDateTime});
  // Eight arguments, the last one the zone text. Date is not among the accepted shapes, as it
  // holds no clock to project.
  return run_row_kernel<TimeValue>("cypher_time_project", args, num_rows,
                                   project_conversions({value}, 6, true), project_time_row,
                                   time_column);
}

RelResult<std::shared_ptr<arrow::Array>> evaluate_localtime_project(
    const std::vector<arrow::Datum>& args, int64_t num_rows) {
  const auto value = ArgConversion::temporal_or_text(
      {Shape::kLocalTime, Shape::kLocalDateTime, Shape::kTime, Shape::kDateTime});
  // The same sources as for a time, but no zone argument, so there are seven in all.
  return run_row_kernel<int64_t>("cypher_localtime_project", args, num_rows,
                                 project_conversions({value}, 6, false), project_localtime_row,
                                 local_time_column);
}

RelResult<std::shared_ptr<arrow::Array>> evaluate_localdatetime_project(
    const std::vector<arrow::Datum>& args, int64_t num_rows) {
  // One list serves both sources, so a LocalTime passes as date source at this stage; date_source
  // then yields no date for its filled rows.
  const auto source = ArgConversion::temporal_or_text(
      {Shape::kLocalTime, Shape::kDate, Shape::kLocalDateTime, Shape::kTime, Shape::kDateTime});
  // The 14 overrides are the eight for the date followed by the six for the time.
  return run_row_kernel<LocalDateTimeValue>("cypher_localdatetime_project", args, num_rows,
                                            project_conversions({source, source}, 14, false),
                                            project_localdatetime_row, local_datetime_column);
}

RelResult<std::shared_ptr<arrow::Array>> evaluate_datetime_project(
    const std::vector<arrow::Datum>& args, int64_t num_rows) {
  const auto source = ArgConversion::temporal_or_text(
      {Shape::kLocalTime, Shape::kDate, Shape::kLocalDateTime, Shape::kTime, Shape::kDateTime});
  // The zone text follows 2 sources and 14 overrides, which puts it at index 16, as
  // project_datetime_row expects.
  return run_row_kernel<DateTimeValue>("cypher_datetime_project", args, num_rows,
                                       project_conversions({source, source}, 14, true),
                                       project_datetime_row, datetime_column);
}

}  // namespace kw::rel
