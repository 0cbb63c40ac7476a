/*
 * Turns text for dates, clock times, offsets, date-times and durations into numbers: epoch days,
 * nanoseconds of the day, seconds of offset. Strict readers for whole and floating numbers sit at
 * the bottom, the date, time and offset parsers build on them, and the date-time parsers cut the
 * text at '[', at 'T' and at the first offset character before calling those. Clock and offset
 * fields are range-checked here, while month, day, week and ordinal numbers go to the calendar
 * functions as read. Durations take their own path: the items of both sections add up in one
 * DurationSum, which becomes a Duration only at the end. No state is kept between calls.
 */
#include "rel/temporal/temporal_parse.h"

#include "rel/temporal/duration_amounts.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "rel/temporal/calendar.h"
#include "rel/temporal/time_zone.h"

namespace kw::rel {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An empty text passes, so callers that need a digit also test for emptiness or for an exact
// length.
bool all_digits(std::string_view s) {
  for (const char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Gives at least one part and keeps empty ones: "12::30" yields "12", "" and "30". The callers
// rely on this to count fields and to refuse a blank one. The parts are views into `s`.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Decimal digits with at most one leading '+'.
std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !all_digits(s)) return std::nullopt;
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports a value above 4294967295 as out of range, so an oversized field comes back
  // absent instead of wrapped.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Decimal digits with at most one leading sign.
std::optional<int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !all_digits(s)) return std::nullopt;
  // The digits are read unsigned because the magnitude of the smallest int64, 9223372036854775808,
  // is one more than the largest int64 and would not fit before its sign is applied.
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMaxMagnitude = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > kMaxMagnitude + 1) return std::nullopt;
    // The subtraction is done in unsigned arithmetic, where it wraps by definition; negating a
    // signed 2^63 would overflow.
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > kMaxMagnitude) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// A standard floating-point number: sign, fraction, exponent, inf and NaN.
std::optional<double> parse_f64(std::string_view s) {
  // from_chars accepts a leading '-' but no '+', so the plus is removed by hand. The second test
  // keeps "+-5" from then being read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  // from_chars would also take the "nan(...)" spelling, which the parenthesis test shuts out.
  if (s.empty() || s.find('(') != std::string_view::npos) return std::nullopt;
  double v = 0;
  const auto [end, ec] =
      std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // from_chars leaves `v` untouched on a range error, so the result is chosen from the text:
  // "-1e999" gives minus infinity and "1e-999" gives 0.
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as zero, as a standard reader does.
    const bool neg = s.front() == '-';
    const size_t e = s.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    return tiny ? (neg ? -0.0 : 0.0)
                : (neg ? -std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::infinity());
  }
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Nanoseconds past 999,999,999 are allowed only in second 59, where they express a leap second:
// second 59 with 1,500,000,000 ns lies half a second into second 60.
bool valid_time_parts(const TimeOfDayParts& p) {
  const bool leap = p.second == 59 && p.nanosecond <= 1'999'999'999;
  return p.hour <= 23 && p.minute <= 59 && p.second <= 59 &&
         (p.nanosecond <= 999'999'999 || leap);
}

// Shared by the time parsers that drop a zone suffix and a date prefix: the text before the
// first '[', then what follows its first 'T'; the zone is set when the text ends with ']'.
struct TimeSections {
  std::string_view time;
  std::optional<std::string_view> offset;
  std::optional<std::string_view> zone;
};

