/*
 * Checks offset lookup for named time zones, by local wall-clock time and by UTC instant, and the
 * parsing of POSIX rule strings that are then evaluated at an instant. The local lookup can have
 * no answer, because a wall-clock time may be skipped or repeated when clocks change. Dates go in
 * as epoch days, and offsets come back in seconds east of UTC.
 */
#include "rel/temporal/time_zone.h"

#include <optional>

#include <gtest/gtest.h>

#include "rel/temporal/calendar.h"
#include "rel/temporal/posix_tz_rule.h"

namespace kw::rel::time_zone_test {
namespace {

// Dereferences without a check, so the date must be one that epoch_day_from_ymd accepts.
int64_t day_of(int64_t y, uint32_t m, uint32_t d) { return *epoch_day_from_ymd(y, m, d); }

TEST(TimeZoneTest, OffsetAtLocalTime) {
  struct Case {
    int64_t day;
    uint32_t hour;
    uint32_t minute;
    const char* zone;
    // Seconds east of UTC, or nullopt when the local time is skipped, the zone name is not known,
    // or the hour or day is refused.
    std::optional<int32_t> offset;
  };
  const Case cases[] = {
      {day_of(2021, 7, 1), 12, 0, "Europe/Berlin", 7'200},
      {day_of(2021, 1, 1), 12, 0, "Europe/Berlin", 3'600},
      // Clocks go back at 03:00 on 31 October: 02:30 happens twice, the earlier one counts.
      {day_of(2021, 10, 31), 2, 30, "Europe/Berlin", 7'200},
      // Clocks go forward at 02:00 on 28 March: 02:30 never happens.
      {day_of(2021, 3, 28), 2, 30, "Europe/Berlin", std::nullopt},
      {day_of(2021, 7, 1), 12, 0, "America/New_York", -14'400},
      // Past the compiled transitions the zone's closing rule keeps daylight time going.
      {day_of(2100, 7, 1), 12, 0, "Europe/Berlin", 7'200},
      {day_of(2100, 1, 1), 12, 0, "Europe/Berlin", 3'600},
      {day_of(2100, 3, 28), 2, 30, "Europe/Berlin", std::nullopt},
      {day_of(2100, 10, 31), 2, 30, "Europe/Berlin", 7'200},
      {day_of(2100, 7, 1), 12, 0, "Australia/Sydney", 36'000},
      {day_of(2100, 1, 1), 12, 0, "Australia/Sydney", 39'600},
      // Before the first transition the local mean time holds (Berlin: +00:53:28).
      {day_of(1800, 7, 1), 12, 0, "Europe/Berlin", 3'208},
      {day_of(2021, 7, 1), 12, 0, "UTC", 0},
      {day_of(2021, 7, 1), 12, 0, "europe/berlin", std::nullopt},
      {day_of(2021, 7, 1), 12, 0, "Mars/Olympus", std::nullopt},
      {day_of(2021, 7, 1), 12, 0, "", std::nullopt},
      {day_of(2021, 7, 1), 24, 0, "UTC", std::nullopt},
      {day_of(262'143, 1, 1), 0, 0, "UTC", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zone_offset_at_local(c.day, c.hour, c.minute, 0, 0, c.zone), c.offset)
        << c.zone << " " << c.day << " " << c.hour;
  }
  // A leap second is only admitted at second 59.
  EXPECT_EQ(zone_offset_at_local(0, 23, 59, 59, 1'500'000'000, "UTC"), 0);
  EXPECT_EQ(zone_offset_at_local(0, 23, 59, 58, 1'500'000'000, "UTC"), std::nullopt);
}

TEST(TimeZoneTest, OffsetAtInstant) {
  const int64_t summer = day_of(2021, 7, 1) * 86'400;
  EXPECT_EQ(zone_offset_at_utc(summer, "Europe/Berlin"), 7'200);
  EXPECT_EQ(zone_offset_at_utc(summer, "Asia/Kolkata"), 19'800);
  EXPECT_EQ(zone_offset_at_utc(day_of(2100, 7, 1) * 86'400, "America/New_York"), -14'400);
  EXPECT_EQ(zone_offset_at_utc(day_of(2100, 12, 1) * 86'400, "America/New_York"), -18'000);
  EXPECT_EQ(zone_offset_at_utc(day_of(3000, 7, 1) * 86'400, "Asia/Kolkata"), 19'800);
  EXPECT_EQ(zone_offset_at_utc(summer, "Nowhere"), std::nullopt);
  EXPECT_TRUE(is_known_zone("Europe/Berlin"));
  EXPECT_FALSE(is_known_zone("../../etc/passwd"));
}

}  // namespace
}  // namespace kw::rel::time_zone_test

namespace kw::rel::time_zone_test {
namespace {

TEST(PosixTzRuleTest, ParsesAndEvaluatesRules) {
  const std::optional<PosixTzRule> berlin = parse_posix_tz_rule("CET-1CEST,M3.5.0,M10.5.0/3");
  ASSERT_TRUE(berlin);
  EXPECT_EQ(berlin->std_offset, 3'600);
  EXPECT_EQ(berlin->dst_offset, 7'200);
  // 2100-03-28 01:00 UTC is the change (last Sunday of March, 02:00 local).
  const int64_t change = *epoch_day_from_ymd(2100, 3, 28) * 86'400 + 3'600;
  // The new offset holds from the second of the change itself, so one second earlier must still
  // give 3'600. At one hour east, 02:00 local is 01:00 UTC, hence the 3'600 added to midnight.
  EXPECT_EQ(posix_rule_offset_at_utc(*berlin, change - 1), 3'600);
  EXPECT_EQ(posix_rule_offset_at_utc(*berlin, change), 7'200);

  const std::optional<PosixTzRule> quoted = parse_posix_tz_rule("<+0330>-3:30");
  ASSERT_TRUE(quoted);
  EXPECT_FALSE(quoted->has_dst);
  // POSIX counts offsets west of UTC as positive, so -3:30 lies east: 3 * 3'600 + 30 * 60 =
  // 12'600.
  EXPECT_EQ(quoted->std_offset, 12'600);

  const std::optional<PosixTzRule> julian = parse_posix_tz_rule("XST5XDT4,J60/-1,300/26");
  ASSERT_TRUE(julian);
  // The time after the slash may be negative or exceed 24 hours: /-1 is one hour before the day
  // begins, /26 is 93'600 seconds, two hours into the next day.
  EXPECT_EQ(julian->start.time, -3'600);
  EXPECT_EQ(julian->end.time, 26 * 3'600);

  // Refused in turn: empty text, a two-letter name, a name without an offset, a daylight name
  // without change rules, month 13, a missing second rule and a trailing character.
  for (const char* bad : {"", "CE-1", "CET", "CET-1CEST", "CET-1CEST,M13.5.0,M10.5.0",
                          "CET-1CEST,M3.5.0", "CET-1CEST,M3.5.0,M10.5.0/3x"}) {
    EXPECT_FALSE(parse_posix_tz_rule(bad)) << bad;
  }
}

}  // namespace
}  // namespace kw::rel::time_zone_test
