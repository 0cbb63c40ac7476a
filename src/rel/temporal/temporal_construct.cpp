/*
 * Builds dates, times and zoned values from a base value plus overrides, a target zone or a
 * truncation unit. Overrides replace single fields while the rest come from the base, and the
 * combined fields are then validated. Zone changes work on a local day and nanoseconds, which are
 * shifted in 128 bits and split again into day and time. Input that gives no valid result ends as
 * an empty optional, never as an error.
 */
#include "rel/temporal/temporal_construct.h"

#include <limits>

#include "rel/temporal/calendar.h"
#include "rel/temporal/temporal_parse.h"
#include "rel/temporal/time_zone.h"

namespace kw::rel {

namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// An override that must fit 32 bits: `fallback` when absent, none when too wide.
std::optional<uint32_t> narrow_or(const std::optional<uint64_t>& value, uint32_t fallback) {
  if (!value) return fallback;
  if (*value > kU32Max) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

// Once this has passed, narrow_or cannot return none for the same fields, which is what allows
// callers to dereference its result directly.
bool all_narrow(std::initializer_list<const std::optional<uint64_t>*> values) {
  for (const auto* v : values) {
    if (v->has_value() && **v > kU32Max) return false;
  }
  return true;
}

std::optional<int32_t> offset_at_local(int64_t epoch_day, int64_t nanos, std::string_view zone) {
  const TimeOfDayParts p = parts_of_nanos(nanos);
  return zone_offset_at_local(epoch_day, p.hour, p.minute, p.second, p.nanosecond, zone);
}

// Local date and time moved by `seconds`, the time reduced into one day.
std::optional<LocalDateTimeValue> shift(int64_t epoch_day, int64_t nanos, int64_t seconds) {
  const __int128 total = static_cast<__int128>(epoch_day) * kNanosPerDay + nanos +
                         static_cast<__int128>(seconds) * kNanosPerSecond;
  __int128 day = total / kNanosPerDay;
  __int128 rest = total % kNanosPerDay;
  // C++ division truncates toward zero, so a negative rest has to borrow a day. Day 0 at 00:00
  // moved by -3600 seconds gives day 0 and rest -1 h, which becomes day -1 at 23:00.
  if (rest < 0) {
    rest += kNanosPerDay;
    day -= 1;
  }
  // Tested while still in 128 bits, so the casts below cannot lose anything.
  if (day < min_calendar_epoch_day() || day > max_calendar_epoch_day()) return std::nullopt;
  return LocalDateTimeValue{static_cast<int64_t>(day), static_cast<int64_t>(rest)};
}

}  // namespace

// The override groups have a fixed precedence: week fields first, then the ordinal day, then
// quarter fields, and month and day last. Fields of a lower group are ignored once a higher one is
// present, apart from the width check.
std::optional<int64_t> date_with_overrides(int64_t base, const DateOverrides& o) {
  if (!o.year && !o.month && !o.day && !o.week && !o.day_of_week && !o.ordinal_day &&
      !o.quarter && !o.day_of_quarter) {
    return base;
  }
  // Quarter and day of quarter are not listed because their branch checks their ranges itself.
  if (!all_narrow({&o.month, &o.day, &o.week, &o.day_of_week, &o.ordinal_day})) {
    return std::nullopt;
  }
  const YearMonthDay ymd = ymd_of_epoch_day(base);
  if (o.week || o.day_of_week) {
    // The missing year comes from the ISO week year, not the calendar year. 2021-01-01 lies in
    // week 53 of 2020, so setting only the day of week to 1 gives 2020-12-28.
    const IsoWeek iso = iso_week_of_epoch_day(base);
    return epoch_day_from_iso_week(o.year.value_or(iso.week_year),
                                   *narrow_or(o.week, iso.week),
                                   *narrow_or(o.day_of_week, iso_day_of_week(base)));
  }
  const int64_t year = o.year.value_or(ymd.year);
  if (o.ordinal_day) return epoch_day_from_ordinal(year, static_cast<uint32_t>(*o.ordinal_day));
  if (o.quarter || o.day_of_quarter) {
    // A missing field keeps the base's position: 2023-05-17 is day 47 of its quarter, so setting
    // the quarter to 1 gives 2023-02-16. A day of quarter too large for int64 turns negative and
    // is refused by the check below.
    const uint64_t quarter = o.quarter.value_or(quarter_of_month(ymd.month));
    const int64_t day_of_quarter = o.day_of_quarter.value_or(day_of_quarter_of(base));
    if (quarter < 1 || quarter > 4 || day_of_quarter < 1) return std::nullopt;
    const auto first_month = static_cast<uint32_t>(quarter * 3 - 2);
    const std::optional<int64_t> first = epoch_day_from_ymd(year, first_month, 1);
    if (!first) return std::nullopt;
    // Past the quarter's length (92 days at most) the date cannot stay in the quarter.
    if (day_of_quarter > 92) return std::nullopt;
    const __int128 wide = static_cast<__int128>(*first) + day_of_quarter - 1;
    if (wide > std::numeric_limits<int64_t>::max()) return std::nullopt;
    const auto result = static_cast<int64_t>(wide);
    const YearMonthDay got = ymd_of_epoch_day(result);
    // Quarters differ in length, so the result is checked by reading it back. Day 91 of the first
    // quarter of 2023 would be April 1 and gives none.
    if (got.year != year || quarter_of_month(got.month) != quarter) return std::nullopt;
    return result;
  }
  return epoch_day_from_ymd(year, *narrow_or(o.month, ymd.month), *narrow_or(o.day, ymd.day));
}

std::optional<int64_t> time_of_day_with_overrides(int64_t base_nanos, const TimeOverrides& o) {
  if (!o.hour && !o.minute && !o.second && !o.millisecond && !o.microsecond && !o.nanosecond) {
    // Even without overrides the base is reduced into one day, so a negative base comes out as a
    // time counted back from midnight.
    return floor_mod(base_nanos, kNanosPerDay);
  }
  if (!all_narrow({&o.hour, &o.minute, &o.second})) return std::nullopt;
  const TimeOfDayParts base = parts_of_nanos(base_nanos);
  const uint32_t hour = *narrow_or(o.hour, base.hour);
  const uint32_t minute = *narrow_or(o.minute, base.minute);
  const uint32_t second = *narrow_or(o.second, base.second);
  __int128 nanosecond = base.nanosecond;
  if (o.millisecond || o.microsecond || o.nanosecond) {
    // Here each sub-second field is its own group of three digits, unlike in time_component. With
    // base .123456789, setting the millisecond to 5 keeps 456 and 789 and gives 5456789. A larger
    // value is not refused by itself but carries into the sum.
    const __int128 ms = o.millisecond ? *o.millisecond : base.nanosecond / 1'000'000;
    const __int128 us = o.microsecond ? *o.microsecond : (base.nanosecond / 1'000) % 1'000;
    const __int128 ns = o.nanosecond ? *o.nanosecond : base.nanosecond % 1'000;
    nanosecond = ms * 1'000'000 + us * 1'000 + ns;
    if (nanosecond < 0 || nanosecond > static_cast<__int128>(kU32Max)) return std::nullopt;
  }
  // Second 59 may carry up to 1999999999 nanoseconds, which stands for a leap second. The returned
  // time then runs past the minute, and at 23:59:59 past the end of the day.
  const bool leap = second == 59 && nanosecond <= 1'999'999'999;
  if (hour > 23 || minute > 59 || second > 59 || (nanosecond > 999'999'999 && !leap)) {
    return std::nullopt;
  }
  return (static_cast<int64_t>(hour) * 3'600 + minute * 60 + second) * kNanosPerSecond +
         static_cast<int64_t>(nanosecond);
}

// With an offset, a target keeps the instant and moves the wall clock; without one, the wall clock
// stays and the target is merely attached to it.
std::optional<DateTimeValue> datetime_with_timezone(int64_t epoch_day, int64_t nanos,
                                                    bool has_offset, int32_t offset,
                                                    const std::optional<std::string>& zone,
                                                    const std::optional<std::string>& target) {
  if (!in_calendar_range(epoch_day)) return std::nullopt;
  int32_t o = offset;
  // The zone's own offset for this wall-clock time wins over the one given, which serves only when
  // the zone yields none.
  if (zone && has_offset) o = offset_at_local(epoch_day, nanos, *zone).value_or(o);
  // Without a target zone, a source that names its zone but no offset (text such as
  // "…T02:30[Europe/Berlin]") keeps that zone at its offset for that wall-clock time, as the
  // constant form does; a time in the zone's gap has none.
  if (zone && !has_offset && !target) {
    const std::optional<int32_t> in_zone = offset_at_local(epoch_day, nanos, *zone);
    if (!in_zone) return std::nullopt;
    o = *in_zone;
    has_offset = true;
  }

  // Only shifted and converted values are reduced; a kept wall-clock time stays as it is.
  if (!target) {
    if (zone && has_offset) return DateTimeValue{epoch_day, nanos, o, zone};
    return DateTimeValue{epoch_day, nanos, has_offset ? o : 0, std::nullopt};
  }

  // Offset texts are tried before zone names, so a target that parses as an offset is never looked
  // up as a zone.
  if (const std::optional<ParsedOffset> e = parse_offset_text(*target)) {
    if (!has_offset) return DateTimeValue{epoch_day, nanos, e->seconds, std::nullopt};
    // Moves the wall clock by the difference of the offsets: 12:00 at 3600 with a target of 10800
    // shifts by 7200 and gives 14:00.
    const std::optional<LocalDateTimeValue> local =
        shift(epoch_day, nanos, static_cast<int64_t>(e->seconds) - o);
    if (!local) return std::nullopt;
    return DateTimeValue{local->epoch_day, local->nanos, e->seconds, std::nullopt};
  }

  if (!is_known_zone(*target)) return std::nullopt;
  if (has_offset) {
    // A zone's offset depends on the instant, so the value goes to UTC first, the offset is looked
    // up there, and only then is the local time formed.
    const std::optional<LocalDateTimeValue> utc = shift(epoch_day, nanos, -static_cast<int64_t>(o));
    if (!utc) return std::nullopt;
    // The shifted time lies within one day and is not negative, so plain division rounds down
    // here.
    const int64_t utc_seconds = utc->epoch_day * kSecondsPerDay + utc->nanos / kNanosPerSecond;
    const std::optional<int32_t> target_offset = zone_offset_at_utc(utc_seconds, *target);
    if (!target_offset) return std::nullopt;
    const std::optional<LocalDateTimeValue> local =
        shift(utc->epoch_day, utc->nanos, *target_offset);
    if (!local) return std::nullopt;
    return DateTimeValue{local->epoch_day, local->nanos, *target_offset, *target};
  }
  // Without a source offset there is no instant to convert, so the zone is asked about the
  // wall-clock time itself.
  const std::optional<int32_t> target_offset = offset_at_local(epoch_day, nanos, *target);
  if (!target_offset) return std::nullopt;
  return DateTimeValue{epoch_day, nanos, *target_offset, *target};
}

std::optional<int64_t> truncate_epoch_day(int64_t epoch_day, std::string_view unit) {
  const YearMonthDay ymd = ymd_of_epoch_day(epoch_day);
  const auto first_of_year = [](int64_t year) { return epoch_day_from_ymd(year, 1, 1); };
  if (unit == "day") return epoch_day;
  if (unit == "week") {
    // The Monday may lie before the first representable day.
    const __int128 monday = static_cast<__int128>(epoch_day) - (iso_day_of_week(epoch_day) - 1);
    if (monday < std::numeric_limits<int64_t>::min()) return std::nullopt;
    return static_cast<int64_t>(monday);
  }
  if (unit == "month") return epoch_day_from_ymd(ymd.year, ymd.month, 1);
  if (unit == "quarter") {
    // Maps quarters 1 to 4 to months 1, 4, 7 and 10.
    return epoch_day_from_ymd(ymd.year, (quarter_of_month(ymd.month) - 1) * 3 + 1, 1);
  }
  if (unit == "year") return first_of_year(ymd.year);
  if (unit == "weekYear") {
    // The start is the Monday of ISO week 1, which may lie in the previous calendar year:
    // 2021-01-01 has week year 2020 and gives 2019-12-30.
    return epoch_day_from_iso_week(iso_week_of_epoch_day(epoch_day).week_year, 1, 1);
  }
  // Floor division keeps years below zero in the right span: year -5 gives decade -10, where
  // truncation would give 0. Centuries start at the round year, so 2000 belongs to 2000 and not to
  // 1901.
  if (unit == "decade") return first_of_year(floor_div(ymd.year, 10) * 10);
  if (unit == "century") return first_of_year(floor_div(ymd.year, 100) * 100);
  if (unit == "millennium") return first_of_year(floor_div(ymd.year, 1'000) * 1'000);
  return std::nullopt;
}

std::optional<int64_t> truncate_time_of_day(int64_t nanos, std::string_view unit) {
  // Integer division drops what lies below the step, so 13:45:30 cut to the hour gives 13:00. A
  // negative input would move toward zero, so times are expected to be counted from midnight.
  const auto down = [nanos](int64_t step) { return nanos / step * step; };
  if (unit == "hour") return down(kNanosPerHour);
  if (unit == "minute") return down(kNanosPerMinute);
  if (unit == "second") return down(kNanosPerSecond);
  if (unit == "millisecond") return down(1'000'000);
  if (unit == "microsecond") return down(1'000);
  // These are the units truncate_epoch_day accepts, so for each of them the date part is cut there
  // and the time becomes midnight. A unit added to one function has to be added to the other.
  if (unit == "day" || unit == "week" || unit == "month" || unit == "quarter" || unit == "year" ||
      unit == "weekYear" || unit == "decade" || unit == "century" || unit == "millennium") {
    return 0;
  }
  return std::nullopt;
}

}  // namespace kw::rel