TimeSections time_sections(std::string_view text) {
  TimeSections out;
  text = trim_white_space(text);
  std::string_view head = text;
  // The bracket has to go first, since a zone name may itself hold a 'T' or a sign. In
  // "12:00[Etc/UTC]" a search for 'T' over the whole text would cut inside the name.
  if (const size_t open = text.find('['); open != std::string_view::npos) {
    head = text.substr(0, open);
    // At least one character must stand between the brackets. With "[]" or a missing ']' the zone
    // stays absent, yet the text from '[' on is still dropped.
    if (text.back() == ']' && text.size() > open + 2) {
      out.zone = text.substr(open + 1, text.size() - open - 2);
    }
  }
  if (const size_t t = head.find('T'); t != std::string_view::npos) head = head.substr(t + 1);
  // For "2020-01-01T12:30+01:00" the date is already gone here. Otherwise the '-' after 2020 would
  // be taken for the start of an offset.
  const auto [time, offset] = split_time_offset(head);
  out.time = time;
  out.offset = offset;
  return out;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    // U8_NEXT sets `c` negative on malformed UTF-8; trimming stops there and leaves those bytes
    // for the parser to refuse. `start` moves only after a whole white-space character, so the cut
    // never falls inside one.
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    start = next;
  }
  int32_t end = length;
  // Walks back no further than `start`, so a text of white space alone ends up empty.
  while (end > start) {
    int32_t prev = end;
    UChar32 c = 0;
    U8_PREV(bytes, start, prev, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = prev;
  }
  return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

// Tries the week form, then the dashed forms, then the compact ones. The order matters because a
// week date such as "2015-W53-5" also contains dashes. The sign is taken off first so that the '-'
// of a negative year is not mistaken for a separator.
std::optional<int64_t> parse_date_text(std::string_view text) {
  std::string_view rest = trim_white_space(text);
  bool negative = false;
  bool signed_text = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    signed_text = true;
    rest.remove_prefix(1);
  }
  const auto signed_year = [negative](std::string_view s) -> std::optional<int64_t> {
    const std::optional<int64_t> year = parse_i64(s);
    if (!year) return std::nullopt;
    if (!negative) return year;
    // The smallest int64 has no positive counterpart, so negating it would overflow.
    if (*year == std::numeric_limits<int64_t>::min()) return std::nullopt;
    return -*year;
  };

  if (const size_t w = rest.find('W'); w != std::string_view::npos) {
    std::string_view year_part = rest.substr(0, w);
    while (!year_part.empty() && year_part.back() == '-') year_part.remove_suffix(1);
    const std::optional<int64_t> year = signed_year(year_part);
    if (!year) return std::nullopt;
    // Dashes after the 'W' are dropped, so "W53-5" and "W535" both become "535": week 53, day 5.
    // With only two digits the day of the week stays 1.
    std::string digits;
    for (const char c : rest.substr(w + 1)) {
      if (c != '-') digits.push_back(c);
    }
    if (digits.size() < 2 || !all_digits(digits)) return std::nullopt;
    const uint32_t week = static_cast<uint32_t>((digits[0] - '0') * 10 + (digits[1] - '0'));
    uint32_t day_of_week = 1;
    if (digits.size() > 2) {
      const std::optional<uint32_t> dow = parse_u32(std::string_view(digits).substr(2));
      if (!dow) return std::nullopt;
      day_of_week = *dow;
    }
    return epoch_day_from_iso_week(*year, week, day_of_week);
  }

  if (const size_t dash = rest.find('-'); dash != std::string_view::npos) {
    const std::string_view year_part = rest.substr(0, dash);
    if (year_part.empty()) return std::nullopt;
    const std::optional<int64_t> year = signed_year(year_part);
    if (!year) return std::nullopt;
    const std::string_view tail = rest.substr(dash + 1);
    // Two dashes mean year, month and day, and the fields need no padding: "2020-2-5" is read like
    // "2020-02-05". This test comes before the length test below, as a tail like "2-5" also has
    // three characters.
    if (const size_t second = tail.find('-'); second != std::string_view::npos) {
      const std::optional<uint32_t> month = parse_u32(tail.substr(0, second));
      const std::optional<uint32_t> day = parse_u32(tail.substr(second + 1));
      if (!month || !day) return std::nullopt;
      return epoch_day_from_ymd(*year, *month, *day);
    }
    // Exactly three characters after the only dash are a day of the year: "2020-060" is day 60,
    // while "2020-06" is month 6 and falls on its first day.
    if (tail.size() == 3) {
      const std::optional<uint32_t> ordinal = parse_u32(tail);
      if (!ordinal) return std::nullopt;
      return epoch_day_from_ordinal(*year, *ordinal);
    }
    const std::optional<uint32_t> month = parse_u32(tail);
    if (!month) return std::nullopt;
    return epoch_day_from_ymd(*year, *month, 1);
  }

  // Compact forms take no sign.
  if (signed_text || !all_digits(rest)) return std::nullopt;
  // Callers may pass a range beyond the end of `rest`, since substr shortens it; the characters
  // are already known to be digits.
  const auto number = [&rest](size_t pos, size_t len) {
    uint32_t v = 0;
    for (const char c : rest.substr(pos, len)) v = v * 10 + static_cast<uint32_t>(c - '0');
    return v;
  };
  // Runs before the length is known. It reads four digits at most, so it cannot overflow, and a
  // text of any unlisted length, the empty one included, is refused by the default case.
  const int64_t year = number(0, 4);
  switch (rest.size()) {
    case 4:
      return epoch_day_from_ymd(year, 1, 1);
    // Six digits are a year and a month, so "202003" is 1 March 2020.
    case 6:
      return epoch_day_from_ymd(year, number(4, 2), 1);
    // Seven digits are a year and a day of the year: "2020060" is day 60 of 2020.
    case 7:
      return epoch_day_from_ordinal(year, number(4, 3));
    case 8:
      return epoch_day_from_ymd(year, number(4, 2), number(6, 2));
    default:
      return std::nullopt;
  }
}

