#include "rel/temporal/time_zone.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <date/tz.h>

#include "runtime/fork_safe_mutex.h"
#include "rel/temporal/calendar.h"
#include "rel/temporal/posix_tz_rule.h"
#include "rel/temporal/temporal_model.h"

namespace kw::rel {

namespace {

constexpr const char* kZoneInfoDir = "/usr/share/zoneinfo/";
// The database ends the period after a zone's last compiled transition far in the future
// (year 32767); from year 10000 on a period end means "no further transition listed".
constexpr int64_t kOpenEndedSeconds = 253'402'300'800;

// The database's list of zones is read once, under a guard a forked child would wait on for good
// had another parent thread been reading it at the fork; so it is read as the library loads.
// Each zone then reads its own file on first use, under a once-only flag that lets a child read
// it again over what the parent's reader had half made: those first reads are made under a
// fork-safe lock, one flag per zone telling which are done.
struct LoadedZones {
  LoadedZones() {
    try {
      const date::tzdb& db = date::get_tzdb();
      first = db.zones.data();
      count = db.zones.size();
    } catch (...) {
      // No database: every zone name is unknown, as locate_zone will answer.
    }
    loaded = std::make_unique<std::atomic<bool>[]>(count);
  }

  const date::time_zone* first = nullptr;
  size_t count = 0;
  std::unique_ptr<std::atomic<bool>[]> loaded;
  runtime::ForkSafeMutex lock;  // "zone first read lock"
};

// Made as the library loads and never destroyed: a statement may still run while the process
// exits.
LoadedZones& g_loaded_zones = *std::make_unique<LoadedZones>().release();

// The zone with its own file read, or null when that file cannot be read.
const date::time_zone* loaded(const date::time_zone* tz) {
  const auto at = static_cast<size_t>(tz - g_loaded_zones.first);
  if (tz < g_loaded_zones.first || at >= g_loaded_zones.count) return tz;
  std::atomic<bool>& done = g_loaded_zones.loaded[at];
  if (done.load(std::memory_order_acquire)) return tz;
  const std::lock_guard guard(g_loaded_zones.lock);
  try {
    static_cast<void>(tz->get_info(date::sys_seconds{}));
  } catch (...) {
    return nullptr;
  }
  done.store(true, std::memory_order_release);
  return tz;
}

// The database reports unknown names and unreadable data by throwing; both mean "no zone".
const date::time_zone* find_zone(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return loaded(date::locate_zone(name));
  } catch (...) {
    return nullptr;
  }
}

// The rule after the last newline pair of the zone's compiled file, read once per zone. The
// path comes from the database's own name for the zone, never from the caller's text.
struct ClosingRules {
  runtime::ForkSafeMutex lock;  // "zone closing rules lock"
  std::map<std::string, std::optional<PosixTzRule>, std::less<>> by_zone;
};

// Made as the library loads and never destroyed: a statement may still run while the process
// exits.
ClosingRules& g_closing_rules = *std::make_unique<ClosingRules>().release();

std::optional<PosixTzRule> closing_rule(const date::time_zone& tz) {
  const std::string name(tz.name());
  {
    const std::lock_guard guard(g_closing_rules.lock);
    const auto it = g_closing_rules.by_zone.find(name);
    if (it != g_closing_rules.by_zone.end()) return it->second;
  }
  // Read without the lock, which is held for no file read; two first readers of a zone read
  // the same rule.
  std::optional<PosixTzRule> rule;
  std::ifstream in(kZoneInfoDir + name, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() >= 2 && bytes.back() == '\n') {
    const size_t open = bytes.rfind('\n', bytes.size() - 2);
    if (open != std::string::npos) {
      rule = parse_posix_tz_rule(std::string_view(bytes).substr(open + 1, bytes.size() - open - 2));
    }
  }
  const std::lock_guard guard(g_closing_rules.lock);
  g_closing_rules.by_zone.emplace(name, rule);
  return rule;
}

// The closing rule when `epoch_seconds` lies past the zone's compiled transitions (never
// before the first one, where the zone's local mean time holds).
std::optional<PosixTzRule> rule_beyond_data(const date::time_zone& tz, int64_t epoch_seconds) {
  const date::sys_info info = tz.get_info(date::sys_seconds{std::chrono::seconds{epoch_seconds}});
  const int64_t end = info.end.time_since_epoch().count();
  if (end < kOpenEndedSeconds && end > epoch_seconds) return std::nullopt;
  std::optional<PosixTzRule> rule = closing_rule(tz);
  if (!rule || !rule->has_dst) return std::nullopt;
  return rule;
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
    if (const std::optional<PosixTzRule> rule = rule_beyond_data(*tz, local - 2 * kSecondsPerDay)) {
      // A wall-clock time is valid at an offset when that offset is in force at the instant it
      // names; of two valid offsets the larger names the earlier instant.
      std::optional<int32_t> found;
      for (const int32_t offset : {rule->std_offset, rule->dst_offset}) {
        if (posix_rule_offset_at_utc(*rule, local - offset) == offset) {
          found = found ? std::max(*found, offset) : offset;
        }
      }
      return found;
    }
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
  const int64_t day = floor_div(epoch_seconds, kSecondsPerDay);
  if (day < min_calendar_epoch_day() - 1 || day > max_calendar_epoch_day() + 1) {
    return std::nullopt;
  }
  try {
    if (const std::optional<PosixTzRule> rule = rule_beyond_data(*tz, epoch_seconds)) {
      return posix_rule_offset_at_utc(*rule, epoch_seconds);
    }
    const date::sys_info info =
        tz->get_info(date::sys_seconds{std::chrono::seconds{epoch_seconds}});
    return static_cast<int32_t>(info.offset.count());
  } catch (...) {
    return std::nullopt;
  }
}

bool is_known_zone(std::string_view zone) { return find_zone(zone) != nullptr; }

}  // namespace kw::rel
