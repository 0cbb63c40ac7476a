#include "rel/temporal/time_zone.h"

#include <optional>

#include <gtest/gtest.h>

#include "rel/temporal/calendar.h"

namespace kw::rel {
namespace {

int64_t day_of(int64_t y, uint32_t m, uint32_t d) { return *epoch_day_from_ymd(y, m, d); }

TEST(TimeZoneTest, OffsetAtLocalTime) {
  struct Case {
    int64_t day;
    uint32_t hour;
    uint32_t minute;
    const char* zone;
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
  EXPECT_EQ(zone_offset_at_utc(summer, "Nowhere"), std::nullopt);
  EXPECT_TRUE(is_known_zone("Europe/Berlin"));
  EXPECT_FALSE(is_known_zone("../../etc/passwd"));
}

}  // namespace
}  // namespace kw::rel
