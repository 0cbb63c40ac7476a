/*
 * Checks how the span between two temporal operands is measured in months, days, seconds and
 * nanoseconds. Small builders fill in the parts an operand has, and the tests pass pairs of them
 * to the library and compare with fixed answers. An operand that lacks a date, offset or zone can
 * take it from the other side, so the pairing matters as much as the values. Results have two
 * layers: an outer error when arithmetic leaves 64 bits, and an inner empty value when no span
 * exists.
 */
#include "rel/temporal/duration_between.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "rel/temporal/calendar.h"

namespace kw::rel::duration_between_test {
namespace {

// Pass real calendar dates only: the conversion's result is dereferenced without a check.
int64_t day_of(int64_t y, uint32_t m, uint32_t d) { return *epoch_day_from_ymd(y, m, d); }

constexpr int64_t kH = 3'600'000'000'000;

// The fields are day, nanoseconds of the day, offset in seconds and zone. A date carries time 0,
// so it counts from midnight.
TemporalOperand date(int64_t d) { return {d, 0, std::nullopt, std::nullopt}; }
TemporalOperand local_dt(int64_t d, int64_t t) { return {d, t, std::nullopt, std::nullopt}; }
TemporalOperand local_time(int64_t t) { return {std::nullopt, t, std::nullopt, std::nullopt}; }
TemporalOperand time(int64_t t, int32_t offset) { return {std::nullopt, t, offset, std::nullopt}; }
TemporalOperand zoned(int64_t d, int64_t t, int32_t offset, std::string zone) {
  return {d, t, offset, std::move(zone)};
}

TEST(DurationBetweenTest, Modes) {
  using Mode = DurationBetweenMode;
  struct Case {
    const char* what;
    TemporalOperand from;
    TemporalOperand to;
    Mode mode;
    std::optional<Duration> result;
  };
  // From 21 July 12:00 to 21 August 11:00 is one hour short of a month, so whole months are 0 and
  // the rest is 30 days and 23 hours (82,800 s). In seconds alone that is 30 × 86,400 + 82,800 =
  // 2,674,800.
  const TemporalOperand a = local_dt(day_of(2015, 7, 21), 12 * kH);
  const TemporalOperand b = local_dt(day_of(2015, 8, 21), 11 * kH);
  // Months are taken first and clamp to the month's end: 31 January plus one month is 28 February,
  // leaving one day to 1 March. A negative fraction is stored with nanos kept positive, so minus
  // half a second is -1 s plus 500,000,000 ns. In Berlin 02:30 on 29 March 2015 is skipped by the
  // clock change, hence the empty result.
  const Case cases[] = {
      {"month end clamps", date(day_of(2015, 1, 31)), date(day_of(2015, 3, 1)), Mode::kBetween,
       Duration{1, 1, 0, 0}},
      {"backwards", date(day_of(2015, 3, 1)), date(day_of(2015, 1, 31)), Mode::kBetween,
       Duration{-1, -1, 0, 0}},
      {"time of day counts", a, b, Mode::kBetween, Duration{0, 30, 82'800, 0}},
      {"in months", a, b, Mode::kInMonths, Duration{0, 0, 0, 0}},
      {"in days", a, b, Mode::kInDays, Duration{0, 30, 0, 0}},
      {"in seconds", a, b, Mode::kInSeconds, Duration{0, 0, 2'674'800, 0}},
      {"both offsets compare in UTC", time(12 * kH, 3'600), time(12 * kH, 7'200), Mode::kBetween,
       Duration{0, 0, -3'600, 0}},
      {"one offset is ignored", local_time(12 * kH), time(13 * kH, 18'000), Mode::kBetween,
       Duration{0, 0, 3'600, 0}},
      {"in days without dates", local_time(0), local_time(kH), Mode::kInDays, Duration{}},
      {"date and time share the date", date(day_of(2015, 7, 21)), local_time(10 * kH),
       Mode::kInSeconds, Duration{0, 0, 36'000, 0}},
      {"negative fraction", local_time(10 * kH + 500'000'000), local_time(10 * kH),
       Mode::kBetween, Duration{0, 0, -1, 500'000'000}},
      {"local read in the zone",
       local_dt(day_of(2015, 7, 21), 12 * kH),
       zoned(day_of(2015, 7, 21), 12 * kH, 7'200, "Europe/Berlin"), Mode::kInSeconds,
       Duration{}},
      {"local in the zone's gap", local_dt(day_of(2015, 3, 29), 2 * kH + kH / 2),
       zoned(day_of(2015, 7, 21), 12 * kH, 7'200, "Europe/Berlin"), Mode::kInSeconds,
       std::nullopt},
      {"dated offsets move to UTC", zoned(day_of(2015, 7, 21), kH, 7'200, "Europe/Berlin"),
       zoned(day_of(2015, 7, 20), 23 * kH, 0, "UTC"), Mode::kBetween, Duration{}},
  };
  for (const Case& c : cases) {
    const auto got = duration_between(c.from, c.to, c.mode);
    // An empty span is still a successful call, so the outer result must hold a value before the
    // inner optional is compared.
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(*got, c.result) << c.what;
  }
}

TEST(DurationBetweenTest, SpansBeyondSixtyFourBitsAreRefused) {
  using Mode = DurationBetweenMode;
  // One such day number fits in 64 bits, but the distance between the two, 1.8e19, is past the
  // limit of about 9.22e18.
  constexpr int64_t kFar = 9'000'000'000'000'000'000;
  struct Case {
    Mode mode;
    bool refused;
  };
  // Nine quintillion days either side of 1970: the days and seconds between leave 64 bits;
  // the months, and the days left over after them, do not.
  const Case cases[] = {{Mode::kInSeconds, true},
                        {Mode::kInDays, true},
                        {Mode::kBetween, false},
                        {Mode::kInMonths, false}};
  for (const Case& c : cases) {
    const auto got = duration_between(date(-kFar), date(kFar), c.mode);
    EXPECT_EQ(!got.has_value(), c.refused) << static_cast<int>(c.mode);
    if (!got) {
      EXPECT_EQ(got.error().message(), "duration arithmetic overflowed i64");
    }
  }
}

// The count is cut toward zero, with the time of day included: from 31 January 01:00 to 28
// February 00:00 the clamped month is an hour short, so the answer is 0.
TEST(DurationBetweenTest, MonthsBetweenCountsTowardZero) {
  const int64_t jan31 = day_of(2015, 1, 31);
  EXPECT_EQ(months_between(jan31, 0, day_of(2015, 2, 28), 0), 1);
  EXPECT_EQ(months_between(jan31, kH, day_of(2015, 2, 28), 0), 0);
  EXPECT_EQ(months_between(day_of(2015, 3, 1), 0, jan31, 0), -1);
  EXPECT_EQ(months_between(day_of(2015, 3, 31), 0, day_of(2015, 3, 1), 0), 0);
  EXPECT_EQ(months_between(day_of(2016, 2, 29), 0, day_of(2017, 2, 28), 0), 12);
}

// The second operand supplies what the first lacks. 01:00 at +02:00 borrows day 5 and becomes
// 23:00 on day 4; local 01:00 borrows both day 5 and -01:00 and becomes 02:00. Without a date or
// an offset on either side there is no UTC value.
TEST(DurationBetweenTest, OperandToUtc) {
  EXPECT_EQ(operand_to_utc(local_time(0), local_time(0)), std::nullopt);
  EXPECT_EQ(operand_to_utc(time(kH, 7'200), date(5)), (UtcDateTime{4, 23 * kH}));
  EXPECT_EQ(operand_to_utc(local_time(kH), time(0, -3'600)), std::nullopt);
  const TemporalOperand dated_offset{5, 0, -3'600, std::nullopt};
  EXPECT_EQ(operand_to_utc(local_time(kH), dated_offset), (UtcDateTime{5, 2 * kH}));
}

}  // namespace
}  // namespace kw::rel::duration_between_test
