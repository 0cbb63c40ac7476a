/*
 * Builds each text from small pieces: the year, two-digit fields, a fraction and an offset are
 * made separately and joined by the public formatters. Stored nanosecond values first go through
 * parts_of_nanos, which reduces them to one day and picks the precision. Callers that hold parsed
 * TimeOfDayParts pass them directly, so that their own precision and a leap second survive.
 */
#include "rel/temporal/temporal_format.h"

#include <cstdio>
#include <cstdlib>

#include "rel/temporal/calendar.h"

namespace kw::rel {

namespace {

// Writes the last two decimal digits, so a value of 100 or more would lose its leading digits;
// callers pass fields below 100.
void append_two(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>('0' + (v / 10) % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Nine digits with trailing zeros removed; empty when all are zero.
std::string fraction_digits(uint32_t nanos) {
  // The zero padding keeps the place value: 1,000,000 ns gives "001000000" and then "001", while
  // 500,000,000 ns gives "5". The argument must be below 10⁹ to fit nine digits.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%09u", nanos);
  std::string digits(buf);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits;
}

// The sign marks years outside the four-digit range: 33 gives "0033", -1 gives "-0001" and 10,000
// gives "+10000".
std::string year_text(int64_t year) {
  char buf[32];
  if (year >= 0 && year <= 9'999) {
    std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year));
  } else if (year < 0) {
    // Through unsigned so that the most negative year has an absolute value too.
    std::snprintf(buf, sizeof buf, "-%04llu", 0ULL - static_cast<unsigned long long>(year));
  } else {
    std::snprintf(buf, sizeof buf, "+%lld", static_cast<long long>(year));
  }
  return buf;
}

}  // namespace

std::string format_epoch_day(int64_t epoch_day) {
  const YearMonthDay ymd = ymd_of_epoch_day(epoch_day);
  std::string out = year_text(ymd.year);
  out.push_back('-');
  append_two(out, ymd.month);
  out.push_back('-');
  append_two(out, ymd.day);
  return out;
}

std::string format_time_of_day(const TimeOfDayParts& parts) {
  uint32_t second = parts.second;
  uint32_t nanosecond = parts.nanosecond;
  // A leap second is stored as second 59 with an overlong nanosecond, so 59 with 1,500,000,000
  // becomes second 60 with 500,000,000 and prints as "60.5".
  if (nanosecond >= kNanosPerSecond) {
    second += nanosecond / kNanosPerSecond;
    nanosecond %= kNanosPerSecond;
  }
  std::string out;
  append_two(out, parts.hour);
  out.push_back(':');
  append_two(out, parts.minute);
  if (parts.precision == TimePrecision::kMinute) return out;
  out.push_back(':');
  append_two(out, second);
  // A fraction precision with a zero nanosecond ends after the seconds, without a bare point.
  if (parts.precision == TimePrecision::kFraction) {
    const std::string digits = fraction_digits(nanosecond);
    if (!digits.empty()) out += "." + digits;
  }
  return out;
}

std::string format_offset(int32_t offset, bool with_seconds) {
  if (offset == 0) return "Z";
  // Widened before taking the absolute value, because the most negative int32_t has no positive
  // counterpart in 32 bits. Splitting the magnitude keeps the sign in front only: -5,400 gives
  // "-01:30".
  const int64_t magnitude = std::llabs(static_cast<int64_t>(offset));
  std::string out(1, offset < 0 ? '-' : '+');
  append_two(out, static_cast<uint32_t>(magnitude / 3'600));
  out.push_back(':');
  append_two(out, static_cast<uint32_t>((magnitude / 60) % 60));
  const auto seconds = static_cast<uint32_t>(magnitude % 60);
  if (with_seconds && seconds != 0) {
    out.push_back(':');
    append_two(out, seconds);
  }
  return out;
}

std::string format_time_with_offset(int64_t nanos, int32_t offset) {
  return format_time_of_day(parts_of_nanos(nanos)) + format_offset(offset, offset % 60 != 0);
}

std::string format_local_datetime(int64_t epoch_day, int64_t nanos) {
  return format_epoch_day(epoch_day) + "T" + format_time_of_day(parts_of_nanos(nanos));
}

// The date and time are already local, so the offset is appended and not applied.
std::string format_datetime(int64_t epoch_day, int64_t nanos, int32_t offset,
                            const std::optional<std::string>& zone) {
  std::string out =
      format_local_datetime(epoch_day, nanos) + format_offset(offset, offset % 60 != 0);
  if (zone) out += "[" + *zone + "]";
  return out;
}

std::optional<std::string> format_utc_instant(int64_t epoch_seconds, uint64_t nanos) {
  if (nanos >= 2ULL * kNanosPerSecond) return std::nullopt;
  // Floored division keeps the second of the day non-negative before 1970: -1 becomes day -1,
  // second 86,399.
  const int64_t day = floor_div(epoch_seconds, kSecondsPerDay);
  const int64_t second_of_day = floor_mod(epoch_seconds, kSecondsPerDay);
  // An overlong nanosecond is a leap second, which is accepted only in the last second of a
  // minute.
  if (nanos >= static_cast<uint64_t>(kNanosPerSecond) && second_of_day % 60 != 59) {
    return std::nullopt;
  }
  if (!in_calendar_range(day)) return std::nullopt;
  TimeOfDayParts parts;
  parts.hour = static_cast<uint32_t>(second_of_day / 3'600);
  parts.minute = static_cast<uint32_t>((second_of_day / 60) % 60);
  parts.second = static_cast<uint32_t>(second_of_day % 60);
  parts.nanosecond = static_cast<uint32_t>(nanos);
  // The precision is never kMinute here, so an instant on a full minute still shows ":00" seconds.
  parts.precision = nanos != 0 ? TimePrecision::kFraction : TimePrecision::kSecond;
  return format_epoch_day(day) + "T" + format_time_of_day(parts) + "Z";
}

std::string format_duration(const Duration& d) {
  std::string out = "P";
  // Division truncates toward zero, so years and months share one sign: -14 months gives "-1Y-2M".
  if (d.months / 12 != 0) out += std::to_string(d.months / 12) + "Y";
  if (d.months % 12 != 0) out += std::to_string(d.months % 12) + "M";
  if (d.days != 0) out += std::to_string(d.days) + "D";

  int64_t seconds = d.seconds;
  int64_t nanos = d.nanos;
  // The normal form stores -0.5 s as seconds -1 and nanos 500,000,000. Moving one second across
  // gives 0 and -500,000,000, so both parts have the same sign and can be printed as one decimal
  // number.
  if (nanos > 0 && seconds < 0) {
    seconds += 1;
    nanos -= kNanosPerSecond;
  }
  std::string time;
  const int64_t hours = seconds / 3'600;
  const int64_t minutes = (seconds % 3'600) / 60;
  const int64_t s = seconds % 60;
  if (hours != 0) time += std::to_string(hours) + "H";
  if (minutes != 0) time += std::to_string(minutes) + "M";
  if (s != 0 || nanos != 0) {
    if (nanos == 0) {
      time += std::to_string(s) + "S";
    } else {
      // The sign is written by hand because a whole part of 0 cannot carry it: -0.5 s must read
      // "-0.5S". The absolute value of the seconds follows, which avoids a second minus.
      if (s < 0 || nanos < 0) time.push_back('-');
      // Through unsigned so that a stored value outside the normal form cannot overflow.
      const uint64_t magnitude = nanos < 0 ? 0 - static_cast<uint64_t>(nanos) : nanos;
      time += std::to_string(std::llabs(s)) + "." +
              fraction_digits(static_cast<uint32_t>(magnitude % kNanosPerSecond)) + "S";
    }
  }
  if (!time.empty()) out += "T" + time;
  return out == "P" ? "PT0S" : out;
}

}  // namespace kw::rel
