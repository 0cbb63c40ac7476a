/*
 * Checks the kernels that move a temporal value by a duration, measure the duration between two
 * values and parse duration text. Moves go through invoke under the registered function name,
 * while the other two kernels are called directly with their arguments and a row count. Inputs are
 * built as Arrow values by the shared fixtures and results are read back one row at a time. The
 * tests separate two kinds of failure: overflow and a wrong left operand make a move return an
 * error, while unusable input to the other two gives a null row.
 */
#include "rel/temporal/temporal_arith_kernels.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "rel/functions/function_fixture.h"
#include "rel/temporal/kernel_fixtures.h"

namespace kw::rel::temporal_arith_kernels_test {
namespace {

using namespace kw::rel::testing;

// An empty optional means the row is null; a kernel error fails the test instead, with its text in
// the message.
std::optional<Duration> duration_row(const relational::RelResult<std::shared_ptr<arrow::Array>>& r,
                                     int64_t row = 0) {
  EXPECT_TRUE(r) << r.error().to_string();
  return read_duration_row(as_struct(*r), row);
}

// A value moved by sign × duration through the function statements call.
relational::RelResult<std::shared_ptr<arrow::Array>> moved(arrow::Datum value, Duration d,
                                                          int64_t sign, int64_t rows = 1) {
  // The duration is a one-row array and the sign a scalar, so subtraction is the same call with
  // -1.
  return invoke("cypher_temporal_arith", {std::move(value), durations({d}), int64(sign)}, rows);
}

TEST(TemporalArithKernelsTest, TemporalPlusDuration) {
  const Duration month{1, 0, 0, 0};
  struct DateCase {
    int64_t day;
    Duration d;
    int64_t sign;
    int64_t want;
  };
  // Months clamp to the last day of the target month. On a date, the seconds part counts only in
  // whole days, cut toward zero: 23 hours or one second back leave day 100 alone, and both 86,400
  // and 86,401 seconds back give day 99.
  const DateCase date_cases[] = {
      {day_of(2024, 1, 31), month, 1, day_of(2024, 2, 29)},
      {day_of(2023, 1, 31), month, 1, day_of(2023, 2, 28)},
      {day_of(2024, 3, 31), month, -1, day_of(2024, 2, 29)},
      {100, Duration{0, 0, 23 * 3'600, 0}, 1, 100},
      {100, Duration{0, 0, 1, 0}, -1, 100},
      {100, Duration{0, 0, 86'400, 0}, -1, 99},
      {100, Duration{0, 0, 86'401, 0}, -1, 99},
  };
  for (const DateCase& c : date_cases) {
    auto out = moved(dates({c.day}), c.d, c.sign);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(read_date_row(as_struct(*out), 0), c.want) << c.day << " " << c.sign;
  }

  const int64_t jan1 = day_of(2024, 1, 1);
  struct LocalCase {
    LocalDateTimeValue value;
    Duration d;
    LocalDateTimeValue want;
  };
  // Here the time does carry into the date. Going back 24 h 30 min from midnight on 1 January
  // lands at 23:30 two days earlier, so the day is rounded down and the time of day stays
  // positive.
  const LocalCase local_cases[] = {
      {{jan1, 23 * kH + 30 * kM}, {0, 0, 3'600, 0}, {jan1 + 1, 30 * kM}},
      {{jan1, 0}, {0, 0, -(24 * 3'600 + 1'800), 0}, {jan1 - 2, 23 * kH + 30 * kM}},
  };
  for (const LocalCase& c : local_cases) {
    auto out = moved(local_datetimes({c.value}), c.d, 1);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(read_local_datetime_row(as_struct(*out), 0), c.want);
  }

  // A time has no date to move, so the extra day is dropped and the clock wraps: 23:00 plus two
  // hours is 01:00, with the offset unchanged.
  auto time = moved(times({TimeValue{23 * kH, 3'600}}), Duration{0, 1, 7'200, 0}, 1);
  ASSERT_TRUE(time);
  EXPECT_EQ(read_time_row(as_struct(*time), 0), (TimeValue{kH, 3'600}));

  // One sign serves both rows. Midnight minus a second wraps to 23:59:59, and the null row stays
  // null.
  auto local = invoke("cypher_temporal_arith",
                      {local_times({0, std::nullopt}), durations({Duration{0, 0, 1, 0}, Duration{0, 0, 1, 0}}),
                       int64(-1)},
                      2);
  ASSERT_TRUE(local) << local.error().to_string();
  EXPECT_EQ(static_cast<const arrow::Time64Array&>(**local).Value(0), 23 * kH + 59 * kM + 59 * kS);
  EXPECT_TRUE((*local)->IsNull(1));

  // A date-time in a named zone keeps its local time and takes the zone's offset there.
  const int64_t d = day_of(2021, 1, 10);
  // In January Berlin is at +01:00 and in July at +02:00, so noon stays noon while the offset goes
  // from 3,600 to 7,200.
  auto zoned = moved(datetimes({DateTimeValue{d, 12 * kH, 3'600, "Europe/Berlin"}}),
                     Duration{6, 0, 0, 0}, 1);
  ASSERT_TRUE(zoned) << zoned.error().to_string();
  EXPECT_EQ(read_datetime_row(as_struct(*zoned), 0),
            (DateTimeValue{day_of(2021, 7, 10), 12 * kH, 7'200, "Europe/Berlin"}));
}

TEST(TemporalArithKernelsTest, MovesBeyondSixtyFourBitsAreRefusedNotWrapped) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const arrow::Datum values[] = {dates({day_of(2024, 1, 1)}),
                                 local_datetimes({LocalDateTimeValue{day_of(2024, 1, 1), 0}})};
  for (const arrow::Datum& value : values) {
    // kMax days overflow when added to a day number above zero; kMax months overflow once turned
    // into days.
    for (const Duration& d : {Duration{0, kMax, 0, 0}, Duration{kMax, 0, 0, 0}}) {
      auto out = moved(value, d, 1);
      ASSERT_FALSE(out) << value.type()->ToString();
      EXPECT_EQ(out.error().message(), "duration arithmetic overflowed i64");
    }
  }
  // A plain integer is an error here and not a null, and the message names the argument's type.
  auto bad = moved(int64(1), Duration{}, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "cypher_temporal_arith: left operand is not a temporal value (Int64)");
}

TEST(TemporalArithKernelsTest, DurationBetweenAndParse) {
  // 31 January plus a month clamps to 29 February 10:00, as 2024 is a leap year, leaving 23 hours
  // to 1 March 09:00. The whole span is 29 days and 23 hours, or 2,588,400 s.
  const arrow::Datum a = local_datetimes({LocalDateTimeValue{day_of(2024, 1, 31), 10 * kH}});
  const arrow::Datum b = local_datetimes({LocalDateTimeValue{day_of(2024, 3, 1), 9 * kH}});
  struct Case {
    const char* name;
    std::optional<Duration> forward;
  };
  // Function names must match in lower case; the mixed-case spelling gives a null row.
  const Case cases[] = {
      {"duration.between", Duration{1, 0, 82'800, 0}},
      {"duration.inmonths", Duration{1, 0, 0, 0}},
      {"duration.indays", Duration{0, 29, 0, 0}},
      {"duration.inseconds", Duration{0, 0, 2'588'400, 0}},
      {"duration.inDays", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(duration_row(evaluate_duration_between({a, b, text(c.name)}, 1)), c.forward)
        << c.name;
  }
  // Backwards, a month before 1 March 09:00 is 1 February 09:00, and 23 more hours back reach 31
  // January 10:00.
  EXPECT_EQ(duration_row(evaluate_duration_between({b, a, text("duration.between")}, 1)),
            (Duration{-1, 0, -82'800, 0}));
  // The bare time borrows day 0 from the date, so the span is ten hours, which is no whole day in
  // the call after it.
  EXPECT_EQ(duration_row(evaluate_duration_between(
                {dates({0}), local_times({10 * kH}), text("duration.between")}, 1)),
            (Duration{0, 0, 36'000, 0}));
  EXPECT_EQ(duration_row(evaluate_duration_between(
                {dates({0}), local_times({10 * kH}), text("duration.indays")}, 1)),
            (Duration{}));
  // An integer operand yields null here, unlike in the move kernel.
  EXPECT_EQ(duration_row(evaluate_duration_between({int64(1), a, text("duration.between")}, 1)),
            std::nullopt);

  struct ParseCase {
    const char* text;
    std::optional<Duration> duration;
  };
  // Outer spaces are ignored and a sign belongs to a number, not before the P. Half a month
  // becomes 15 days and 18,873 s. In the dated form, one year and two months make 14 months, and
  // 04:05:06.5 makes 14,706 s plus half a second. A bare PT, a lower-case p or a missing P gives
  // null.
  const ParseCase parses[] = {
      {" PT1.5S ", Duration{0, 0, 1, 500'000'000}},
      {"P1.5M", Duration{1, 15, 18'873, 0}},
      {"P-1D", Duration{0, -1, 0, 0}},
      {"PT-0.5S", Duration{0, 0, -1, 500'000'000}},
      {"P0001-02-03T04:05:06.5", Duration{14, 3, 14'706, 500'000'000}},
      {"-P1D", std::nullopt},
      {"PT", std::nullopt},
      {"p1d", std::nullopt},
      {"1D", std::nullopt},
  };
  for (const ParseCase& c : parses) {
    EXPECT_EQ(duration_row(evaluate_duration_parse({text(c.text)}, 1)), c.duration) << c.text;
  }
}

}  // namespace
}  // namespace kw::rel::temporal_arith_kernels_test
