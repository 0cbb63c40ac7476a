#pragma once

#include <cstdint>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rel/temporal/component_map.h"
#include "rel/temporal/temporal_model.h"

// Temporal values and canonical texts folded from constant component maps. Every failure is an
// absent result, on which the lowering evaluates the call at run time instead.
namespace kw::rel {

struct ZoneResolution {
  int32_t offset = 0;
  // Whether the offset is written with its seconds (set for offsets looked up from a zone).
  bool with_seconds = false;
  std::optional<std::string> zone;
  bool operator==(const ZoneResolution&) const = default;
};

// Keys date, week, year, dayOfWeek, month, day, ordinalDay, quarter, dayOfQuarter.
std::optional<int64_t> date_from_component_map(const ComponentMap& map);
// Keys hour, minute, second, millisecond, microsecond, nanosecond.
std::optional<TimeOfDayParts> time_parts_from_component_map(const ComponentMap& map);
// The timezone key: an offset text, or a zone name resolved at the date and time (a zone name
// without a date gives none).
std::optional<ZoneResolution> zone_from_component_map(const ComponentMap& map, bool has_date,
                                                      int64_t epoch_day,
                                                      const TimeOfDayParts& time);

std::optional<int64_t> local_time_from_component_map(const ComponentMap& map);
// Requires hour.
std::optional<TimeValue> time_from_component_map(const ComponentMap& map);
std::optional<LocalDateTimeValue> local_datetime_from_component_map(const ComponentMap& map);
std::optional<DateTimeValue> datetime_from_component_map(const ComponentMap& map);
// The duration keys, in the fixed order their amounts are summed (so the sums do not depend on
// how a map lists them).
inline constexpr std::array<std::string_view, 10> kDurationUnitKeys = {
    "years", "months", "weeks", "days", "hours",
    "minutes", "seconds", "milliseconds", "microseconds", "nanoseconds"};

// years … nanoseconds, integers or floats; none when no such key is present or when the
// duration does not fit.
std::optional<Duration> duration_from_component_map(const ComponentMap& map);

// The canonical text of date, time, datetime, duration, localtime or localdatetime built from
// the map.
std::optional<std::string> constructor_map_text(std::string_view function,
                                                const ComponentMap& map);

}  // namespace kw::rel
