#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "rel/temporal/temporal_model.h"
#include "relational/error.h"

// Grammars of temporal texts. No parser raises an error: a text that does not parse gives an
// absent result. Letters ('T', 'W', 'Z', 'P', duration designators) are upper case only.
namespace kw::rel {

struct ParsedOffset {
  int32_t seconds = 0;
  bool has_seconds = false;
  bool operator==(const ParsedOffset&) const = default;
};

struct TimeWithOffset {
  int64_t nanos = 0;
  std::optional<int32_t> offset;
  bool operator==(const TimeWithOffset&) const = default;
};

struct TimeWithZone {
  int64_t nanos = 0;
  std::optional<int32_t> offset;
  std::optional<std::string> zone;
  bool operator==(const TimeWithZone&) const = default;
};

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim_white_space(std::string_view text);

std::optional<int64_t> parse_date_text(std::string_view text);
// A time without offset part: H:M, H:M:S, HH, HHMM, HHMMSS, each optionally with '.' and 1 to
// 9 fraction digits.
std::optional<TimeOfDayParts> parse_time_parts(std::string_view text);
// The first '+', '-' or 'Z' after the first character starts the offset part.
std::pair<std::string_view, std::optional<std::string_view>> split_time_offset(
    std::string_view text);
std::optional<ParsedOffset> parse_offset_text(std::string_view text);

// Any zone, date prefix and offset are dropped.
std::optional<int64_t> parse_time_of_day(std::string_view text);
// Absent when the text carries an offset part.
std::optional<int64_t> parse_local_time_text(std::string_view text);
// The offset is 0 when the text has no offset part.
std::optional<TimeValue> parse_offset_time_text(std::string_view text);
// A zone suffix and a date prefix are dropped.
std::optional<TimeWithOffset> parse_time_value_text(std::string_view text);
// A date prefix is dropped.
std::optional<TimeWithZone> parse_time_with_zone(std::string_view text);
// A date alone gives time 0.
std::optional<LocalDateTimeValue> parse_local_datetime_text(std::string_view text);
// The parts of a date-time text as written: the offset as parsed (its absence means the zone
// must supply it), the time with its precision. Absent when neither offset nor zone is given.
struct DateTimeTextParts {
  int64_t epoch_day = 0;
  TimeOfDayParts time;
  std::optional<ParsedOffset> offset;
  std::optional<std::string> zone;
};
std::optional<DateTimeTextParts> parse_datetime_text_parts(std::string_view text);

// Requires an offset, a bracketed zone name, or both; a zone without offset is resolved at the
// local date and time.
std::optional<DateTimeValue> parse_datetime_text(std::string_view text);

// A duration text: none for a text that is no duration; fails with the duration overflow error
// when a part of the duration does not fit 64 bits.
using DurationText = relational::RelResult<std::optional<Duration>>;
DurationText parse_duration_text(std::string_view text);
// As `parse_duration_text`, with none also for a duration that does not fit.
std::optional<Duration> parse_duration_string(std::string_view text);


}  // namespace kw::rel
