/*
 * Computes named components from plain day numbers, nanoseconds, offsets and durations, without
 * touching arrays. Each function compares the name with those it knows and returns none for the
 * rest. Sums that could pass 64 bits are formed in 128 bits and narrowed at the end, so overflow
 * gives none and not a wrapped number.
 */
#include "rel/temporal/temporal_components.h"

#include <limits>

#include "rel/temporal/calendar.h"
#include "rel/temporal/temporal_format.h"

namespace kw::rel {

namespace {

std::optional<int64_t> narrow(__int128 v) {
  if (v < std::numeric_limits<int64_t>::min() || v > std::numeric_limits<int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int64_t>(v);
}

}  // namespace

std::optional<int64_t> date_component(int64_t epoch_day, std::string_view name) {
  if (!is_date_field_name(name)) return std::nullopt;
  const YearMonthDay ymd = ymd_of_epoch_day(epoch_day);
  if (name == "year") return ymd.year;
  if (name == "month") return ymd.month;
  if (name == "day") return ymd.day;
  if (name == "week") return iso_week_of_epoch_day(epoch_day).week;
  if (name == "weekYear") return iso_week_of_epoch_day(epoch_day).week_year;
  if (name == "weekDay") return iso_day_of_week(epoch_day);
  if (name == "ordinalDay") return ordinal_day_of(epoch_day);
  if (name == "quarter") return quarter_of_month(ymd.month);
  // The guard at the top leaves only dayOfQuarter for this line. A name added to
  // is_date_field_name without a branch above would be answered with the day of the quarter.
  return day_of_quarter_of(epoch_day);
}

bool is_date_field_name(std::string_view name) {
  return name == "year" || name == "month" || name == "day" || name == "week" ||
         name == "weekYear" || name == "weekDay" || name == "ordinalDay" || name == "quarter" ||
         name == "dayOfQuarter";
}

std::optional<int64_t> time_component(int64_t nanos, std::string_view name) {
  const TimeOfDayParts parts = parts_of_nanos(nanos);
  if (name == "hour") return parts.hour;
  if (name == "minute") return parts.minute;
  if (name == "second") return parts.second;
  // The sub-second names each count the whole fraction, not a group of three digits: .123456789
  // gives 123, 123456 and 123456789.
  if (name == "millisecond") return parts.nanosecond / 1'000'000;
  if (name == "microsecond") return parts.nanosecond / 1'000;
  if (name == "nanosecond") return parts.nanosecond;
  return std::nullopt;
}

std::optional<int64_t> epoch_component(int64_t epoch_day, int64_t nanos, int32_t offset,
                                       std::string_view name) {
  // Subtracting the offset turns local time into UTC: day 1 at 01:00 with offset 3600 gives 86400
  // + 3600 - 3600 = 86400.
  const __int128 s = static_cast<__int128>(epoch_day) * kSecondsPerDay +
                     floor_div(nanos, kNanosPerSecond) - offset;
  if (name == "epochSeconds") return narrow(s);
  if (name == "epochMillis") {
    // Floor division and its matching remainder keep instants before 1970 right: day -1 at
    // 23:59:59.5 and offset 0 has s = -1, and -1000 + 500 gives -500.
    return narrow(s * 1'000 + floor_mod(nanos, kNanosPerSecond) / 1'000'000);
  }
  return std::nullopt;
}

std::optional<std::string> zone_component(int32_t offset, const std::optional<std::string>& zone,
                                          std::string_view name) {
  // True only for an offset that is not a whole minute: 3600 gives false, 3630 and -3630 give
  // true.
  const bool with_seconds = offset % 60 != 0;
  if (name == "timezone") return zone ? *zone : format_offset(offset, with_seconds);
  if (name == "offset") return format_offset(offset, with_seconds);
  return std::nullopt;
}

// Months, days and seconds are never carried into one another, so 40 days have 0 months. Division
// truncates toward zero, so -14 months are -1 years and -2 monthsOfYear.
std::optional<int64_t> duration_component(const Duration& d, std::string_view name) {
  const __int128 total_nanos = static_cast<__int128>(d.seconds) * kNanosPerSecond + d.nanos;
  if (name == "years") return d.months / 12;
  if (name == "quarters") return d.months / 3;
  if (name == "months") return d.months;
  if (name == "weeks") return d.days / 7;
  if (name == "days") return d.days;
  if (name == "hours") return d.seconds / 3'600;
  if (name == "minutes") return d.seconds / 60;
  if (name == "seconds") return d.seconds;
  if (name == "milliseconds") return narrow(total_nanos / 1'000'000);
  if (name == "microseconds") return narrow(total_nanos / 1'000);
  if (name == "nanoseconds") return narrow(total_nanos);
  // Whole quarters less those of the whole years: 20 months give 6 - 1 * 4 = 2. minutesOfHour
  // works alike: 3725 seconds give 62 - 60 = 2.
  if (name == "quartersOfYear") return d.months / 3 - (d.months / 12) * 4;
  if (name == "monthsOfQuarter") return d.months % 3;
  if (name == "monthsOfYear") return d.months % 12;
  if (name == "daysOfWeek") return d.days % 7;
  if (name == "minutesOfHour") return d.seconds / 60 - (d.seconds / 3'600) * 60;
  if (name == "secondsOfMinute") return d.seconds % 60;
  if (name == "millisecondsOfSecond") return d.nanos / 1'000'000;
  if (name == "microsecondsOfSecond") return d.nanos / 1'000;
  if (name == "nanosecondsOfSecond") return d.nanos;
  return std::nullopt;
}

}  // namespace kw::rel
