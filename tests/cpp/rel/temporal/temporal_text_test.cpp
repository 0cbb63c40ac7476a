/*
 * Pins down how temporal texts are parsed, formatted and normalised, mostly through tables of a
 * text and its expected value, where nullopt means the text must be refused. Values are days since
 * the epoch, nanoseconds of the day, offsets in seconds, and durations split into months, days,
 * seconds and nanoseconds. The parsers are tested first, then the formatters, then the
 * normalisers, which bring a text to canonical form. A seeded loop at the end ties both directions
 * together: formatting a duration and parsing the text must give the same value.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <limits>

#include <random>

#include "rel/temporal/calendar.h"
#include "rel/temporal/temporal_format.h"
#include "rel/temporal/temporal_normalize.h"
#include "rel/temporal/temporal_parse.h"

namespace kw::rel::temporal_text_test {
namespace {

// Dereferences the optional unchecked, so it may only be called with dates that exist.
int64_t day_of(int64_t y, uint32_t m, uint32_t d) { return *epoch_day_from_ymd(y, m, d); }

// Nanoseconds in an hour, a minute and a second, matching the unit of the time values.
constexpr int64_t kH = 3'600'000'000'000;
constexpr int64_t kM = 60'000'000'000;
constexpr int64_t kS = 1'000'000'000;

TEST(TemporalTextTest, DateTexts) {
  struct Case {
    const char* text;
    std::optional<int64_t> day;
  };
  // 2015-07-21 is day 202 of the year (181 days to the end of June, plus 21) and the Tuesday of
  // week 30, so the first rows spell the same day.
  const int64_t d = day_of(2015, 7, 21);
  // Without dashes the digit count decides: 8 digits are a calendar date, 7 a day of the year, 6 a
  // year and month, 4 a year, and 5 nothing. Missing parts mean the first day, so 2015-W30 is its
  // Monday, July 20. Week 53 exists in 2015 but not in 2014. A sign needs the dashed form here,
  // the W must be a capital, and an overlong day number must be refused instead of wrapping round.
  const Case cases[] = {
      {"2015-07-21", d},
      {"20150721", d},
      {"2015-202", d},
      {"2015202", d},
      {"2015-W30-2", d},
      {"2015W302", d},
      {" \t2015-07-21\xC2\xA0", d},  // trimmed of Unicode white space (no-break space)
      {"2015-07", day_of(2015, 7, 1)},
      {"201507", day_of(2015, 7, 1)},
      {"2015", day_of(2015, 1, 1)},
      {"2015-W30", day_of(2015, 7, 20)},
      {"+2015-07-21", d},
      {"-0044-03-15", day_of(-44, 3, 15)},
      {"2015-W53-1", day_of(2015, 12, 28)},
      {"+20150721", std::nullopt},
      {"2015-02-29", std::nullopt},
      {"2015-13-01", std::nullopt},
      {"2014-W53-1", std::nullopt},
      {"2015-w30-2", std::nullopt},
      {"20150", std::nullopt},
      {"-07-21", std::nullopt},
      {"2015-07-21x", std::nullopt},
      {"", std::nullopt},
      {"2015-07-99999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_date_text(c.text), c.day) << c.text;
}

TEST(TemporalTextTest, TimeTexts) {
  struct Case {
    const char* text;
    std::optional<TimeOfDayParts> parts;
  };
  // The precision records which parts were written, so 12:30:45 and 12:30:45.5 differ in more than
  // their value. A fraction is scaled to nanoseconds (.5 is 500'000'000) and may have at most nine
  // digits. A single-digit minute is accepted after a colon, but without colons an odd count such
  // as 123 is refused. Hour 24 and second 60 are out of range.
  const Case cases[] = {
      {"12:5", TimeOfDayParts{12, 5, 0, 0, TimePrecision::kMinute}},
      {"1230", TimeOfDayParts{12, 30, 0, 0, TimePrecision::kMinute}},
      {"12", TimeOfDayParts{12, 0, 0, 0, TimePrecision::kMinute}},
      {"123045.5", TimeOfDayParts{12, 30, 45, 500'000'000, TimePrecision::kFraction}},
      {"12:30:45", TimeOfDayParts{12, 30, 45, 0, TimePrecision::kSecond}},
      {"12:30:45.000000001", TimeOfDayParts{12, 30, 45, 1, TimePrecision::kFraction}},
      {"12:30:45.", std::nullopt},
      {"24:00", std::nullopt},
      {"12:30:60", std::nullopt},
      {"12:30:45.1234567890", std::nullopt},
      {"12:30:45:00", std::nullopt},
      {"123", std::nullopt},
      {"12::30", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_time_parts(c.text), c.parts) << c.text;

  // The split happens at the sign and leaves the sign in the offset part. A text that begins with
  // a sign has no time before it, so no offset is split off and parsing it as a time fails.
  EXPECT_EQ(split_time_offset("12:00+01:00").first, "12:00");
  EXPECT_EQ(split_time_offset("12:00+01:00").second, "+01:00");
  EXPECT_EQ(split_time_offset("-05:00").second, std::nullopt);
  EXPECT_EQ(parse_time_of_day("-05:00"), std::nullopt);
}

TEST(TemporalTextTest, OffsetTexts) {
  struct Case {
    const char* text;
    std::optional<ParsedOffset> offset;
  };
  // Offsets are in seconds and the sign covers every part: -01:30:15 is -(3600 + 1800 + 15) =
  // -5415. A sign and two-digit hours are required unless the text is a capital Z.
  const Case cases[] = {
      {"Z", ParsedOffset{0, false}},         {"+01", ParsedOffset{3'600, false}},
      {"+0130", ParsedOffset{5'400, false}}, {"-01:30:15", ParsedOffset{-5'415, true}},
      {"-013015", ParsedOffset{-5'415, true}}, {"+24:00", std::nullopt},
      {"+01:60", std::nullopt},              {"z", std::nullopt},
      {"+1", std::nullopt},                  {"+01:", std::nullopt},
      {"01:00", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_offset_text(c.text), c.offset) << c.text;
}

TEST(TemporalTextTest, TimeAndDateTimeTexts) {
  const int64_t noon = 12 * kH;
  // This parser takes only the clock time and ignores the date, offset and zone around it, whereas
  // the local parser below refuses a text with an offset.
  EXPECT_EQ(parse_time_of_day("2015-07-21T12:00+01:00[Europe/Berlin]"), noon);
  EXPECT_EQ(parse_local_time_text(" 12:00 "), noon);
  EXPECT_EQ(parse_local_time_text("12:00Z"), std::nullopt);
  // A missing offset means UTC here, but a malformed one refuses the whole text instead of falling
  // back to 0.
  EXPECT_EQ(parse_offset_time_text("12:00"), (TimeValue{noon, 0}));
  EXPECT_EQ(parse_offset_time_text("12:00-02"), (TimeValue{noon, -7'200}));
  EXPECT_EQ(parse_offset_time_text("12:00+2"), std::nullopt);
  // The result has no place for a zone, so the zone is accepted and dropped. The next parser keeps
  // it.
  EXPECT_EQ(parse_time_value_text("T12:00+01:00[Europe/Paris]"),
            (TimeWithOffset{noon, 3'600}));
  EXPECT_EQ(parse_time_with_zone("12:00[Europe/Paris]"),
            (TimeWithZone{noon, std::nullopt, std::string("Europe/Paris")}));
  // An unclosed bracket loses only the zone while the time is still returned. The date-time parser
  // is stricter and refuses such a text.
  EXPECT_EQ(parse_time_with_zone("12:00[Europe/Paris"), (TimeWithZone{noon, std::nullopt, {}}));

  const int64_t d = day_of(2015, 7, 21);
  EXPECT_EQ(parse_local_datetime_text("2015-07-21T12:30"), (LocalDateTimeValue{d, noon + 30 * kM}));
  // A date alone is read as midnight, and an offset makes the text unfit for a local date-time.
  EXPECT_EQ(parse_local_datetime_text("2015-07-21"), (LocalDateTimeValue{d, 0}));
  EXPECT_EQ(parse_local_datetime_text("2015-07-21T12:30Z"), std::nullopt);

  struct Case {
    const char* text;
    std::optional<DateTimeValue> value;
  };
  // A zone without an offset is resolved for that day, so Berlin in July gives 7200. That fails
  // for 02:30 on 2015-03-29, an hour that Berlin's clocks skip. A text with neither offset nor
  // zone is refused, as is a space in place of the T.
  const Case cases[] = {
      {"2015-07-21T12:00+01:00", DateTimeValue{d, noon, 3'600, std::nullopt}},
      {"2015-07-21T12:00Z", DateTimeValue{d, noon, 0, std::nullopt}},
      {"2015-07-21T12:00[Europe/Berlin]", DateTimeValue{d, noon, 7'200, "Europe/Berlin"}},
      // An explicit offset is kept even when the zone disagrees.
      {"2015-07-21T12:00+05:00[Europe/Berlin]", DateTimeValue{d, noon, 18'000, "Europe/Berlin"}},
      {"2015-07-21T12:00", std::nullopt},
      {"2015-07-21T12:00[Europe/Berlin", std::nullopt},
      {"2015-07-21T12:00[Nowhere/City]", std::nullopt},
      {"2015-03-29T02:30[Europe/Berlin]", std::nullopt},
      {"2015-07-21 12:00Z", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_datetime_text(c.text), c.value) << c.text;
}

TEST(TemporalTextTest, DurationTexts) {
  struct Case {
    const char* text;
    std::optional<Duration> duration;
  };
  // Weeks become days (3 * 7 + 4 = 25) and hours, minutes and seconds become seconds (18'000 + 360
  // + 7 = 18'367). Nanoseconds stay non-negative, so -0.5 s is -1 s plus 500'000'000. Half a month
  // uses the average month of 2'629'746 s: 1'314'873 s is 15 days and 18'873 s. Repeated units add
  // up. In the date-like form 2012 years and 2 months make 24'146 months. Letters are
  // case-sensitive and, unlike dates, the text is not trimmed.
  const Case cases[] = {
      {"P1Y2M3W4DT5H6M7S", Duration{14, 25, 18'367, 0}},
      {"PT0.5S", Duration{0, 0, 0, 500'000'000}},
      {"PT-0.5S", Duration{0, 0, -1, 500'000'000}},
      {"P0.5M", Duration{0, 15, 18'873, 0}},
      {"P1.5D", Duration{0, 1, 43'200, 0}},
      {"P1DT1M1M", Duration{0, 1, 120, 0}},
      {"P2012-02-02T14:37:21.545", Duration{24'146, 2, 52'641, 545'000'000}},
      {"PT1:30:00", std::nullopt},
      {"P1DT", std::nullopt},
      {"P", std::nullopt},
      {"p1d", std::nullopt},
      {"P1d", std::nullopt},
      {"P1H", std::nullopt},
      {"PT1D", std::nullopt},
      {"P-D", std::nullopt},
      {"P1", std::nullopt},
      {" P1D", std::nullopt},
      {"P1.2.3D", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_duration_string(c.text), c.duration) << c.text;
}

TEST(TemporalTextTest, DurationTextsAtTheLimitsAreExactOrRefused) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* text;
    std::optional<Duration> duration;  // none: refused as an overflow
  };
  // kMin has a magnitude one above kMax, so it cannot be read as a positive number and negated
  // afterwards. The tenth fraction digit in .9999999995 rounds up to a whole second, which no
  // longer fits on top of kMax. 768614336404564651 years times 12 is 9223372036854775812 months, 5
  // more than kMax.
  const Case cases[] = {
      {"PT9223372036854775807.999999999S", Duration{0, 0, kMax, 999'999'999}},
      {"PT-9223372036854775808S", Duration{0, 0, kMin, 0}},
      {"P9223372036854775807M", Duration{kMax, 0, 0, 0}},
      {"P9223372036854775807D", Duration{0, kMax, 0, 0}},
      {"PT9223372036854775808S", std::nullopt},
      {"PT9223372036854775807.9999999995S", std::nullopt},
      {"P99999999999999999999M", std::nullopt},
      {"P768614336404564651Y", std::nullopt},
      {"P768614336404564651-00-00T00:00:00", std::nullopt},
  };
  for (const Case& c : cases) {
    // This variant returns an error with a message, where parse_duration_string gives an optional.
    // The ASSERT lines must come before the value or the error is read, since only one of them
    // exists.
    const auto got = parse_duration_text(c.text);
    if (c.duration) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, c.duration) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message(), "duration arithmetic overflowed i64") << c.text;
    }
  }
}

TEST(TemporalTextTest, Formatting) {
  struct DurationCase {
    Duration duration;
    const char* text;
  };
  // Each part is printed with its own sign. Seconds and nanoseconds are first joined into one
  // signed amount: -3600 s plus 0.25 s is -3599.75 s, hence -59M-59.75S and not an hour. Days are
  // not regrouped into weeks, and an empty duration still needs one part, PT0S.
  const DurationCase durations[] = {
      {{14, 0, 0, 0}, "P1Y2M"},
      {{0, 0, 0, 0}, "PT0S"},
      {{0, 0, -1, 500'000'000}, "PT-0.5S"},
      {{0, 0, 3'661, 0}, "PT1H1M1S"},
      {{0, 7, 0, 0}, "P7D"},
      {{-13, -2, -3'661, 0}, "P-1Y-1M-2DT-1H-1M-1S"},
      {{0, 0, 1, 5'000}, "PT1.000005S"},
      {{0, 0, -3'600, 250'000'000}, "PT-59M-59.75S"},
  };
  for (const DurationCase& c : durations) EXPECT_EQ(format_duration(c.duration), c.text);

  // Years are padded to four digits, and a plus sign appears only once the year needs more than
  // four.
  EXPECT_EQ(format_epoch_day(day_of(10'000, 1, 1)), "+10000-01-01");
  EXPECT_EQ(format_epoch_day(day_of(-1, 1, 1)), "-0001-01-01");
  EXPECT_EQ(format_epoch_day(day_of(0, 1, 1)), "0000-01-01");
  EXPECT_EQ(format_epoch_day(day_of(-12'345, 6, 7)), "-12345-06-07");

  const int64_t d = day_of(2015, 7, 21);
  // Zero seconds are left out and offset 0 is written as Z. Offset seconds are printed only when
  // present: 5415 is 01:30:15, while -5400 stops at the minutes.
  EXPECT_EQ(format_datetime(d, 12 * kH, 0, std::nullopt), "2015-07-21T12:00Z");
  EXPECT_EQ(format_datetime(d, 12 * kH, 7'200, std::string("Europe/Berlin")),
            "2015-07-21T12:00+02:00[Europe/Berlin]");
  EXPECT_EQ(format_time_with_offset(12 * kH + 30 * kM + 30 * kS, 5'415), "12:30:30+01:30:15");
  EXPECT_EQ(format_time_with_offset(12 * kH + 500'000, -5'400), "12:00:00.0005-01:30");
  EXPECT_EQ(format_local_datetime(d, 12 * kH), "2015-07-21T12:00");
  // Second 59 with 1.5 s of nanoseconds is a leap second and prints as 60.5, without carrying into
  // the next minute.
  EXPECT_EQ(format_time_of_day({23, 59, 59, 1'500'000'000, TimePrecision::kFraction}),
            "23:59:60.5");

  // Unlike the formatters above, the seconds are written even when zero. Nanoseconds count forward
  // from the second, so -1 s plus 0.25 s is 23:59:59.25. A full extra second is allowed only when
  // the second of the minute is 59, and 2'000'000'000 is always too much. An instant beyond the
  // supported dates gives nullopt instead of a wrong text.
  EXPECT_EQ(format_utc_instant(0, 0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_utc_instant(-1, 250'000'000), "1969-12-31T23:59:59.25Z");
  EXPECT_EQ(format_utc_instant(59, 1'500'000'000), "1970-01-01T00:00:60.5Z");
  EXPECT_EQ(format_utc_instant(58, 1'500'000'000), std::nullopt);
  EXPECT_EQ(format_utc_instant(0, 2'000'000'000), std::nullopt);
  EXPECT_EQ(format_utc_instant(std::numeric_limits<int64_t>::max(), 0), std::nullopt);
}

TEST(TemporalTextTest, CanonicalTexts) {
  EXPECT_EQ(normalize_date_text(" 2015W302 "), "2015-07-21");
  // The written precision is kept: 12:00:00 keeps its zero seconds and 1200 gets none. Only
  // trailing zeros of a fraction are dropped, as .100 becomes .1 below.
  EXPECT_EQ(normalize_local_time_text("12:00:00"), "12:00:00");
  EXPECT_EQ(normalize_local_time_text("1200"), "12:00");
  EXPECT_EQ(normalize_local_time_text("12:00+01:00"), std::nullopt);
  EXPECT_EQ(normalize_time_text("12:00:00.100+0100"), "12:00:00.1+01:00");
  // Stricter than parsing: parse_offset_time_text takes a missing offset as UTC, but here the text
  // is refused. In the same way a date alone is no local date-time below.
  EXPECT_EQ(normalize_time_text("12:00"), std::nullopt);
  EXPECT_EQ(normalize_local_datetime_text("20150721T1200"), "2015-07-21T12:00");
  EXPECT_EQ(normalize_local_datetime_text("2015-07-21"), std::nullopt);
  EXPECT_EQ(normalize_datetime_text("2015-07-21T12:00:00+01:30:15"),
            "2015-07-21T12:00:00+01:30:15");
  EXPECT_EQ(normalize_datetime_text("2015-07-21T12:00[Europe/Berlin]"),
            "2015-07-21T12:00+02:00[Europe/Berlin]");
  EXPECT_EQ(normalize_datetime_text("2015-07-21T12:00"), std::nullopt);
  // 1 year and 14 months are 26 months, written as 2 years and 2 months.
  EXPECT_EQ(normalize_duration_text("P1Y14M"), "P2Y2M");
  EXPECT_EQ(normalize_duration_text("1D"), std::nullopt);
}

}  // namespace
}  // namespace kw::rel::temporal_text_test

namespace kw::rel::temporal_text_test {
namespace {

TEST(DurationTextTest, LargeDurationsReadBackExactly) {
  // 36 years and 8 months make 440 months. The time part is -(9'950'400 + 1'680 + 46.115275242) s
  // = -9'952'126.115275242 s, stored as -9'952'127 s plus 884'724'758 ns.
  EXPECT_EQ(parse_duration_string("P-36Y-8M-930DT-2764H-28M-46.115275242S"),
            (Duration{-440, -930, -9'952'127, 884'724'758}));
  // Half a nanosecond rounds away from zero in both directions, giving 1 ns and -1 ns.
  EXPECT_EQ(parse_duration_string("PT0.0000000005S"), (Duration{0, 0, 0, 1}));
  EXPECT_EQ(parse_duration_string("PT-0.0000000005S"), (Duration{0, 0, -1, 999'999'999}));
  // Fractions from different units meet in the seconds: half a day is 43'200 s, plus 1.5 s.
  EXPECT_EQ(parse_duration_string("P0.5DT1.5S"), (Duration{0, 0, 43'201, 500'000'000}));
  // Seeded, so that a failure names a reproducible duration.
  std::mt19937_64 rng(15);
  // The signs of months, days and seconds are drawn independently, so mixed signs are covered.
  // Nanoseconds stay within 0 to 999'999'999, the only form the parser returns; a value outside it
  // could not compare equal after the round trip.
  std::uniform_int_distribution<int64_t> months(-10'000, 10'000);
  std::uniform_int_distribution<int64_t> days(-100'000, 100'000);
  std::uniform_int_distribution<int64_t> seconds(-50'000'000'000, 50'000'000'000);
  std::uniform_int_distribution<int64_t> nanos(0, 999'999'999);
  for (int i = 0; i < 2'000; ++i) {
    // Braces evaluate their elements from left to right, so the draws reach the generator in a
    // fixed order. Function arguments would not guarantee that.
    const Duration d{months(rng), days(rng), seconds(rng), nanos(rng)};
    const std::string text = format_duration(d);
    EXPECT_EQ(parse_duration_string(text), d) << text;
  }
}

}  // namespace
}  // namespace kw::rel::temporal_text_test
