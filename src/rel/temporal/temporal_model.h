#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kw::rel {

inline constexpr int64_t kNanosPerSecond = 1'000'000'000;
inline constexpr int64_t kNanosPerMinute = 60 * kNanosPerSecond;
inline constexpr int64_t kNanosPerHour = 3'600 * kNanosPerSecond;
inline constexpr int64_t kNanosPerDay = 86'400 * kNanosPerSecond;
inline constexpr int64_t kSecondsPerDay = 86'400;

// Years that zone lookups and instant formatting accept.
inline constexpr int64_t kMinCalendarYear = -262'143;
inline constexpr int64_t kMaxCalendarYear = 262'142;

enum class TemporalKind : uint8_t {
  kDate,
  kLocalTime,
  kTime,
  kLocalDateTime,
  kDateTime,
  kDuration,
};

// Four independent units; months, days and seconds never carry into each other. The normal
// form keeps `nanos` in 0 … 999,999,999 with the sign carried by `seconds`.
struct Duration {
  int64_t months = 0;
  int64_t days = 0;
  int64_t seconds = 0;
  int64_t nanos = 0;
  bool operator==(const Duration&) const = default;
};

// A time of day with a UTC offset: local wall-clock nanoseconds since midnight.
struct TimeValue {
  int64_t nanos = 0;
  int32_t offset = 0;
  bool operator==(const TimeValue&) const = default;
};

struct LocalDateTimeValue {
  int64_t epoch_day = 0;
  int64_t nanos = 0;
  bool operator==(const LocalDateTimeValue&) const = default;
};

// Local (wall-clock) date and time, the offset in force at that instant and the zone name as
// the user wrote it; a value that carries only an offset has no zone name.
struct DateTimeValue {
  int64_t epoch_day = 0;
  int64_t nanos = 0;
  int32_t offset = 0;
  std::optional<std::string> zone;
  bool operator==(const DateTimeValue&) const = default;
};

// How much of a time of day was given; decides how it is written back.
enum class TimePrecision : uint8_t { kMinute, kSecond, kFraction };

struct TimeOfDayParts {
  uint32_t hour = 0;
  uint32_t minute = 0;
  uint32_t second = 0;
  uint32_t nanosecond = 0;
  TimePrecision precision = TimePrecision::kMinute;
  bool operator==(const TimeOfDayParts&) const = default;
};

// Any temporal value but a duration, in the one form the difference and zone operations take.
struct TemporalOperand {
  std::optional<int64_t> date;
  int64_t time = 0;
  std::optional<int32_t> offset;
  std::optional<std::string> zone;
  bool operator==(const TemporalOperand&) const = default;
};

// hour × 3,600 × 10⁹ + minute × 60 × 10⁹ + second × 10⁹ + nanosecond, not reduced.
int64_t nanos_of_parts(const TimeOfDayParts& parts);

// Splits a time of day after reducing it modulo one day; the precision is the one a stored
// value is written with (fraction when there is one, else seconds when not 0, else minutes).
TimeOfDayParts parts_of_nanos(int64_t nanos);

}  // namespace kw::rel
