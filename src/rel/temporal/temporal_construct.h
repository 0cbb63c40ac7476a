#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rel/temporal/temporal_model.h"

// Temporal values built from a base with components replaced, zone changes and truncation.
// Every failure is an absent result.
namespace kw::rel {

// Components replacing those of a base date; in week mode `year` is the ISO week-year.
struct DateOverrides {
  std::optional<int64_t> year = std::nullopt;
  std::optional<uint64_t> month = std::nullopt;
  std::optional<uint64_t> day = std::nullopt;
  std::optional<uint64_t> week = std::nullopt;
  std::optional<uint64_t> day_of_week = std::nullopt;
  std::optional<uint64_t> ordinal_day = std::nullopt;
  std::optional<uint64_t> quarter = std::nullopt;
  std::optional<int64_t> day_of_quarter = std::nullopt;
};

struct TimeOverrides {
  std::optional<uint64_t> hour = std::nullopt;
  std::optional<uint64_t> minute = std::nullopt;
  std::optional<uint64_t> second = std::nullopt;
  std::optional<int64_t> millisecond = std::nullopt;
  std::optional<int64_t> microsecond = std::nullopt;
  std::optional<int64_t> nanosecond = std::nullopt;
};

// Week mode (week or day of week given), then ordinal, quarter and calendar mode.
std::optional<int64_t> date_with_overrides(int64_t base_epoch_day, const DateOverrides& o);

// The result is not reduced: a leap second (second 59 with a nanosecond of 10⁹ or more) can
// exceed one day.
std::optional<int64_t> time_of_day_with_overrides(int64_t base_nanos, const TimeOverrides& o);

// Moves a date-time to the zone `target` (an offset text or a zone name). With `has_offset`
// the instant is kept, else the wall-clock time.
std::optional<DateTimeValue> datetime_with_timezone(int64_t epoch_day, int64_t nanos,
                                                    bool has_offset, int32_t offset,
                                                    const std::optional<std::string>& zone,
                                                    const std::optional<std::string>& target);

// Units: day, week, month, quarter, year, weekYear, decade, century, millennium.
std::optional<int64_t> truncate_epoch_day(int64_t epoch_day, std::string_view unit);
// Units: hour, minute, second, millisecond, microsecond; the date units give midnight.
std::optional<int64_t> truncate_time_of_day(int64_t nanos, std::string_view unit);

}  // namespace kw::rel
