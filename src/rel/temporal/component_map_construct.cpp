/*
 * Folds constant component maps into temporal values or their canonical texts. Date keys become
 * overrides applied to a base day, time keys become checked parts, and a timezone is resolved last
 * because a named zone needs both the day and the time. Absence travels upward: when a step
 * returns none, the functions built on it return none too. The value functions reduce the time to
 * nanoseconds, while the text function formats the unreduced parts, which still carry their
 * precision.
 */
#include "rel/temporal/component_map_construct.h"

#include "rel/temporal/duration_amounts.h"

#include <array>
#include <limits>

#include "rel/temporal/calendar.h"
#include "rel/temporal/temporal_construct.h"
#include "rel/temporal/temporal_format.h"
#include "rel/temporal/temporal_parse.h"
#include "rel/temporal/time_zone.h"

namespace kw::rel {

namespace {

constexpr int64_t kU32MaxAsInt64 = std::numeric_limits<uint32_t>::max();

// The pointer refers into the map, so it is valid only while the map lives and the entry stays in
// it.
const ComponentValue* find(const ComponentMap& map, std::string_view key) {
  const auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &it->second;
}

bool has(const ComponentMap& map, std::string_view key) { return find(map, key) != nullptr; }

// An absent key and a value of another type both give none; a caller that must tell them apart
// uses find or has.
std::optional<int64_t> integer(const ComponentMap& map, std::string_view key) {
  const ComponentValue* v = find(map, key);
  if (v == nullptr) return std::nullopt;
  if (const auto* i = std::get_if<int64_t>(v)) return *i;
  return std::nullopt;
}

// The range is tested on the signed value before the cast, which would otherwise wrap: -1 would
// become 4,294,967,295.
std::optional<uint32_t> as_u32(int64_t v) {
  if (v < 0 || v > kU32MaxAsInt64) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// The date components as overrides of a base date, exactly as the run-time projection applies
// them. A component that is not an integer is not folded: run time decides it.
std::optional<DateOverrides> date_overrides_of(const ComponentMap& map) {
  DateOverrides o;
  // Both lambdas below clear this flag instead of returning early, because their own none only
  // means that the key is absent. It is tested once, after every key has been read.
  bool foldable = true;
  const auto read = [&](std::string_view key) -> std::optional<int64_t> {
    const ComponentValue* v = find(map, key);
    if (v == nullptr) return std::nullopt;
    const auto* i = std::get_if<int64_t>(v);
    if (i == nullptr) foldable = false;
    return i ? std::optional<int64_t>(*i) : std::nullopt;
  };
  const auto unsigned_of = [&](std::string_view key) -> std::optional<uint64_t> {
    const std::optional<int64_t> v = read(key);
    if (!v) return std::nullopt;
    // The cast below still runs for a negative value, but the wrapped number never leaves the
    // function, since the cleared flag discards all overrides.
    if (*v < 0) foldable = false;
    return static_cast<uint64_t>(*v);
  };
  o.year = read("year");
  o.month = unsigned_of("month");
  o.day = unsigned_of("day");
  o.week = unsigned_of("week");
  o.day_of_week = unsigned_of("dayOfWeek");
  o.ordinal_day = unsigned_of("ordinalDay");
  o.quarter = unsigned_of("quarter");
  // Read as signed, like the year, so a negative number is passed on in the overrides instead of
  // stopping the fold here.
  o.day_of_quarter = read("dayOfQuarter");
  if (!foldable) return std::nullopt;
  return o;
}

}  // namespace

// There are two ways to a day: overrides on a given date, or overrides on 1 January of a given
// year. Without a date the year is mandatory, so an empty map gives none.
std::optional<int64_t> date_from_component_map(const ComponentMap& map) {
  std::optional<DateOverrides> o = date_overrides_of(map);
  if (!o) return std::nullopt;
  if (const ComponentValue* date = find(map, "date")) {
    const auto* d = std::get_if<ComponentDate>(date);
    // Only a value already classified as a date can be the base; a text under this key is not
    // parsed here.
    if (d == nullptr) return std::nullopt;
    return date_with_overrides(d->epoch_day, *o);
  }
  // Built from components alone: January 1st of the year, Monday of a given week.
  if (!o->year) return std::nullopt;
  const std::optional<int64_t> base = epoch_day_from_ymd(*o->year, 1, 1);
  if (!base) return std::nullopt;
  // The default weekday applies only on this path. With a base date, a week given alone leaves the
  // weekday unset in the overrides.
  if (o->week && !o->day_of_week) o->day_of_week = 1;
  return date_with_overrides(*base, *o);
}

std::optional<TimeOfDayParts> time_parts_from_component_map(const ComponentMap& map) {
  TimeOfDayParts parts;
  if (map.empty()) return parts;
  // A time component given as a text is not folded: run time reads the integer it may spell.
  for (const std::string_view key :
       {"hour", "minute", "second", "millisecond", "microsecond", "nanosecond"}) {
    const ComponentValue* v = find(map, key);
    if (v != nullptr && std::holds_alternative<std::string>(*v)) return std::nullopt;
  }
  // An absent key gives 0, so none from this lambda means an integer outside the unsigned 32-bit
  // range.
  const auto field = [&map](std::string_view key) -> std::optional<uint32_t> {
    const std::optional<int64_t> v = integer(map, key);
    return v ? as_u32(*v) : 0;
  };
  const std::optional<uint32_t> hour = field("hour");
  const std::optional<uint32_t> minute = field("minute");
  const std::optional<uint32_t> second = field("second");
  if (!hour || !minute || !second) return std::nullopt;
  // The three sub-second keys add up to one nanosecond count: 1 millisecond, 2 microseconds and 3
  // nanoseconds give 1,002,003. The products are taken in 128 bits because a large 64-bit
  // millisecond count times 1,000,000 would overflow.
  const __int128 nanosecond = static_cast<__int128>(integer(map, "millisecond").value_or(0)) *
                                  1'000'000 +
                              static_cast<__int128>(integer(map, "microsecond").value_or(0)) *
                                  1'000 +
                              integer(map, "nanosecond").value_or(0);
  // Only the sum is checked, so a negative component passes if the others outweigh it: 1
  // millisecond and -1 microsecond give 999,000. The upper bound must hold before the narrowing
  // cast below.
  if (nanosecond < 0 || nanosecond > kU32MaxAsInt64) return std::nullopt;
  parts.hour = *hour;
  parts.minute = *minute;
  parts.second = *second;
  parts.nanosecond = static_cast<uint32_t>(nanosecond);
  // Precision follows which keys are present, not their values: a second of 0 still gives kSecond.
  parts.precision = (has(map, "millisecond") || has(map, "microsecond") || has(map, "nanosecond"))
                        ? TimePrecision::kFraction
                    : has(map, "second") ? TimePrecision::kSecond
                                         : TimePrecision::kMinute;
  // A nanosecond count of a full second or more is accepted only on second 59, up to
  // 1,999,999,999. So 1,500,000,000 passes with second 59 and is refused with second 58.
  const bool leap = parts.second == 59 && parts.nanosecond <= 1'999'999'999;
  if (parts.hour > 23 || parts.minute > 59 || parts.second > 59 ||
      (parts.nanosecond > 999'999'999 && !leap)) {
    return std::nullopt;
  }
  return parts;
}

std::optional<ZoneResolution> zone_from_component_map(const ComponentMap& map, bool has_date,
                                                      int64_t epoch_day,
                                                      const TimeOfDayParts& time) {
  const ComponentValue* value = find(map, "timezone");
  const auto* text = value == nullptr ? nullptr : std::get_if<std::string>(value);
  // A missing timezone, or one that is not a text, yields the default resolution: offset 0 and no
  // zone name.
  if (text == nullptr) return ZoneResolution{};
  // The emptiness test guards the calls to front(). A text that is neither Z nor signed is treated
  // as a zone name.
  if (*text == "Z" || (!text->empty() && (text->front() == '+' || text->front() == '-'))) {
    const std::optional<ParsedOffset> offset = parse_offset_text(*text);
    if (!offset) return std::nullopt;
    return ZoneResolution{offset->seconds, offset->has_seconds, std::nullopt};
  }
  if (!has_date) return std::nullopt;
  // A zone's offset depends on the local date and time, hence the full set of parts. The name is
  // kept in the result beside the offset found for it.
  const std::optional<int32_t> offset = zone_offset_at_local(
      epoch_day, time.hour, time.minute, time.second, time.nanosecond, *text);
  if (!offset) return std::nullopt;
  return ZoneResolution{*offset, true, *text};
}

std::optional<int64_t> local_time_from_component_map(const ComponentMap& map) {
  const std::optional<TimeOfDayParts> parts = time_parts_from_component_map(map);
  if (!parts) return std::nullopt;
  return nanos_of_parts(*parts);
}

std::optional<TimeValue> time_from_component_map(const ComponentMap& map) {
  if (!has(map, "hour")) return std::nullopt;
  const std::optional<TimeOfDayParts> parts = time_parts_from_component_map(map);
  if (!parts) return std::nullopt;
  // The 0 is only a filler for the day: with has_date false, a zone name returns none before the
  // day is used. A time therefore folds with an offset text or with no timezone text at all.
  const std::optional<ZoneResolution> zone = zone_from_component_map(map, false, 0, *parts);
  if (!zone) return std::nullopt;
  return TimeValue{nanos_of_parts(*parts), zone->offset};
}

std::optional<LocalDateTimeValue> local_datetime_from_component_map(const ComponentMap& map) {
  const std::optional<int64_t> day = date_from_component_map(map);
  const std::optional<TimeOfDayParts> parts = time_parts_from_component_map(map);
  if (!day || !parts) return std::nullopt;
  return LocalDateTimeValue{*day, nanos_of_parts(*parts)};
}

namespace {

// Keeps the parts and the zone resolution whole, because the text form needs the precision and
// with_seconds, which DateTimeValue is not given.
struct DateTimeFold {
  int64_t epoch_day = 0;
  TimeOfDayParts time;
  ZoneResolution zone;
};

// Day and time must both be known before the zone is resolved, since the lookup takes them as
// input.
std::optional<DateTimeFold> fold_datetime(const ComponentMap& map) {
  const std::optional<int64_t> day = date_from_component_map(map);
  const std::optional<TimeOfDayParts> parts = time_parts_from_component_map(map);
  if (!day || !parts) return std::nullopt;
  std::optional<ZoneResolution> zone = zone_from_component_map(map, true, *day, *parts);
  if (!zone) return std::nullopt;
  return DateTimeFold{*day, *parts, std::move(*zone)};
}

}  // namespace

std::optional<DateTimeValue> datetime_from_component_map(const ComponentMap& map) {
  std::optional<DateTimeFold> fold = fold_datetime(map);
  if (!fold) return std::nullopt;
  return DateTimeValue{fold->epoch_day, nanos_of_parts(fold->time), fold->zone.offset,
                       std::move(fold->zone.zone)};
}

std::optional<Duration> duration_from_component_map(const ComponentMap& map) {
  std::array<std::optional<DurationAmount>, 10> amounts;
  bool any = false;
  for (size_t i = 0; i < kDurationUnitKeys.size(); ++i) {
    const ComponentValue* v = find(map, kDurationUnitKeys[i]);
    if (v == nullptr) continue;
    // A key of the table counts even when its value, not being a number, is ignored.
    any = true;
    if (const auto* n = std::get_if<int64_t>(v)) {
      amounts[i] = *n;
    } else if (const auto* f = std::get_if<double>(v)) {
      amounts[i] = *f;
    }
  }
  // Without this test a map with no duration key would fold to a zero duration.
  if (!any) return std::nullopt;
  // A duration that does not fit is left to the run-time constructor, which refuses it.
  relational::RelResult<Duration> duration = duration_from_amounts(amounts);
  if (!duration) return std::nullopt;
  return *duration;
}

std::optional<std::string> constructor_map_text(std::string_view function,
                                                const ComponentMap& map) {
  if (function == "date") {
    const std::optional<int64_t> day = date_from_component_map(map);
    if (!day) return std::nullopt;
    return format_epoch_day(*day);
  }
  if (function == "time" || function == "localtime") {
    // Both time and localtime need an hour to be folded to text.
    if (!has(map, "hour")) return std::nullopt;
    const std::optional<TimeOfDayParts> parts = time_parts_from_component_map(map);
    if (!parts) return std::nullopt;
    // Returns before the timezone is looked at, so that key has no effect on a localtime.
    if (function == "localtime") return format_time_of_day(*parts);
    const std::optional<ZoneResolution> zone = zone_from_component_map(map, false, 0, *parts);
    if (!zone) return std::nullopt;
    return format_time_of_day(*parts) + format_offset(zone->offset, zone->with_seconds);
  }
  if (function == "datetime") {
    const std::optional<DateTimeFold> fold = fold_datetime(map);
    if (!fold) return std::nullopt;
    std::string out = format_epoch_day(fold->epoch_day) + "T" + format_time_of_day(fold->time) +
                      format_offset(fold->zone.offset, fold->zone.with_seconds);
    // The bracketed name is added only when the zone was given by name; an offset text leaves it
    // unset.
    if (fold->zone.zone) out += "[" + *fold->zone.zone + "]";
    return out;
  }
  if (function == "localdatetime") {
    const std::optional<int64_t> day = date_from_component_map(map);
    const std::optional<TimeOfDayParts> parts = time_parts_from_component_map(map);
    if (!day || !parts) return std::nullopt;
    return format_epoch_day(*day) + "T" + format_time_of_day(*parts);
  }
  if (function == "duration") {
    const std::optional<Duration> duration = duration_from_component_map(map);
    if (!duration) return std::nullopt;
    return format_duration(*duration);
  }
  return std::nullopt;
}

}  // namespace kw::rel
