#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "rel/temporal/temporal_model.h"

// Canonical text forms of temporal values. All total except the UTC instant.
namespace kw::rel {

// YYYY-MM-DD; years outside 0 … 9999 are written -YYYY… or +YYYYY….
std::string format_epoch_day(int64_t epoch_day);
// HH:MM, HH:MM:SS or HH:MM:SS.fraction by the precision; a leap second (nanosecond of
// 10⁹ or more) is written as second 60.
std::string format_time_of_day(const TimeOfDayParts& parts);
// "Z" for 0, else ±HH:MM, with :SS only when `with_seconds` is set and the seconds are not 0.
std::string format_offset(int32_t offset, bool with_seconds);
// Stored values: the precision comes from the value, seconds of the offset when it is not a
// whole number of minutes.
std::string format_time_with_offset(int64_t nanos, int32_t offset);
std::string format_local_datetime(int64_t epoch_day, int64_t nanos);
std::string format_datetime(int64_t epoch_day, int64_t nanos, int32_t offset,
                            const std::optional<std::string>& zone);
std::optional<std::string> format_utc_instant(int64_t epoch_seconds, uint64_t nanos);
// ISO 8601; weeks are never emitted and the zero duration is "PT0S".
std::string format_duration(const Duration& duration);

}  // namespace kw::rel
