#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The POSIX TZ rule that closes a compiled zone file and governs every instant after the
// file's last listed transition (for example "CET-1CEST,M3.5.0,M10.5.0/3").
namespace kw::rel {

// A transition date: Jn (1 … 365, 29 February never counted), n (0 … 365) or Mm.w.d.
struct PosixRuleDate {
  enum class Kind : uint8_t { kJulianNoLeap, kZeroBasedDay, kMonthWeekDay };
  Kind kind = Kind::kMonthWeekDay;
  uint32_t day = 0;      // n of Jn and n, d (0 = Sunday) of Mm.w.d
  uint32_t month = 0;    // m of Mm.w.d
  uint32_t week = 0;     // w of Mm.w.d, 5 meaning the last
  int32_t time = 7'200;  // local seconds after midnight, may be negative or past one day
};

struct PosixTzRule {
  // Seconds east of UTC, the opposite of the TZ string's sign.
  int32_t std_offset = 0;
  bool has_dst = false;
  int32_t dst_offset = 0;
  PosixRuleDate start;
  PosixRuleDate end;
};

std::optional<PosixTzRule> parse_posix_tz_rule(std::string_view text);

// The offset in force at a UTC instant.
int32_t posix_rule_offset_at_utc(const PosixTzRule& rule, int64_t epoch_seconds);

}  // namespace kw::rel
