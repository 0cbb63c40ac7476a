/*
 * Checks reading a single named field, such as a week or an offset, out of a date, time, date-time
 * or duration. Three kernels share one signature, so one table can pair each input with the kernel
 * that should read it. A field that doesn't apply, an unknown name or an unsuitable argument type
 * is expected to give a null, not an error.
 */
#include "rel/temporal/temporal_component_kernels.h"

#include <limits>

#include <gtest/gtest.h>

#include "rel/temporal/kernel_fixtures.h"

namespace kw::rel::temporal_component_kernels_test {
namespace {

using namespace kw::rel::testing;

using Evaluate = relational::RelResult<std::shared_ptr<arrow::Array>> (*)(
    const std::vector<arrow::Datum>&, int64_t);

std::optional<int64_t> component(Evaluate evaluate, arrow::Datum value, arrow::Datum name) {
  auto out = evaluate({std::move(value), std::move(name)}, 1);
  // The message is built only on failure, so the error is not read from a successful result.
  EXPECT_TRUE(out) << out.error().to_string();
  // The cast relies on the kernels returning an Int64 column even when the answer is null.
  const auto& column = static_cast<const arrow::Int64Array&>(**out);
  if (column.IsNull(0)) return std::nullopt;
  return column.Value(0);
}

TEST(TemporalComponentKernelsTest, Components) {
  struct Case {
    const char* what;
    Evaluate evaluate;
    arrow::Datum value;
    const char* name;
    std::optional<int64_t> result;
  };
  const arrow::Datum clock = local_times({10 * kH + 123'456'789});
  // 01:00 at +01:00 on day 0 is exactly the epoch, so both epoch fields must be 0.
  const arrow::Datum dt = datetimes({DateTimeValue{0, kH, 3'600, "Europe/Paris"}});
  // 1 January 2021 is a Friday in ISO week 53 of 2020, so the week year differs from the calendar
  // year.
  const arrow::Datum ldt = local_datetimes({LocalDateTimeValue{day_of(2021, 1, 1), kH}});
  // Weekdays run from Monday as 1, so day 0, a Thursday, is 4. Sub-second fields are cumulative:
  // 123,456,789 ns reads as 123 ms or 123,456 µs. Duration fields cut toward zero: -13 months is
  // -1 year and -1 month, and 14 months leave 2, not yet a quarter. 10,000,000,000 s is 1e19 ns,
  // past 64 bits, hence null. Dates have their own kernel, so the general one answers null for
  // them.
  const Case cases[] = {
      {"weekDay", evaluate_date_component, dates({0}), "weekDay", 4},
      {"week", evaluate_date_component, dates({day_of(2021, 1, 1)}), "week", 53},
      {"weekYear", evaluate_date_component, dates({day_of(2021, 1, 1)}), "weekYear", 2020},
      {"ordinalDay", evaluate_date_component, dates({-1}), "ordinalDay", 365},
      {"date of a local date-time", evaluate_date_component, ldt, "year", 2021},
      {"date of a time", evaluate_date_component, times({TimeValue{0, 0}}), "year",
       std::nullopt},
      {"capitalised", evaluate_date_component, dates({0}), "Year", std::nullopt},
      {"offset minutes", evaluate_temporal_component, times({TimeValue{0, -5'400}}),
       "offsetMinutes", -90},
      {"offset of a local date-time", evaluate_temporal_component, ldt, "offsetSeconds",
       std::nullopt},
      {"epoch of a local date-time", evaluate_temporal_component, ldt, "epochSeconds",
       std::nullopt},
      {"weekday of a time", evaluate_temporal_component, times({TimeValue{0, 0}}), "weekDay",
       std::nullopt},
      {"epochSeconds", evaluate_temporal_component, dt, "epochSeconds", 0},
      {"epochMillis", evaluate_temporal_component, dt, "epochMillis", 0},
      {"date field of a date-time", evaluate_temporal_component, dt, "month", 1},
      {"nanosecond", evaluate_temporal_component, clock, "nanosecond", 123'456'789},
      {"millisecond", evaluate_temporal_component, clock, "millisecond", 123},
      {"microsecond", evaluate_temporal_component, clock, "microsecond", 123'456},
      {"a date through the general kernel", evaluate_temporal_component, dates({0}), "year",
       std::nullopt},
      {"text", evaluate_temporal_component, text("10:00"), "hour", std::nullopt},
      {"years", evaluate_duration_component, durations({Duration{-13, 0, 0, 0}}), "years", -1},
      {"monthsOfYear", evaluate_duration_component, durations({Duration{-13, 0, 0, 0}}),
       "monthsOfYear", -1},
      {"quartersOfYear", evaluate_duration_component, durations({Duration{14, 0, 0, 0}}),
       "quartersOfYear", 0},
      {"nanoseconds overflow", evaluate_duration_component,
       durations({Duration{0, 0, 10'000'000'000, 0}}), "nanoseconds", std::nullopt},
      {"duration of a non-struct", evaluate_duration_component, int64(5), "days",
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(component(c.evaluate, c.value, text(c.name)), c.result) << c.what;
  }
  // A null field name gives a null result even though the date itself is valid.
  EXPECT_EQ(component(evaluate_date_component, dates({0}), null_text()), std::nullopt);
  // So does a name that isn't text.
  EXPECT_EQ(component(evaluate_temporal_component, clock, int64(1)), std::nullopt);
}

}  // namespace
}  // namespace kw::rel::temporal_component_kernels_test
