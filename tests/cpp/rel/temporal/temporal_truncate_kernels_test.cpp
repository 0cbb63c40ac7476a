/*
 * Exercises the truncation kernels, which cut a temporal value down to the start of a named unit
 * and then apply overrides and, for zoned kinds, a zone. Arguments are positional: value, unit,
 * the fixed run of override slots, then the zone if the kind has one. Inputs may be typed arrays
 * or texts. Unknown units, impossible overrides and values lacking a needed part must give an
 * absent row, which is distinct from a failed evaluation.
 */
#include "rel/temporal/temporal_truncate_kernels.h"

#include <gtest/gtest.h>

#include "rel/temporal/kernel_fixtures.h"

namespace kw::rel::temporal_truncate_kernels_test {
namespace {

using namespace kw::rel::testing;

// The unit goes in as a text datum right after the value, ahead of the eight override slots for
// dates.
std::optional<int64_t> truncate_date(arrow::Datum value, const std::string& unit,
                                     std::vector<arrow::Datum> overrides = no_overrides(8)) {
  auto out = evaluate_date_truncate(concat({std::move(value), text(unit)}, overrides), 1);
  EXPECT_TRUE(out) << out.error().to_string();
  return read_date_row(as_struct(*out), 0);
}

TEST(TemporalTruncateKernelsTest, DateUnitsAndOverrides) {
  struct Case {
    int64_t day;
    const char* unit;
    std::optional<int64_t> result;
  };
  // Truncation goes towards the past, also below zero: 1970-01-01 is a Thursday, so its week
  // starts on the Monday three days before the epoch, and year -5 falls in the decade from -10.
  // 2021-01-01 still belongs to week-year 2020, which starts on 2019-12-30. Unit names are matched
  // exactly, including case and spaces, and units shorter than a day do not apply to dates.
  const Case cases[] = {
      {day_of(1970, 1, 1), "week", day_of(1969, 12, 29)},
      {day_of(2021, 1, 1), "weekYear", day_of(2019, 12, 30)},
      {day_of(2021, 8, 15), "quarter", day_of(2021, 7, 1)},
      {day_of(-5, 6, 1), "decade", day_of(-10, 1, 1)},
      {day_of(-5, 6, 1), "century", day_of(-100, 1, 1)},
      {day_of(2021, 8, 15), "Week", std::nullopt},
      {day_of(2021, 8, 15), " week", std::nullopt},
      {day_of(2021, 8, 15), "nanosecond", std::nullopt},
      {day_of(2021, 8, 15), "hour", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncate_date(dates({c.day}), c.unit), c.result) << c.unit;
  }

  // Slot 2 is the day of the month.
  const auto with_day = [](arrow::Datum day) {
    std::vector<arrow::Datum> o = no_overrides(8);
    o[2] = std::move(day);
    return o;
  };
  const arrow::Datum feb15 = dates({day_of(2021, 2, 15)});
  // The override is applied after truncating to February 1. Day 31 does not exist there, so the
  // row is absent rather than clamped to the 28th or rolled into March.
  EXPECT_EQ(truncate_date(feb15, "month", with_day(int64(31))), std::nullopt);
  EXPECT_EQ(truncate_date(feb15, "month", with_day(int64(28))), day_of(2021, 2, 28));
  EXPECT_EQ(truncate_date(feb15, "month", with_day(int64(-1))), std::nullopt);
  EXPECT_EQ(truncate_date(feb15, "month"), day_of(2021, 2, 1));
  // Texts are read up to their 'T'; other values are turned into text first.
  EXPECT_EQ(truncate_date(text("2020-05-17T10:15:30"), "month"), day_of(2020, 5, 1));
  // The integer becomes the text 2020 and is read as a year, not as a count of days.
  EXPECT_EQ(truncate_date(int64(2020), "year"), day_of(2020, 1, 1));
  EXPECT_EQ(truncate_date(null_text(), "year"), std::nullopt);
  EXPECT_EQ(truncate_date(dates({0}), std::string()), std::nullopt);
}

TEST(TemporalTruncateKernelsTest, TimeAndLocalTime) {
  const auto truncate_time = [](arrow::Datum value, const std::string& unit, arrow::Datum zone) {
    auto out = evaluate_time_truncate(
        concat(concat({std::move(value), text(unit)}, no_overrides(6)), {std::move(zone)}), 1);
    EXPECT_TRUE(out) << out.error().to_string();
    return read_time_row(as_struct(*out), 0);
  };
  const arrow::Datum t = times({TimeValue{10 * kH + 35 * kM, 7'200}});
  EXPECT_EQ(truncate_time(t, "hour", null_text()), (TimeValue{10 * kH, 7'200}));
  // The new offset replaces the old one and the clock stays at 10:00. The projection kernel would
  // shift the clock to keep the instant.
  EXPECT_EQ(truncate_time(t, "hour", text("+05:00")), (TimeValue{10 * kH, 18'000}));
  // A region has no offset without a date. Units longer than a day are fine for a time, though,
  // and give midnight, as the next case shows.
  EXPECT_EQ(truncate_time(t, "hour", text("Europe/Paris")), std::nullopt);
  EXPECT_EQ(truncate_time(t, "year", null_text()), (TimeValue{0, 7'200}));
  // One nanosecond past the hour is cut off, and a local time without a zone gets offset 0.
  EXPECT_EQ(truncate_time(local_times({10 * kH + 1}), "minute", null_text()),
            (TimeValue{10 * kH, 0}));
  EXPECT_EQ(truncate_time(text("10:35:10+01:00"), "second", null_text()),
            (TimeValue{10 * kH + 35 * kM + 10 * kS, 3'600}));
  // A Date cannot become text: the call fails rather than giving a null row.
  EXPECT_FALSE(evaluate_time_truncate(
      concat(concat({dates({0}), text("hour")}, no_overrides(6)), {null_text()}), 1));

  // The single unit applies to both rows. Truncating to a day leaves midnight, and the null row
  // stays null.
  auto out = evaluate_localtime_truncate(
      concat({local_times({10 * kH + 35 * kM, std::nullopt}), text("day")}, no_overrides(6)), 2);
  ASSERT_TRUE(out);
  const auto& lt = static_cast<const arrow::Time64Array&>(**out);
  EXPECT_EQ(lt.Value(0), 0);
  EXPECT_TRUE(lt.IsNull(1));
}

TEST(TemporalTruncateKernelsTest, DateTimes) {
  const auto truncate_dt = [](arrow::Datum value, const std::string& unit, arrow::Datum zone) {
    auto out = evaluate_datetime_truncate(
        concat(concat({std::move(value), text(unit)}, no_overrides(14)), {std::move(zone)}), 1);
    EXPECT_TRUE(out) << out.error().to_string();
    return read_datetime_row(as_struct(*out), 0);
  };
  const int64_t d = day_of(2021, 3, 28);
  // Berlin moves to summer time at 02:00 that day: midnight still has the winter offset.
  const arrow::Datum berlin = datetimes({DateTimeValue{d, 12 * kH, 7'200, "Europe/Berlin"}});
  // The offset must be looked up again after truncation. Keeping the 7200 of noon would place
  // midnight an hour too early.
  EXPECT_EQ(truncate_dt(berlin, "day", null_text()),
            (DateTimeValue{d, 0, 3'600, "Europe/Berlin"}));
  // An explicit zone keeps the truncated clock time and replaces both offset and zone name. New
  // York is already on summer time on March 28, hence -14'400.
  EXPECT_EQ(truncate_dt(berlin, "hour", text("Z")), (DateTimeValue{d, 12 * kH, 0, {}}));
  EXPECT_EQ(truncate_dt(berlin, "hour", text("America/New_York")),
            (DateTimeValue{d, 12 * kH, -14'400, "America/New_York"}));
  EXPECT_EQ(truncate_dt(berlin, "hour", text("Nowhere")), std::nullopt);
  // A local date-time with no zone is taken as UTC. Times have no date at all, so they give an
  // absent row whatever the unit.
  EXPECT_EQ(truncate_dt(local_datetimes({LocalDateTimeValue{d, 13 * kH}}), "hour", null_text()),
            (DateTimeValue{d, 13 * kH, 0, {}}));
  EXPECT_EQ(truncate_dt(local_times({kH}), "hour", null_text()), std::nullopt);
  EXPECT_EQ(truncate_dt(times({TimeValue{kH, 0}}), "day", null_text()), std::nullopt);
  // A zone named without an offset is kept, at its summer offset after the change.
  EXPECT_EQ(truncate_dt(text("2021-03-28T12:30[Europe/Berlin]"), "hour", null_text()),
            (DateTimeValue{d, 12 * kH, 7'200, "Europe/Berlin"}));
  // Berlin's clocks jump from 02:00 to 03:00 that night, so neither 02:30 nor the truncated 02:00
  // exists.
  EXPECT_EQ(truncate_dt(text("2021-03-28T02:30[Europe/Berlin]"), "hour", null_text()),
            std::nullopt);

  const auto truncate_ldt = [](arrow::Datum value, const std::string& unit) {
    auto out = evaluate_localdatetime_truncate(
        concat({std::move(value), text(unit)}, no_overrides(14)), 1);
    EXPECT_TRUE(out) << out.error().to_string();
    return read_local_datetime_row(as_struct(*out), 0);
  };
  // A date counts as midnight, so a unit shorter than a day leaves it unchanged instead of being
  // refused as it is by the date kernel.
  EXPECT_EQ(truncate_ldt(dates({d}), "hour"), (LocalDateTimeValue{d, 0}));
  EXPECT_EQ(truncate_ldt(dates({d}), "month"), (LocalDateTimeValue{day_of(2021, 3, 1), 0}));
  EXPECT_EQ(truncate_ldt(local_times({kH}), "hour"), std::nullopt);
  // The zone and offset are dropped and the wall clock is kept: noon in Berlin stays 12:00 and is
  // not converted to UTC.
  EXPECT_EQ(truncate_ldt(berlin, "minute"), (LocalDateTimeValue{d, 12 * kH}));
}

}  // namespace
}  // namespace kw::rel::temporal_truncate_kernels_test
