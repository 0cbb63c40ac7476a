/*
 * Checks the conversions between epoch days, calendar dates, ISO week dates and ordinal days, and
 * the lookup of date, time, zone and duration parts by name. Day 0 is 1970-01-01, and earlier days
 * are negative. Most expectations are written through day_of, so they rest on epoch_day_from_ymd,
 * which the first two tests pin against plain numbers and validity rules. Impossible dates,
 * unknown names and results that overflow are expected to come back empty. The tests share no
 * state and can run in any order.
 */
#include "rel/temporal/calendar.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "rel/temporal/temporal_components.h"

namespace kw::rel::calendar_test {
namespace {

// Dereferences the result unchecked, so it may only be given dates that exist.
int64_t day_of(int64_t y, uint32_t m, uint32_t d) { return *epoch_day_from_ymd(y, m, d); }

TEST(CalendarTest, YmdValidation) {
  struct Case {
    int64_t year;
    uint32_t month;
    uint32_t day;
    bool valid;
  };
  // The February rows cover the whole leap year rule: 2024 divides by 4, 1900 divides by 100 but
  // not by 400, and 2000 divides by 400.
  const Case cases[] = {
      {2023, 2, 29, false}, {2024, 2, 29, true}, {2000, 2, 29, true}, {1900, 2, 29, false},
      {2023, 13, 1, false}, {2023, 0, 1, false}, {2023, 4, 31, false}, {2023, 4, 0, false},
      {2023, 12, 31, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(epoch_day_from_ymd(c.year, c.month, c.day).has_value(), c.valid)
        << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(CalendarTest, EpochDayRoundTripsAcrossEras) {
  EXPECT_EQ(day_of(1970, 1, 1), 0);
  EXPECT_EQ(day_of(1969, 12, 31), -1);
  // Year 0 exists in this numbering and is a leap year, so the day before this one, -719'469 in
  // the loop below, is 29 February.
  EXPECT_EQ(day_of(0, 3, 1), -719'468);
  // Covers both sides of that boundary, the epoch, the leap day 2000-02-29 (11'016), and days far
  // too large for 32 bits in both directions.
  for (const int64_t day : {int64_t{-719'468}, int64_t{-719'469}, int64_t{-1'000'000'000},
                            int64_t{0}, int64_t{11'016}, int64_t{95'000'000'000}}) {
    const YearMonthDay ymd = ymd_of_epoch_day(day);
    EXPECT_EQ(epoch_day_from_ymd(ymd.year, ymd.month, ymd.day), day) << day;
  }
  EXPECT_EQ(ymd_of_epoch_day(day_of(-44, 3, 15)), (YearMonthDay{-44, 3, 15}));
  // Beyond 64-bit epoch days the conversion has no answer instead of wrapping.
  EXPECT_FALSE(epoch_day_from_ymd(std::numeric_limits<int64_t>::max(), 1, 1));
}

TEST(CalendarTest, DateComponents) {
  struct Case {
    int64_t day;
    const char* name;
    int64_t value;
  };
  // Week days run from Monday as 1, so the epoch, a Thursday, gives 4. The week year can differ
  // from the calendar year: 2021-01-03 is a Sunday and still in week 53 of 2020, while Monday
  // 2024-12-30 opens week 1 of 2025. For 2015-08-15 the day of quarter is 31 days of July plus 15,
  // which is 46.
  const Case cases[] = {
      {0, "year", 1970},
      {0, "month", 1},
      {0, "day", 1},
      {0, "weekDay", 4},
      {0, "week", 1},
      {0, "weekYear", 1970},
      {0, "ordinalDay", 1},
      {0, "quarter", 1},
      {0, "dayOfQuarter", 1},
      {day_of(2021, 1, 3), "weekYear", 2020},
      {day_of(2021, 1, 3), "week", 53},
      {day_of(2020, 12, 31), "weekYear", 2020},
      {day_of(2020, 12, 31), "week", 53},
      {day_of(2024, 12, 30), "weekYear", 2025},
      {day_of(2024, 12, 30), "week", 1},
      {day_of(2015, 8, 15), "dayOfQuarter", 46},
      {day_of(2016, 12, 31), "ordinalDay", 366},
      {day_of(-1, 12, 31), "weekDay", 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(date_component(c.day, c.name), c.value) << c.day << " " << c.name;
  }
  // Names match by exact case, so "Year" and "weekday" are unknown.
  EXPECT_EQ(date_component(0, "Year"), std::nullopt);
  EXPECT_FALSE(is_date_field_name("weekday"));
  EXPECT_TRUE(is_date_field_name("dayOfQuarter"));
}

TEST(CalendarTest, IsoWeekDates) {
  // 2020 has 53 ISO weeks and 2021 only 52, so the same week number is valid in one year and empty
  // in the other.
  EXPECT_EQ(epoch_day_from_iso_week(2020, 53, 1), day_of(2020, 12, 28));
  EXPECT_EQ(epoch_day_from_iso_week(2021, 53, 1), std::nullopt);
  // Week 1 may begin in the previous calendar year.
  EXPECT_EQ(epoch_day_from_iso_week(2015, 1, 1), day_of(2014, 12, 29));
  EXPECT_EQ(epoch_day_from_iso_week(2015, 30, 0), std::nullopt);
  EXPECT_EQ(epoch_day_from_iso_week(2015, 30, 8), std::nullopt);
  EXPECT_EQ(epoch_day_from_iso_week(2015, 0, 1), std::nullopt);
  // Every day of a span reads back through its week date.
  for (int64_t d = day_of(1999, 12, 1); d < day_of(2001, 2, 1); ++d) {
    const IsoWeek w = iso_week_of_epoch_day(d);
    // The week year has to be passed, not the calendar year: 2000-01-01 lies in week 52 of 1999.
    EXPECT_EQ(epoch_day_from_iso_week(w.week_year, w.week, iso_day_of_week(d)), d);
  }
}

TEST(CalendarTest, OrdinalAndMonthArithmetic) {
  EXPECT_EQ(epoch_day_from_ordinal(2016, 366), day_of(2016, 12, 31));
  EXPECT_EQ(epoch_day_from_ordinal(2015, 366), std::nullopt);
  EXPECT_EQ(epoch_day_from_ordinal(2015, 0), std::nullopt);
  // A day that the target month lacks is clamped to its last day instead of spilling into the next
  // month. Going back 13 months from 2015-03-31 lands in February 2014 and gives the 28th.
  EXPECT_EQ(add_months_to_epoch_day(day_of(2015, 1, 31), 1), day_of(2015, 2, 28));
  EXPECT_EQ(add_months_to_epoch_day(day_of(2016, 1, 31), 1), day_of(2016, 2, 29));
  EXPECT_EQ(add_months_to_epoch_day(day_of(2015, 3, 31), -13), day_of(2014, 2, 28));
  EXPECT_EQ(add_months_to_epoch_day(day_of(0, 1, 15), -1), day_of(-1, 12, 15));
}

TEST(CalendarTest, TimeEpochAndDurationComponents) {
  // The last nanosecond of a day, which puts every field at its maximum.
  const int64_t last = 86'399'999'999'999;
  EXPECT_EQ(time_component(last, "hour"), 23);
  EXPECT_EQ(time_component(last, "minute"), 59);
  EXPECT_EQ(time_component(last, "second"), 59);
  EXPECT_EQ(time_component(last, "millisecond"), 999);
  // The sub-second parts each count from the start of the second, so microsecond includes the
  // milliseconds and reads 999'999, not 999.
  EXPECT_EQ(time_component(last, "microsecond"), 999'999);
  EXPECT_EQ(time_component(last, "nanosecond"), 999'999'999);
  EXPECT_EQ(time_component(last, "Hour"), std::nullopt);

  // The offset is subtracted to get from local time to UTC, and the half second is dropped: 86'400
  // + 1 - 3'600 = 82'801.
  EXPECT_EQ(epoch_component(1, 1'500'000'000, 3'600, "epochSeconds"), 86'400 + 1 - 3'600);
  EXPECT_EQ(epoch_component(0, 1'500'000'000, 0, "epochMillis"), 1'500);
  EXPECT_EQ(epoch_component(0, 0, 0, "epochNanos"), std::nullopt);

  EXPECT_EQ(zone_component(5'415, std::nullopt, "timezone"), "+01:30:15");
  // "timezone" prefers the zone name and falls back to the offset text, whereas "offset" ignores
  // the name.
  EXPECT_EQ(zone_component(3'600, std::string("Europe/Berlin"), "timezone"), "Europe/Berlin");
  EXPECT_EQ(zone_component(3'600, std::string("Europe/Berlin"), "offset"), "+01:00");
  EXPECT_EQ(zone_component(0, std::nullopt, "offset"), "Z");

  struct Case {
    Duration duration;
    const char* name;
    std::optional<int64_t> value;
  };
  // Parts of a negative duration truncate toward zero: -14 months is -1 year and -2 months, or -4
  // quarters and -2 months. The fields -1 s and 500'000'000 ns together mean minus half a second,
  // hence -500 milliseconds, though "seconds" reads the stored -1. Totals that exceed 64 bits come
  // back empty.
  const Case cases[] = {
      {{-14, 0, 0, 0}, "years", -1},
      {{-14, 0, 0, 0}, "monthsOfYear", -2},
      {{-14, 0, 0, 0}, "quartersOfYear", 0},
      {{-14, 0, 0, 0}, "quarters", -4},
      {{-14, 0, 0, 0}, "monthsOfQuarter", -2},
      {{0, 0, -1, 500'000'000}, "milliseconds", -500},
      {{0, 0, -1, 500'000'000}, "seconds", -1},
      {{0, 0, -1, 500'000'000}, "nanosecondsOfSecond", 500'000'000},
      {{0, 0, 3'725, 0}, "minutesOfHour", 2},
      {{0, 0, 3'725, 0}, "secondsOfMinute", 5},
      {{0, 0, 3'725, 0}, "hours", 1},
      {{0, 15, 0, 0}, "weeks", 2},
      {{0, 15, 0, 0}, "daysOfWeek", 1},
      {{0, 0, std::numeric_limits<int64_t>::max(), 0}, "nanoseconds", std::nullopt},
      {{0, 0, std::numeric_limits<int64_t>::max(), 0}, "milliseconds", std::nullopt},
      {{0, 0, 9'000'000'000, 0}, "milliseconds", 9'000'000'000'000},
      {{1, 1, 1, 1}, "Months", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(duration_component(c.duration, c.name), c.value) << c.name;
  }
}

}  // namespace
}  // namespace kw::rel::calendar_test
