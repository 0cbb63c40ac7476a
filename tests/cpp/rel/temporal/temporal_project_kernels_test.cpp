/*
 * Feeds sources, component overrides and a zone to the projection kernels and compares the rows
 * they produce with exact values. The kernels take one flat positional list: the sources come
 * first, then a fixed run of override slots (14 for date-times, 8 for dates, 6 for times), then
 * the zone for the zoned kinds. The helpers build that list, evaluate it and read row 0 back as an
 * optional. An input that cannot form a value must give an absent row, while a failed evaluation
 * fails the test.
 */
#include "rel/temporal/temporal_project_kernels.h"

#include <gtest/gtest.h>

#include "rel/temporal/kernel_fixtures.h"

namespace kw::rel::temporal_project_kernels_test {
namespace {

using namespace kw::rel::testing;

// The zone has to be appended after the overrides, hence the nested concat; put earlier it would
// land in an override slot.
std::optional<DateTimeValue> project_dt(arrow::Datum date, arrow::Datum time, arrow::Datum zone,
                                        std::vector<arrow::Datum> overrides = no_overrides(14)) {
  auto out = evaluate_datetime_project(
      concat(concat({std::move(date), std::move(time)}, overrides), {std::move(zone)}), 1);
  EXPECT_TRUE(out) << out.error().to_string();
  return read_datetime_row(as_struct(*out), 0);
}

// Same list as the zoned helper but without a zone at the end.
std::optional<LocalDateTimeValue> project_ldt(
    arrow::Datum date, arrow::Datum time, std::vector<arrow::Datum> overrides = no_overrides(14)) {
  auto out = evaluate_localdatetime_project(
      concat({std::move(date), std::move(time)}, overrides), 1);
  EXPECT_TRUE(out) << out.error().to_string();
  return read_local_datetime_row(as_struct(*out), 0);
}

TEST(TemporalProjectKernelsTest, DateTimeSources) {
  // Untyped nulls stand for absent sources, and the result then starts from day 0 at midnight.
  const arrow::Datum null_source = null_of(arrow::null());
  EXPECT_EQ(project_ldt(null_source, null_source), (LocalDateTimeValue{0, 0}));
  // Slot 0 is the year and slot 8 the hour. With only the year given, month and day fall back to
  // 1, so the row is 2020-01-01 at 07:00.
  std::vector<arrow::Datum> o = no_overrides(14);
  o[0] = int64(2020);
  o[8] = int64(7);
  EXPECT_EQ(project_ldt(null_source, null_source, o),
            (LocalDateTimeValue{day_of(2020, 1, 1), 7 * kH}));
  // A Date time source is midnight for a local date-time, nothing for a date-time.
  EXPECT_EQ(project_ldt(dates({5}), dates({6})), (LocalDateTimeValue{5, 0}));
  EXPECT_EQ(project_dt(dates({5}), dates({6}), null_text()), std::nullopt);
  // A local time carries no date, so it cannot serve as the date source.
  EXPECT_EQ(project_ldt(local_times({kH}), local_times({kH})), std::nullopt);

  const int64_t jan1 = day_of(2020, 1, 1);
  // 23:30 at +01:00 is 22:30Z, which is 01:30 at +03:00. The shift crosses midnight, so the
  // expected day is jan1 + 1.
  const arrow::Datum late = times({TimeValue{23 * kH + 30 * kM, 3'600}});
  EXPECT_EQ(project_dt(dates({jan1}), late, text("+03:00")),
            (DateTimeValue{jan1 + 1, kH + 30 * kM, 10'800, {}}));
  // With no zone argument the time source's own offset stays and nothing is shifted.
  EXPECT_EQ(project_dt(dates({jan1}), late, null_text()),
            (DateTimeValue{jan1, 23 * kH + 30 * kM, 3'600, {}}));
  // A local time has no instant to keep: 12:00 is read as Paris wall-clock time and takes the
  // winter offset of 3600.
  EXPECT_EQ(project_dt(dates({jan1}), local_times({12 * kH}), text("Europe/Paris")),
            (DateTimeValue{jan1, 12 * kH, 3'600, "Europe/Paris"}));
  // With an offset the instant is kept: 12:00Z is 13:00 in Paris in January.
  EXPECT_EQ(project_dt(dates({jan1}), times({TimeValue{12 * kH, 0}}), text("Europe/Paris")),
            (DateTimeValue{jan1, 13 * kH, 3'600, "Europe/Paris"}));
  EXPECT_EQ(project_dt(dates({jan1}), local_times({12 * kH}), text("Nowhere")), std::nullopt);
  // The date text gives only its day, so its 09:00 is dropped. The clock time 10:00 is kept and
  // the offset comes from Berlin's January rule, 3600, instead of the written +02:00.
  EXPECT_EQ(project_dt(text("2020-01-01T09:00"), text("T10:00+02:00[Europe/Berlin]"), null_text()),
            (DateTimeValue{jan1, 10 * kH, 3'600, "Europe/Berlin"}));
}

TEST(TemporalProjectKernelsTest, DatesAndTimes) {
  const auto project_date = [](arrow::Datum value) {
    auto out = evaluate_date_project(concat({std::move(value)}, no_overrides(8)), 1);
    EXPECT_TRUE(out) << out.error().to_string();
    return read_date_row(as_struct(*out), 0);
  };
  EXPECT_EQ(project_date(times({TimeValue{0, 0}})), std::nullopt);
  EXPECT_EQ(project_date(text("12:00")), std::nullopt);
  EXPECT_EQ(project_date(local_datetimes({LocalDateTimeValue{9, kH}})), 9);
  EXPECT_EQ(project_date(datetimes({DateTimeValue{8, kH, 0, {}}})), 8);

  const auto project_time = [](arrow::Datum value, arrow::Datum zone,
                               std::vector<arrow::Datum> overrides = no_overrides(6)) {
    auto out = evaluate_time_project(
        concat(concat({std::move(value)}, overrides), {std::move(zone)}), 1);
    EXPECT_TRUE(out) << out.error().to_string();
    return read_time_row(as_struct(*out), 0);
  };
  const int64_t t = 23 * kH + 30 * kM;
  // The same shift as for date-times, but a time has no day to carry into, so it wraps round to
  // 01:30.
  EXPECT_EQ(project_time(times({TimeValue{t, 3'600}}), text("+03:00")),
            (TimeValue{kH + 30 * kM, 10'800}));
  // A local time is only labelled with the offset. A region needs a date to yield one, so
  // Europe/Paris gives an absent row, and no zone at all means offset 0.
  EXPECT_EQ(project_time(local_times({t}), text("+03:00")), (TimeValue{t, 10'800}));
  EXPECT_EQ(project_time(local_times({t}), text("Europe/Paris")), std::nullopt);
  EXPECT_EQ(project_time(local_times({t}), null_text()), (TimeValue{t, 0}));

  // Slot 2 is the second and slot 3 the millisecond. 1500 ms exceeds a whole second, which is
  // accepted only on second 59: 59 s + 1.5 s is stored as 60.5 s of nanoseconds.
  std::vector<arrow::Datum> leap = no_overrides(6);
  leap[2] = int64(59);
  leap[3] = int64(1'500);
  EXPECT_EQ(project_time(local_times({0}), null_text(), leap),
            (TimeValue{59 * kS + 1'500'000'000, 0}));
  leap[2] = int64(58);
  EXPECT_EQ(project_time(local_times({0}), null_text(), leap), std::nullopt);

  // This kernel returns a plain Time64 array, not a struct, and a null input row stays null beside
  // a valid one.
  auto local = evaluate_localtime_project(
      concat({texts({"10:15", std::nullopt})}, no_overrides(6)), 2);
  ASSERT_TRUE(local);
  EXPECT_EQ(static_cast<const arrow::Time64Array&>(**local).Value(0), 10 * kH + 15 * kM);
  EXPECT_TRUE((*local)->IsNull(1));
}

}  // namespace
}  // namespace kw::rel::temporal_project_kernels_test
