/*
 * Calls temporal and duration functions by name on one or a few rows and compares the outcome as
 * text. Inputs are JSON for the struct types declared below, with scalars for arguments that are
 * the same on each row. Temporal and duration results mostly take a second call, to
 * `cypher_to_string`, before they are compared, while plain strings and numbers are shown
 * directly. Errors become text too, so one comparison covers success and failure.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "function_fixture.h"

namespace kw::rel::temporal_functions_test {
namespace {

using testing::arr;
using testing::invoke;
using testing::sc;
using testing::show;

// These constants are initialised from top to bottom, and the struct types below read `i64` and
// `ns`, so those two must stay first.
const auto i64 = arrow::int64();
const auto ns = arrow::time64(arrow::TimeUnit::NANO);
// `date` counts days from 1970-01-01, `time` is the local time of day in nanoseconds, and `offset`
// is in seconds east of UTC. A null `zone` means the offset is fixed.
const auto datetime = arrow::struct_({arrow::field("date", i64), arrow::field("time", ns),
                                      arrow::field("offset", arrow::int32()), arrow::field("zone", arrow::utf8())});
// The four parts stay separate because a month or a calendar day has no fixed number of seconds.
const auto duration = arrow::struct_({arrow::field("months", i64), arrow::field("days", i64),
                                      arrow::field("seconds", i64), arrow::field("nanos", i64)});

std::string dur(int64_t months, int64_t days, int64_t seconds, int64_t nanos = 0) {
  return "{\"months\":" + std::to_string(months) + ",\"days\":" + std::to_string(days) +
         ",\"seconds\":" + std::to_string(seconds) + ",\"nanos\":" + std::to_string(nanos) + "}";
}

// Text of the result through cypher_to_string.
std::string text(const relational::RelResult<std::shared_ptr<arrow::Array>>& r) {
  // A failed call yields its message here, and a failure while rendering yields one below; neither
  // stops the test.
  if (!r) return r.error().to_string();
  auto t = invoke("cypher_to_string", {*r}, (*r)->length());
  return t ? show(*t) : t.error().to_string();
}

// The offset stored with a named zone holds for the starting moment only. After the arithmetic it
// has to be looked up again from the zone, while a value without a zone name keeps its offset.
TEST(CypherTemporalArithTest, NamedZoneTakesTheOffsetAtTheResult) {
  // 2021-03-27T12:00+01:00[Europe/Paris]; summer time begins on the night of 27 to 28 March.
  const std::string paris = R"({"date":18713,"time":43200000000000,"offset":3600,"zone":"Europe/Paris"})";
  const std::string fixed = R"({"date":18713,"time":43200000000000,"offset":3600,"zone":null})";
  struct Case {
    std::string value;
    std::string duration;
    int64_t sign;
    std::string expected;
  };
  // One calendar day keeps the clock at 12:00 and changes the offset to +02:00. 86400 seconds is
  // elapsed time, and since the clocks skip an hour that night, it ends at 13:00. The sign of -1
  // subtracts the duration.
  const std::vector<Case> cases = {
      {paris, dur(0, 1, 0), 1, "[2021-03-28T12:00+02:00[Europe/Paris]]"},
      {paris, dur(0, 0, 86400), 1, "[2021-03-28T13:00+02:00[Europe/Paris]]"},
      {paris, dur(1, 0, 0), 1, "[2021-04-27T12:00+02:00[Europe/Paris]]"},
      {paris, dur(0, 0, 3600), -1, "[2021-03-27T11:00+01:00[Europe/Paris]]"},
      {fixed, dur(0, 1, 0), 1, "[2021-03-28T12:00+01:00]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(invoke("cypher_temporal_arith", {arr(datetime, "[" + c.value + "]"),
                                                    arr(duration, "[" + c.duration + "]"), sc(i64, std::to_string(c.sign))},
                          1)),
              c.expected)
        << c.duration;
  }
}

TEST(CypherDurationArithTest, DivisionByZeroAndOverflowAreErrors) {
  // The last argument chooses division when true and multiplication when false, so a zero factor
  // is an error here but gives PT0S further down.
  EXPECT_EQ(text(invoke("cypher_duration_scale",
                        {arr(duration, "[" + dur(1, 2, 3) + "]"), sc(i64, "0"), sc(arrow::boolean(), "true")}, 1)),
            "Execution error: duration division by zero");
  // 90 seconds divided by 2.0 is 45 seconds, and the null duration stays null.
  EXPECT_EQ(text(invoke("cypher_duration_scale",
                        {arr(duration, "[" + dur(0, 0, 90) + ", null]"), sc(arrow::float64(), "2.0"),
                         sc(arrow::boolean(), "true")},
                        2)),
            "[PT45S, null]");
  EXPECT_EQ(text(invoke("cypher_duration_scale",
                        {arr(duration, "[" + dur(0, 0, 90) + "]"), sc(i64, "0"), sc(arrow::boolean(), "false")}, 1)),
            "[PT0S]");
  EXPECT_EQ(text(invoke("cypher_duration_add",
                        {arr(duration, "[" + dur(0, 0, 9223372036854775807LL) + "]"),
                         arr(duration, "[" + dur(0, 0, 1) + "]"), sc(i64, "1")},
                        1)),
            "Execution error: duration arithmetic overflowed i64");
  // The seconds alone would still fit here. The nanoseconds add up to 1000000000, which carries
  // one more second into a field already at its maximum.
  EXPECT_EQ(text(invoke("cypher_duration_add",
                        {arr(duration, "[" + dur(0, 0, 9223372036854775807LL, 999999999) + "]"),
                         arr(duration, "[" + dur(0, 0, 0, 1) + "]"), sc(i64, "1")},
                        1)),
            "Execution error: duration arithmetic overflowed i64");
  // Fields are subtracted one by one: 14 - 2 months is 12, written as one year; the days and whole
  // seconds cancel; 0 - 500000000 nanoseconds leaves -0.5 seconds.
  EXPECT_EQ(text(invoke("cypher_duration_add",
                        {arr(duration, "[" + dur(14, 1, 30) + "]"), arr(duration, "[" + dur(2, 1, 30, 500000000) + "]"),
                         sc(i64, "-1")},
                        1)),
            "[P1YT-0.5S]");
}

TEST(CypherTemporalKernelsTest, RegisteredKernelsRunThroughTheRegistry) {
  const auto date = arrow::struct_({arrow::field("epoch_day", i64)});
  // Day 18713 is 2021-03-27, which gives the year here and, truncated to the month, 2021-03-01
  // below.
  auto year = invoke("cypher_date_component", {arr(date, R"([{"epoch_day":18713}, null])"), sc(arrow::utf8(), "\"year\"")}, 2);
  ASSERT_TRUE(year) << year.error().to_string();
  EXPECT_EQ(show(*year), "[2021, null]");
  // Text that is no duration gives null for its row, not an error for the batch.
  auto parsed = invoke("cypher_duration_parse", {arr(arrow::utf8(), R"(["P1Y2M", "x"])")}, 2);
  EXPECT_EQ(text(parsed), "[P1Y2M, null]");
  std::vector<arrow::Datum> truncate{arr(date, R"([{"epoch_day":18713}])"), sc(arrow::utf8(), "\"month\"")};
  // The function takes eight more arguments after the unit. Left null, they do not alter the
  // truncated date.
  for (int k = 0; k < 8; ++k) truncate.push_back(sc(i64, "null"));
  EXPECT_EQ(text(invoke("cypher_date_truncate", truncate, 1)), "[2021-03-01]");
}

TEST(CypherTemporalZoneStrTest, ZoneNamesAndOffsets) {
  const auto time = arrow::struct_({arrow::field("time", ns), arrow::field("offset", arrow::int32())});
  // -19800 seconds is five and a half hours west, hence -05:30. With no zone name, that offset
  // also answers for `timezone`.
  const auto values = arr(datetime, R"([{"date":0,"time":0,"offset":3600,"zone":"Europe/Paris"},
                                        {"date":0,"time":0,"offset":-19800,"zone":null}, null])");
  const auto zone = invoke("cypher_temporal_zone_str", {values, sc(arrow::utf8(), "\"timezone\"")}, 3);
  const auto offset = invoke("cypher_temporal_zone_str", {values, sc(arrow::utf8(), "\"offset\"")}, 3);
  // A component this function does not serve gives null on each row rather than an error.
  const auto other = invoke("cypher_temporal_zone_str", {values, sc(arrow::utf8(), "\"year\"")}, 3);
  ASSERT_TRUE(zone && offset && other);
  EXPECT_EQ(show(*zone), "[Europe/Paris, -05:30, null]");
  EXPECT_EQ(show(*offset), "[+01:00, -05:30, null]");
  EXPECT_EQ(show(*other), "[null, null, null]");
  // This struct has no `zone` field at all, and a zero offset is written as Z.
  const auto utc = invoke("cypher_temporal_zone_str", {arr(time, R"([{"time":0,"offset":0}])"), sc(arrow::utf8(), "\"timezone\"")}, 1);
  ASSERT_TRUE(utc);
  EXPECT_EQ(show(*utc), "[Z]");
}

}  // namespace
}  // namespace kw::rel::temporal_functions_test