// Separates the fraction at the first '.', reads the clock fields with or without colons, and
// records as precision the finest part written. A second '.' lands in the fraction and is refused
// there as a non-digit.
std::optional<TimeOfDayParts> parse_time_parts(std::string_view text) {
  std::string_view main = text;
  std::optional<std::string_view> fraction;
  if (const size_t dot = text.find('.'); dot != std::string_view::npos) {
    main = text.substr(0, dot);
    fraction = text.substr(dot + 1);
  }
  TimeOfDayParts parts;
  bool with_seconds = false;
  if (main.find(':') != std::string_view::npos) {
    const std::vector<std::string_view> fields = split(main, ':');
    if (fields.size() != 2 && fields.size() != 3) return std::nullopt;
    std::optional<uint32_t> values[3];
    for (size_t i = 0; i < fields.size(); ++i) {
      values[i] = parse_u32(fields[i]);
      if (!values[i]) return std::nullopt;
    }
    parts.hour = *values[0];
    parts.minute = *values[1];
    if (fields.size() == 3) {
      parts.second = *values[2];
      with_seconds = true;
    }
  } else {
    // Compact fields are exactly two digits wide, so an odd length has no reading. The length test
    // also keeps `two` within the text, and it turns away the empty text that all_digits lets
    // through.
    if (!all_digits(main) || (main.size() != 2 && main.size() != 4 && main.size() != 6)) {
      return std::nullopt;
    }
    const auto two = [&main](size_t pos) {
      return static_cast<uint32_t>((main[pos] - '0') * 10 + (main[pos + 1] - '0'));
    };
    parts.hour = two(0);
    if (main.size() >= 4) parts.minute = two(2);
    if (main.size() == 6) {
      parts.second = two(4);
      with_seconds = true;
    }
  }
  parts.precision = with_seconds ? TimePrecision::kSecond : TimePrecision::kMinute;
  if (fraction) {
    if (fraction->empty() || fraction->size() > 9 || !all_digits(*fraction)) return std::nullopt;
    uint32_t nanos = 0;
    // Pads the fraction on the right to nine places, so ".5" becomes 500,000,000 and ".000000001"
    // becomes 1. Nine digits fit a uint32_t.
    for (size_t i = 0; i < 9; ++i) {
      nanos = nanos * 10 + (i < fraction->size() ? static_cast<uint32_t>((*fraction)[i] - '0') : 0);
    }
    parts.nanosecond = nanos;
    parts.precision = TimePrecision::kFraction;
  }
  // The fields were read without limits, so this is where "25:00" or "12:60" fails.
  if (!valid_time_parts(parts)) return std::nullopt;
  return parts;
}

std::pair<std::string_view, std::optional<std::string_view>> split_time_offset(
    std::string_view text) {
  // Views into `text` are returned, and the offset part keeps its sign or 'Z', which
  // parse_offset_text needs.
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' || c == '-' || c == 'Z') return {text.substr(0, i), text.substr(i)};
  }
  return {text, std::nullopt};
}

