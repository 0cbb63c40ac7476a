/*
 * Converts between a split time of day and nanoseconds since midnight; the two directions are
 * inverse only for times within one day.
 */
#include "rel/temporal/temporal_model.h"

#include "rel/temporal/calendar.h"

namespace kw::rel {

int64_t nanos_of_parts(const TimeOfDayParts& parts) {
  return static_cast<int64_t>(parts.hour) * kNanosPerHour +
         static_cast<int64_t>(parts.minute) * kNanosPerMinute +
         static_cast<int64_t>(parts.second) * kNanosPerSecond +
         static_cast<int64_t>(parts.nanosecond);
}

TimeOfDayParts parts_of_nanos(int64_t nanos) {
  // The floored remainder wraps both ways: -1 becomes 23:59:59.999999999, and a leap second at
  // 23:59:59 with 10⁹ nanoseconds becomes 00:00.
  const int64_t ns = floor_mod(nanos, kNanosPerDay);
  const int64_t secs = ns / kNanosPerSecond;
  TimeOfDayParts parts;
  parts.hour = static_cast<uint32_t>(ns / kNanosPerHour);
  parts.minute = static_cast<uint32_t>((secs % 3'600) / 60);
  parts.second = static_cast<uint32_t>(secs % 60);
  parts.nanosecond = static_cast<uint32_t>(ns % kNanosPerSecond);
  parts.precision = parts.nanosecond != 0 ? TimePrecision::kFraction
                    : parts.second != 0   ? TimePrecision::kSecond
                                          : TimePrecision::kMinute;
  return parts;
}

}  // namespace kw::rel
