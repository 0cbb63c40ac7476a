#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Named IANA time zones, resolved through the system time-zone database.
namespace kw::rel {

// The total UTC offset in seconds in force in `zone` at a local date and time. Absent for an
// unknown name (exact, case-sensitive), a date outside the calendar range, invalid time parts
// (a nanosecond up to 1,999,999,999 is admitted with second 59) or a local time in a gap.
// A local time that occurs twice gets the offset of the earlier instant.
std::optional<int32_t> zone_offset_at_local(int64_t epoch_day, uint32_t hour, uint32_t minute,
                                            uint32_t second, uint32_t nanosecond,
                                            std::string_view zone);

// The offset in force in `zone` at a UTC instant given in whole seconds since the epoch;
// absent for an unknown name or an instant outside the calendar range.
std::optional<int32_t> zone_offset_at_utc(int64_t epoch_seconds, std::string_view zone);

// Whether the database knows the name, exactly as written.
bool is_known_zone(std::string_view zone);

}  // namespace kw::rel