// Takes "Z" or a signed offset as hours with optional minutes and seconds: "-0530" gives 5 and 30,
// so -(5 × 3600 + 30 × 60) = -19800 seconds. `has_seconds` tells whether a seconds field was
// written, even if it is 00.
std::optional<ParsedOffset> parse_offset_text(std::string_view text) {
  if (text == "Z") return ParsedOffset{0, false};
  if (text.empty() || (text.front() != '+' && text.front() != '-')) return std::nullopt;
  const int32_t sign = text.front() == '-' ? -1 : 1;
  const std::string_view rest = text.substr(1);
  uint32_t fields[3] = {0, 0, 0};
  bool has_seconds = false;
  if (rest.find(':') != std::string_view::npos) {
    const std::vector<std::string_view> parts = split(rest, ':');
    if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
    for (size_t i = 0; i < parts.size(); ++i) {
      // parse_u32 alone would let a '+' through inside a field, as in "+01:+30".
      if (parts[i].empty() || !all_digits(parts[i])) return std::nullopt;
      const std::optional<uint32_t> v = parse_u32(parts[i]);
      if (!v) return std::nullopt;
      fields[i] = *v;
    }
    has_seconds = parts.size() == 3;
  } else {
    // These lengths count the sign, so they stand for two, four or six digits. That even number is
    // what makes the pairwise read below stay in bounds.
    if (!all_digits(rest) || (text.size() != 3 && text.size() != 5 && text.size() != 7)) {
      return std::nullopt;
    }
    for (size_t i = 0; i * 2 < rest.size(); ++i) {
      fields[i] = static_cast<uint32_t>((rest[i * 2] - '0') * 10 + (rest[i * 2 + 1] - '0'));
    }
    has_seconds = text.size() == 7;
  }
  // The limits hold the sum to 86399 at most, one second less than a day, so the arithmetic and
  // the cast below cannot overflow.
  if (fields[0] >= 24 || fields[1] >= 60 || fields[2] >= 60) return std::nullopt;
  const auto magnitude = static_cast<int32_t>(fields[0] * 3'600 + fields[1] * 60 + fields[2]);
  return ParsedOffset{sign * magnitude, has_seconds};
}

// The offset is cut off but not parsed, so a malformed one does not spoil the time: "12:30+99"
// still gives 12:30.
std::optional<int64_t> parse_time_of_day(std::string_view text) {
  const TimeSections sections = time_sections(text);
  const std::optional<TimeOfDayParts> parts = parse_time_parts(sections.time);
  if (!parts) return std::nullopt;
  return nanos_of_parts(*parts);
}

std::optional<int64_t> parse_local_time_text(std::string_view text) {
  const auto [time, offset] = split_time_offset(trim_white_space(text));
  if (offset) return std::nullopt;
  const std::optional<TimeOfDayParts> parts = parse_time_parts(time);
  if (!parts) return std::nullopt;
  return nanos_of_parts(*parts);
}

// Neither a date prefix nor a bracketed zone is removed here, so either one makes the text fail,
// unlike in parse_time_with_zone.
std::optional<TimeValue> parse_offset_time_text(std::string_view text) {
  const auto [time, offset_text] = split_time_offset(trim_white_space(text));
  const std::optional<TimeOfDayParts> parts = parse_time_parts(time);
  if (!parts) return std::nullopt;
  int32_t offset = 0;
  if (offset_text) {
    const std::optional<ParsedOffset> parsed = parse_offset_text(*offset_text);
    if (!parsed) return std::nullopt;
    offset = parsed->seconds;
  }
  return TimeValue{nanos_of_parts(*parts), offset};
}

std::optional<TimeWithOffset> parse_time_value_text(std::string_view text) {
  const std::optional<TimeWithZone> value = parse_time_with_zone(text);
  if (!value) return std::nullopt;
  return TimeWithOffset{value->nanos, value->offset};
}

std::optional<TimeWithZone> parse_time_with_zone(std::string_view text) {
  const TimeSections sections = time_sections(text);
  const std::optional<TimeOfDayParts> parts = parse_time_parts(sections.time);
  if (!parts) return std::nullopt;
  TimeWithZone out;
  out.nanos = nanos_of_parts(*parts);
  // An offset that is missing stays absent, so callers can tell it from a written "Z"; one that is
  // present but malformed makes the whole result absent.
  if (sections.offset) {
    const std::optional<ParsedOffset> parsed = parse_offset_text(*sections.offset);
    if (!parsed) return std::nullopt;
    out.offset = parsed->seconds;
  }
  if (sections.zone) out.zone = std::string(*sections.zone);
  return out;
}

std::optional<LocalDateTimeValue> parse_local_datetime_text(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  const size_t t = trimmed.find('T');
  if (t == std::string_view::npos) {
    const std::optional<int64_t> day = parse_date_text(trimmed);
    if (!day) return std::nullopt;
    return LocalDateTimeValue{*day, 0};
  }
  const std::optional<int64_t> day = parse_date_text(trimmed.substr(0, t));
  // The date is cut off before this split, as its dashes would count as the start of an offset.
  const auto [time, offset] = split_time_offset(trimmed.substr(t + 1));
  if (!day || offset) return std::nullopt;
  const std::optional<TimeOfDayParts> parts = parse_time_parts(time);
  if (!parts) return std::nullopt;
  return LocalDateTimeValue{*day, nanos_of_parts(*parts)};
}

std::optional<DateTimeTextParts> parse_datetime_text_parts(std::string_view text) {
  std::string_view body = trim_white_space(text);
  DateTimeTextParts out;
  // Stricter than time_sections: an opening bracket must be matched by a ']' at the very end, or
  // the whole text is refused.
  if (const size_t open = body.find('['); open != std::string_view::npos) {
    if (body.back() != ']' || body.size() < open + 2) return std::nullopt;
    const std::string_view name = body.substr(open + 1, body.size() - open - 2);
    // An empty bracket names no zone; the value then needs its offset.
    if (!name.empty()) out.zone = std::string(name);
    body = body.substr(0, open);
  }
  // Searched only after the zone is gone, so the 'T' of a name like "Etc/UTC" does not count. A
  // date alone is refused here, whereas parse_local_datetime_text accepts it.
  const size_t t = body.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  const std::optional<int64_t> day = parse_date_text(body.substr(0, t));
  if (!day) return std::nullopt;
  const auto [time, offset_text] = split_time_offset(body.substr(t + 1));
  const std::optional<TimeOfDayParts> parts = parse_time_parts(time);
  if (!parts) return std::nullopt;
  out.epoch_day = *day;
  out.time = *parts;
  if (offset_text) {
    out.offset = parse_offset_text(*offset_text);
    if (!out.offset) return std::nullopt;
  } else if (!out.zone) {
    return std::nullopt;
  }
  return out;
}

std::optional<DateTimeValue> parse_datetime_text(std::string_view text) {
  std::optional<DateTimeTextParts> parsed = parse_datetime_text_parts(text);
  if (!parsed) return std::nullopt;
  DateTimeValue out;
  out.epoch_day = parsed->epoch_day;
  out.nanos = nanos_of_parts(parsed->time);
  // A written offset wins, and it is not compared with the zone's own offset. The zone is looked
  // up only when no offset was written, and parse_datetime_text_parts guarantees that a zone name
  // is present in that case.
  if (parsed->offset) {
    out.offset = parsed->offset->seconds;
  } else {
    const TimeOfDayParts& p = parsed->time;
    const std::optional<int32_t> offset = zone_offset_at_local(
        out.epoch_day, p.hour, p.minute, p.second, p.nanosecond, *parsed->zone);
    if (!offset) return std::nullopt;
    out.offset = *offset;
  }
  // Moved out last, because the lookup above still reads the name.
  out.zone = std::move(parsed->zone);
  return out;
}

namespace {

// `number` of unit `unit` (numbered as the keys of a duration map) into `sum`: a whole number
// as an integer, so that it is not rounded; any other as a float.
relational::RelStatus add_item(DurationSum& sum, size_t unit, std::string_view number) {
  // A double holds whole numbers exactly only up to 2^53: 9007199254740993 would turn into
  // 9007199254740992. Whole numbers too large for int64 take the float path.
  if (const std::optional<int64_t> whole = parse_i64(number)) return sum.add(unit, *whole);
  // Dereferenced without a test, so callers must first have checked that parse_f64 accepts the
  // number.
  return sum.add(unit, *parse_f64(number));
}

// Reads the form with fixed positions, such as "2012-02-02T14:37:21.5", which needs all three date
// and all three time fields. As '-' separates the date fields, none of them can be negative.
DurationText parse_alternative_duration(std::string_view body) {
  const size_t t = body.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> date_fields = split(body.substr(0, t), '-');
  const std::vector<std::string_view> time_fields = split(body.substr(t + 1), ':');
  if (date_fields.size() != 3 || time_fields.size() != 3) return std::nullopt;
  // All six fields are checked before any is added, so a malformed text gives no duration instead
  // of an overflow error from an earlier field. Date fields must be whole; time fields may have a
  // fraction.
  for (const std::string_view field : date_fields) {
    if (!parse_i64(field)) return std::nullopt;
  }
  for (const std::string_view field : time_fields) {
    if (!parse_f64(field)) return std::nullopt;
  }
  DurationSum sum;
  // Position 2, weeks, is skipped because this form has no field for them.
  static constexpr size_t kDateUnits[] = {0, 1, 3};  // years, months, days
  static constexpr size_t kTimeUnits[] = {4, 5, 6};  // hours, minutes, seconds
  for (size_t i = 0; i < 3; ++i) KW_TRY(add_item(sum, kDateUnits[i], date_fields[i]));
  for (size_t i = 0; i < 3; ++i) KW_TRY(add_item(sum, kTimeUnits[i], time_fields[i]));
  KW_ASSIGN_OR_RETURN(const Duration out, sum.finish());
  return out;
}

// Items of one section: a number and one designator each, added to `sum`; false when the
// section is not a list of such items.
relational::RelResult<bool> accumulate_section(std::string_view section, bool time_section,
                                               DurationSum& sum) {
  // Items may come in any order and repeat, in which case they add up. An empty section counts as
  // a valid list, which "PT1H" needs for its date section. After a false result `sum` may already
  // hold earlier items, so the caller has to discard it.
  size_t i = 0;
  while (i < section.size()) {
    const size_t start = i;
    if (section[i] == '+' || section[i] == '-') ++i;
    while (i < section.size() && (is_digit(section[i]) || section[i] == '.')) ++i;
    const std::string_view number = section.substr(start, i - start);
    // A number with no designator after it ends the section and is refused, as in "1D2".
    if (i >= section.size()) return false;
    const char designator = section[i++];
    if (!parse_f64(number) || number.find_first_of("0123456789") == std::string_view::npos) {
      return false;
    }
    size_t unit = 0;
    // Setting bit 0x100 in the time section keeps its letters apart from the date ones: a plain
    // 'M' is months (1), 'M' | 0x100 is minutes (5), and "PT1D" matches no case.
    switch (time_section ? designator | 0x100 : designator) {
      case 'Y': unit = 0; break;
      case 'M': unit = 1; break;
      case 'W': unit = 2; break;
      case 'D': unit = 3; break;
      case 'H' | 0x100: unit = 4; break;
      case 'M' | 0x100: unit = 5; break;
      case 'S' | 0x100: unit = 6; break;
      default: return false;
    }
    KW_TRY(add_item(sum, unit, number));
  }
  return true;
}

}  // namespace

namespace {

// A decimal number of a duration item, held exactly: mantissa × 10^-scale.
struct DecimalNumber {
  // "-1.25" is held as mantissa -125 with scale 2.
  __int128 mantissa = 0;
  int scale = 0;
};

// Up to 36 digits, which a 128-bit mantissa holds.
std::optional<DecimalNumber> parse_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  DecimalNumber out;
  bool point = false;
  int digits = 0;
  for (const char c : s) {
    if (c == '.') {
      if (point) return std::nullopt;
      point = true;
      continue;
    }
    // Leading zeros count towards the limit too. 10^36 is well under the largest 128-bit value,
    // about 1.7 × 10^38, so the mantissa cannot overflow.
    if (!is_digit(c) || ++digits > 36) return std::nullopt;
    out.mantissa = out.mantissa * 10 + (c - '0');
    if (point) ++out.scale;
  }
  if (digits == 0) return std::nullopt;
  if (negative) out.mantissa = -out.mantissa;
  return out;
}

// Callers pass 0 to 27: up to 9 missing places, or up to 36 - 9 surplus ones.
__int128 power_of_ten(int n) {
  __int128 out = 1;
  for (int i = 0; i < n; ++i) out *= 10;
  return out;
}

// The number of `unit_seconds` in nanoseconds, digits below the nanosecond rounded half away
// from zero; none beyond 2^100 nanoseconds, which no duration holds.
std::optional<__int128> decimal_nanos(const DecimalNumber& n, int64_t unit_seconds) {
  constexpr __int128 kBound = static_cast<__int128>(1) << 100;
  const __int128 magnitude = n.mantissa < 0 ? -n.mantissa : n.mantissa;
  __int128 nanos = 0;
  // With nine places or fewer the result is exact: 1.5 minutes is mantissa 15, scale 1, factor
  // 10^8 × 60, giving 90,000,000,000 ns. The bound is tested by division before the product is
  // formed.
  if (n.scale <= 9) {
    const __int128 factor = power_of_ten(9 - n.scale) * unit_seconds;
    if (magnitude > kBound / factor) return std::nullopt;
    nanos = magnitude * factor;
  } else {
    // Divide before multiplying, so that a long fraction cannot overflow.
    const __int128 divisor = power_of_ten(n.scale - 9);
    const __int128 whole = magnitude / divisor;
    // The remainder is below 10^27 and the unit at most 3600, so this product stays far inside 128
    // bits.
    const __int128 rest = (magnitude % divisor) * unit_seconds;
    if (whole > kBound / unit_seconds) return std::nullopt;
    nanos = whole * unit_seconds + rest / divisor;
    // Rounds on the magnitude, and the sign is put back afterwards. 0.0000000015 s has mantissa 15
    // and divisor 10, so whole 1 and rest 5, which rounds up to 2 ns; the negative number gives
    // -2.
    if (2 * (rest % divisor) >= divisor) nanos += 1;
  }
  if (nanos > kBound) return std::nullopt;
  return n.mantissa < 0 ? -nanos : nanos;
}

// The time section (hours, minutes, seconds) in exact nanoseconds; none when an item is not
// an exact decimal of at most 36 digits.
std::optional<__int128> exact_time_section(std::string_view section) {
  // An absent result does not prove the text wrong: the section may just have too many digits or
  // be too large. The caller therefore reads it again with accumulate_section, which decides
  // between the two.
  __int128 total = 0;
  size_t i = 0;
  while (i < section.size()) {
    const size_t start = i;
    if (section[i] == '+' || section[i] == '-') ++i;
    while (i < section.size() && (is_digit(section[i]) || section[i] == '.')) ++i;
    if (i >= section.size()) return std::nullopt;
    const std::optional<DecimalNumber> number = parse_decimal(section.substr(start, i - start));
    if (!number) return std::nullopt;
    std::optional<__int128> nanos;
    switch (section[i++]) {
      case 'H': nanos = decimal_nanos(*number, 3'600); break;
      case 'M': nanos = decimal_nanos(*number, 60); break;
      case 'S': nanos = decimal_nanos(*number, 1); break;
      default: return std::nullopt;
    }
    if (!nanos) return std::nullopt;
    total += *nanos;
    // Checked after every item. The total and the next item are each at most 2^100 in size, so one
    // more addition cannot overflow.
    if (total > (static_cast<__int128>(1) << 100) || total < -(static_cast<__int128>(1) << 100)) {
      return std::nullopt;
    }
  }
  return total;
}

}  // namespace

// The text is not trimmed, and 'P' must be its first character, so "-P1D" is no duration; signs
// belong to the single items, as in "P-1D".
DurationText parse_duration_text(std::string_view text) {
  if (text.size() < 2 || text.front() != 'P') return std::nullopt;
  const std::string_view body = text.substr(1);
  const size_t t = body.find('T');
  const std::string_view date_section = body.substr(0, t);
  bool date_has_letter = false;
  for (const char c : date_section) date_has_letter = date_has_letter || is_ascii_letter(c);
  // A colon, or a dash in a date section without letters, marks the form with fixed positions. The
  // letter test keeps "P-1D" out of it, where the dash is a sign.
  if (body.find(':') != std::string_view::npos ||
      (date_section.find('-') != std::string_view::npos && !date_has_letter)) {
    return parse_alternative_duration(body);
  }
  DurationSum sum;
  KW_ASSIGN_OR_RETURN(const bool date_read, accumulate_section(date_section, false, sum));
  if (!date_read) return std::nullopt;
  if (t != std::string_view::npos) {
    const std::string_view time_section = body.substr(t + 1);
    // A 'T' must be followed by an item, so "PT" and "P1DT" are refused.
    if (time_section.empty()) return std::nullopt;
    // Seconds and their fraction add up in integers: in doubles a large duration loses its
    // last nanosecond and no longer reads back as it was written.
    if (const std::optional<__int128> time_nanos = exact_time_section(time_section)) {
      KW_TRY(sum.add_nanoseconds(*time_nanos));
    } else {
      // exact_time_section has not touched `sum`, so this second reading adds the time items once,
      // on top of the date items.
      KW_ASSIGN_OR_RETURN(const bool time_read, accumulate_section(time_section, true, sum));
      if (!time_read) return std::nullopt;
    }
  }
  KW_ASSIGN_OR_RETURN(const Duration out, sum.finish());
  return out;
}

std::optional<Duration> parse_duration_string(std::string_view text) {
  DurationText parsed = parse_duration_text(text);
  // An error and a text that is no duration end in the same empty result, so callers that must
  // report overflow need parse_duration_text.
  return parsed ? *parsed : std::nullopt;
}

}  // namespace kw::rel
