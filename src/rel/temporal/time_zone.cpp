#include "rel/temporal/time_zone.h"

#include <chrono>
#include <string>

#include <date/tz.h>

#include "rel/temporal/calendar.h"
#include "rel/temporal/temporal_model.h"

namespace kw::rel {

namespace {

// The database reports unknown names and unreadable data by throwing; both mean "no zone".
const date::time_zone* find_zone(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

std::optional<int32_t> zone_offset_at_local(int64_t epoch_day, uint32_t hour, uint32_t minute,
                                            uint32_t second, uint32_t nanosecond,
                                            std::string_view zone) {
  const date::time_zone* tz = find_zone(zone);
  if (tz == nullptr || !in_calendar_range(epoch_day)) return std::nullopt;
  const bool leap = second == 59 && nanosecond < 2 * kNanosPerSecond;
  if (hour > 23 || minute > 59 || second > 59 || (nanosecond >= kNanosPerSecond && !leap)) {
    return std::nullopt;
  }
  const int64_t local = epoch_day * kSecondsPerDay + hour * 3'600 + minute * 60 + second;
  try {
    const date::local_info info = tz->get_info(date::local_seconds{std::chrono::seconds{local}});
    if (info.result == date::local_info::nonexistent) return std::nullopt;
    return static_cast<int32_t>(info.first.offset.count());
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<int32_t> zone_offset_at_utc(int64_t epoch_seconds, std::string_view zone) {
  const date::time_zone* tz = find_zone(zone);
  if (tz == nullptr) return std::nullopt;
  if (floor_div(epoch_seconds, kSecondsPerDay) < min_calendar_epoch_day() - 1 ||
      floor_div(epoch_seconds, kSecondsPerDay) > max_calendar_epoch_day() + 1) {
    return std::nullopt;
  }
  try {
    const date::sys_info info = tz->get_info(date::sys_seconds{std::chrono::seconds{epoch_seconds}});
    return static_cast<int32_t>(info.offset.count());
  } catch (...) {
    return std::nullopt;
  }
}

bool is_known_zone(std::string_view zone) { return find_zone(zone) != nullptr; }

}  // namespace kw::rel
