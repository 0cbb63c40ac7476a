/*
 * Checks building temporal values from a base plus overrides, truncating them to a unit and giving
 * a date-time a new zone. These are plain function calls on day numbers and nanoseconds of the
 * day, with no Arrow arrays. Fields that are not overridden come from the base, and a combination
 * that names no real date or time gives an empty optional rather than being clamped. Zone changes
 * depend on whether the input carried an offset: with one the instant is kept, without one the
 * wall clock.
 */
#include "rel/temporal/temporal_construct.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "rel/temporal/calendar.h"

namespace kw::rel::temporal_construct_test {
namespace {

// The result is dereferenced directly, so the date must exist.
int64_t day_of(int64_t y, uint32_t m, uint32_t d) { return *epoch_day_from_ymd(y, m, d); }

constexpr int64_t kH = 3'600'000'000'000;
constexpr int64_t kM = 60'000'000'000;
constexpr int64_t kS = 1'000'000'000;

TEST(TemporalConstructTest, DateOverrides) {
  struct Case {
    const char* what;
    int64_t base;
    DateOverrides overrides;
    std::optional<int64_t> result;
  };
  const int64_t base = day_of(2015, 7, 21);
  // The base is a Tuesday, so week 1 of 2015 gives Tuesday 30 December 2014, in the previous
  // calendar year. Quarter 2 has 91 days; quarter 1 has 90, or 91 in a leap year. 21 July is day
  // 21 of its quarter, so quarter 1 gives 21 January. The month 2^32 + 7 would pass as July if cut
  // to 32 bits, so it must be range-checked at full width.
  const Case cases[] = {
      {"week keeps the weekday", base, {.week = 1}, day_of(2014, 12, 30)},
      {"week 53 of a 52-week year", base, {.year = 2016, .week = 53}, std::nullopt},
      {"day of week alone", base, {.day_of_week = 7}, day_of(2015, 7, 26)},
      {"ordinal 366 in a leap year", base, {.year = 2016, .ordinal_day = 366},
       day_of(2016, 12, 31)},
      {"ordinal 366 otherwise", base, {.ordinal_day = 366}, std::nullopt},
      {"day 91 of quarter 2", base, {.quarter = 2, .day_of_quarter = 91}, day_of(2015, 6, 30)},
      {"day 92 of quarter 2", base, {.quarter = 2, .day_of_quarter = 92}, std::nullopt},
      {"day 91 of quarter 1", base, {.quarter = 1, .day_of_quarter = 91}, std::nullopt},
      {"day 91 of quarter 1, leap", base, {.year = 2016, .quarter = 1, .day_of_quarter = 91},
       day_of(2016, 3, 31)},
      {"quarter 5", base, {.quarter = 5}, std::nullopt},
      {"quarter keeps the day of quarter", base, {.quarter = 1}, day_of(2015, 1, 21)},
      {"month is not clamped", day_of(2015, 1, 31), {.month = 2}, std::nullopt},
      {"year and day", base, {.year = 2000, .day = 1}, day_of(2000, 7, 1)},
      {"month wider than 32 bits", base, {.month = (1ULL << 32) + 7}, std::nullopt},
      {"no overrides", base, {}, base},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(date_with_overrides(c.base, c.overrides), c.result) << c.what;
  }
}

TEST(TemporalConstructTest, TimeOverrides) {
  struct Case {
    const char* what;
    int64_t base;
    TimeOverrides overrides;
    std::optional<int64_t> result;
  };
  const int64_t base = 12 * kH + 34 * kM + 56 * kS + 789'123'456;
  // Setting the millisecond replaces just its three digits: .789123456 becomes .005123456.
  // Nanoseconds may reach past a second only when the second is 59: 23:59:59 plus 1.5 s is
  // 86,400.5 s, beyond the normal end of the day. That is why a base can exceed 24 hours, and why
  // it is reduced before the overrides apply: 01:00 plus a day, with minute 1, gives 01:01.
  const Case cases[] = {
      {"millisecond", base, {.millisecond = 5}, 12 * kH + 34 * kM + 56 * kS + 5'123'456},
      {"hour", base, {.hour = 1}, base - 11 * kH},
      {"leap second", 23 * kH + 59 * kM, {.second = 59, .nanosecond = 1'500'000'000},
       86'400'500'000'000},
      {"overflow without second 59", 0, {.second = 58, .nanosecond = 1'000'000'000},
       std::nullopt},
      {"negative sum", base, {.millisecond = -1, .microsecond = 0, .nanosecond = 0},
       std::nullopt},
      {"hour 24", base, {.hour = 24}, std::nullopt},
      {"base past midnight is reduced", kH + 86'400 * kS, {.minute = 1}, kH + kM},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(time_of_day_with_overrides(c.base, c.overrides), c.result) << c.what;
  }
}

TEST(TemporalConstructTest, Truncation) {
  const int64_t d = day_of(2015, 7, 21);
  struct DateCase {
    const char* unit;
    std::optional<int64_t> result;
  };
  // Weeks start on Monday, so the week year 2015 begins on 29 December 2014. Unit names are
  // case-sensitive, and a time unit such as hour is refused for a date.
  const DateCase dates[] = {
      {"day", d},
      {"week", day_of(2015, 7, 20)},
      {"month", day_of(2015, 7, 1)},
      {"quarter", day_of(2015, 7, 1)},
      {"year", day_of(2015, 1, 1)},
      {"weekYear", day_of(2014, 12, 29)},
      {"decade", day_of(2010, 1, 1)},
      {"century", day_of(2000, 1, 1)},
      {"millennium", day_of(2000, 1, 1)},
      {"Year", std::nullopt},
      {"hour", std::nullopt},
  };
  for (const DateCase& c : dates) EXPECT_EQ(truncate_epoch_day(d, c.unit), c.result) << c.unit;
  // Negative years round down, not toward zero: year -1 falls in the decade starting at -10 and
  // the millennium starting at -1000.
  EXPECT_EQ(truncate_epoch_day(day_of(-1, 5, 5), "decade"), day_of(-10, 1, 1));
  EXPECT_EQ(truncate_epoch_day(day_of(-1, 5, 5), "millennium"), day_of(-1'000, 1, 1));

  const int64_t t = 12 * kH + 34 * kM + 56 * kS + 789'000'000;
  EXPECT_EQ(truncate_time_of_day(t, "second"), 12 * kH + 34 * kM + 56 * kS);
  // The time already ends on a whole millisecond, so nothing is removed.
  EXPECT_EQ(truncate_time_of_day(t, "millisecond"), t);
  EXPECT_EQ(truncate_time_of_day(t, "hour"), 12 * kH);
  // For a time of day, the unit day means midnight, whereas nanosecond is not an accepted unit.
  EXPECT_EQ(truncate_time_of_day(t, "day"), 0);
  EXPECT_EQ(truncate_time_of_day(t, "nanosecond"), std::nullopt);
}

TEST(TemporalConstructTest, DateTimeWithTimezone) {
  const int64_t d = day_of(2015, 7, 21);
  const std::optional<std::string> none;
  // Wraps the literal in an optional string, so it can sit beside the empty one in the table.
  const auto zone = [](const char* z) { return std::optional<std::string>(z); };
  struct Case {
    const char* what;
    int64_t day;
    int64_t nanos;
    bool has_offset;
    int32_t offset;
    std::optional<std::string> current;
    std::optional<std::string> target;
    std::optional<DateTimeValue> result;
  };
  // With an offset, 12:00 at +01:00 becomes 14:00 at +03:00; without one, 12:00 stays and the
  // 3,600 is ignored. Offset text out of range, like +25:00, is looked up as a zone name and not
  // found. With no target the wall clock stays and the offset is worked out again: 7,200 from
  // Berlin's summer time although 0 was passed, or 0 when there is no zone. A wall clock inside a
  // zone's gap gives no result.
  const Case cases[] = {
      {"offset kept instant", d, 12 * kH, true, 3'600, none, zone("+03:00"),
       DateTimeValue{d, 14 * kH, 10'800, none}},
      {"offset kept wall clock", d, 12 * kH, false, 3'600, none, zone("+03:00"),
       DateTimeValue{d, 12 * kH, 10'800, none}},
      {"shift across midnight", d, 23 * kH, true, 0, none, zone("+02:00"),
       DateTimeValue{d + 1, kH, 7'200, none}},
      {"zone name kept instant", d, 12 * kH, true, 0, none, zone("Europe/Berlin"),
       DateTimeValue{d, 14 * kH, 7'200, zone("Europe/Berlin")}},
      {"zone name kept wall clock", d, 12 * kH, false, 0, none, zone("America/New_York"),
       DateTimeValue{d, 12 * kH, -14'400, zone("America/New_York")}},
      {"unknown zone", d, 12 * kH, true, 0, none, zone("Nowhere"), std::nullopt},
      {"bad offset text is a zone name", d, 12 * kH, true, 0, none, zone("+25:00"),
       std::nullopt},
      {"no target keeps the zone", d, 12 * kH, true, 0, zone("Europe/Berlin"), none,
       DateTimeValue{d, 12 * kH, 7'200, zone("Europe/Berlin")}},
      {"no target without offset", d, 12 * kH, false, 3'600, none, none,
       DateTimeValue{d, 12 * kH, 0, none}},
      {"wall clock in a gap", day_of(2015, 3, 29), 2 * kH + 30 * kM, false, 0, none,
       zone("Europe/Berlin"), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(datetime_with_timezone(c.day, c.nanos, c.has_offset, c.offset, c.current, c.target),
              c.result)
        << c.what;
  }
  // A day number at the 64-bit limit must give an empty result and not a wrapped date, even though
  // the shift only moves 00:00 to 01:00.
  EXPECT_EQ(datetime_with_timezone(std::numeric_limits<int64_t>::max(), 0, true, 0, none,
                                   zone("+01:00")),
            std::nullopt);
}

}  // namespace
}  // namespace kw::rel::temporal_construct_test
