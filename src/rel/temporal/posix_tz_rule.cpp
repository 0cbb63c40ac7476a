/*
 * Parses a POSIX TZ string into a rule and tells which offset that rule gives at a UTC instant.
 * Cursor consumes the text once from left to right, and parse_posix_tz_rule accepts it only if
 * nothing is left over. For a lookup, rule_epoch_day turns both transition dates into days of the
 * instant's year, which are then shifted to UTC seconds and compared with the instant.
 */
#include "rel/temporal/posix_tz_rule.h"

#include <cctype>

#include "rel/temporal/calendar.h"
#include "rel/temporal/temporal_model.h"

namespace kw::rel {

namespace {

// Does not own the text, which must outlive it. A failed read may already have moved the position
// and nothing rewinds it, so the caller has to give up on the whole string.
class Cursor final {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool done() const { return pos_ >= text_.size(); }
  // The null character stands for the end, so take fails there for any character the grammar asks
  // for.
  char peek() const { return done() ? '\0' : text_[pos_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // A zone abbreviation: three or more letters, or anything inside '<' and '>'.
  bool name() {
    if (take('<')) {
      while (!done() && peek() != '>') ++pos_;
      // An unclosed '<' has run to the end by now and fails here.
      return take('>');
    }
    const size_t start = pos_;
    while (!done() && std::isalpha(static_cast<unsigned char>(peek())) != 0) ++pos_;
    return pos_ - start >= 3;
  }

  std::optional<uint32_t> number(uint32_t max) {
    const size_t start = pos_;
    uint32_t v = 0;
    while (!done() && std::isdigit(static_cast<unsigned char>(peek())) != 0) {
      v = v * 10 + static_cast<uint32_t>(peek() - '0');
      // Checking after each digit keeps v small enough that the next step cannot overflow with the
      // limits used here. With a limit of 59, "60" fails at its second digit.
      if (v > max) return std::nullopt;
      ++pos_;
    }
    // No digits at all is a failure, not zero.
    if (pos_ == start) return std::nullopt;
    return v;
  }

  // [+-]hh[:mm[:ss]] in seconds.
  std::optional<int32_t> clock(uint32_t max_hours) {
    int32_t sign = 1;
    if (take('-')) {
      sign = -1;
    } else {
      take('+');
    }
    const std::optional<uint32_t> h = number(max_hours);
    if (!h) return std::nullopt;
    uint32_t m = 0;
    uint32_t s = 0;
    if (take(':')) {
      const std::optional<uint32_t> mm = number(59);
      if (!mm) return std::nullopt;
      m = *mm;
      if (take(':')) {
        const std::optional<uint32_t> ss = number(59);
        if (!ss) return std::nullopt;
        s = *ss;
      }
    }
    // The sign covers minutes and seconds as well: "-3:30" is -12,600.
    return sign * static_cast<int32_t>(*h * 3'600 + m * 60 + s);
  }

  std::optional<PosixRuleDate> rule_date() {
    PosixRuleDate date;
    if (take('J')) {
      const std::optional<uint32_t> n = number(365);
      if (!n || *n < 1) return std::nullopt;
      date.kind = PosixRuleDate::Kind::kJulianNoLeap;
      date.day = *n;
    } else if (take('M')) {
      const std::optional<uint32_t> m = number(12);
      if (!m || *m < 1 || !take('.')) return std::nullopt;
      const std::optional<uint32_t> w = number(5);
      if (!w || *w < 1 || !take('.')) return std::nullopt;
      const std::optional<uint32_t> d = number(6);
      if (!d) return std::nullopt;
      date.kind = PosixRuleDate::Kind::kMonthWeekDay;
      date.month = *m;
      date.week = *w;
      date.day = *d;
    } else {
      const std::optional<uint32_t> n = number(365);
      if (!n) return std::nullopt;
      date.kind = PosixRuleDate::Kind::kZeroBasedDay;
      date.day = *n;
    }
    // Without a '/' the date keeps its default time of 7,200, which is 02:00.
    if (take('/')) {
      // Up to 167 hours either way, so a transition may fall on another day than its date: "/-1"
      // means 23:00 the day before.
      const std::optional<int32_t> time = clock(167);
      if (!time) return std::nullopt;
      date.time = *time;
    }
    return date;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

int64_t rule_epoch_day(const PosixRuleDate& date, int64_t year) {
  const int64_t jan1 = *epoch_day_from_ymd(year, 1, 1);
  switch (date.kind) {
    case PosixRuleDate::Kind::kJulianNoLeap:
      // Day 60 is 1 March in every year, so from there on a leap year needs one more day to step
      // over 29 February.
      return jan1 + date.day - 1 + ((is_leap_year(year) && date.day >= 60) ? 1 : 0);
    case PosixRuleDate::Kind::kZeroBasedDay:
      // This form does count 29 February: n = 59 is that day in a leap year and 1 March otherwise.
      return jan1 + date.day;
    case PosixRuleDate::Kind::kMonthWeekDay: {
      const int64_t first = *epoch_day_from_ymd(year, date.month, 1);
      const int64_t first_dow = iso_day_of_week(first) % 7;  // 0 = Sunday
      // First the first wanted weekday of the month, then whole weeks. For M3.5.0 in 2023, 1 March
      // is a Wednesday, so the first Sunday is the 5th and four weeks later is 2 April; the loop
      // below steps back to 26 March.
      int64_t day = first + (static_cast<int64_t>(date.day) - first_dow + 7) % 7 +
                    static_cast<int64_t>(date.week - 1) * 7;
      const int64_t last = first + days_in_month(year, date.month) - 1;
      while (day > last) day -= 7;
      return day;
    }
  }
  return jan1;
}

}  // namespace

std::optional<PosixTzRule> parse_posix_tz_rule(std::string_view text) {
  Cursor c(text);
  PosixTzRule rule;
  if (!c.name()) return std::nullopt;
  const std::optional<int32_t> std_west = c.clock(24);
  if (!std_west) return std::nullopt;
  // The string counts west as positive, so "CET-1" reads as -3,600 and is stored as 3,600.
  rule.std_offset = -*std_west;
  if (c.done()) return rule;
  if (!c.name()) return std::nullopt;
  rule.has_dst = true;
  // Daylight time is one hour ahead of standard time unless the string gives its own offset.
  rule.dst_offset = rule.std_offset + 3'600;
  if (c.peek() != ',') {
    const std::optional<int32_t> dst_west = c.clock(24);
    if (!dst_west) return std::nullopt;
    rule.dst_offset = -*dst_west;
  }
  // A daylight name must be followed by both dates; without them the string is refused.
  if (!c.take(',')) return std::nullopt;
  const std::optional<PosixRuleDate> start = c.rule_date();
  if (!start || !c.take(',')) return std::nullopt;
  const std::optional<PosixRuleDate> end = c.rule_date();
  if (!end || !c.done()) return std::nullopt;
  rule.start = *start;
  rule.end = *end;
  return rule;
}

int32_t posix_rule_offset_at_utc(const PosixTzRule& rule, int64_t epoch_seconds) {
  if (!rule.has_dst) return rule.std_offset;
  // The year is that of the standard-time local date, which near New Year can differ from the UTC
  // year.
  const int64_t year =
      ymd_of_epoch_day(floor_div(epoch_seconds + rule.std_offset, kSecondsPerDay)).year;
  // Daylight time starts at a standard-time wall clock and ends at a daylight-time one.
  const int64_t start = rule_epoch_day(rule.start, year) * kSecondsPerDay + rule.start.time -
                        rule.std_offset;
  const int64_t end =
      rule_epoch_day(rule.end, year) * kSecondsPerDay + rule.end.time - rule.dst_offset;
  // When start is not before end, daylight time runs across New Year, as in the southern
  // hemisphere, and covers both ends of the year.
  const bool dst = start < end ? (epoch_seconds >= start && epoch_seconds < end)
                               : (epoch_seconds < end || epoch_seconds >= start);
  return dst ? rule.dst_offset : rule.std_offset;
}

}  // namespace kw::rel
