/*
 * Checks how maps of temporal components are recognised as constants and folded into dates, times,
 * durations and constructor texts. The first two tests build expressions in an arena and collect
 * them into a ComponentMap; the later ones start from maps made directly by map_of, so they need
 * no arena. An empty result means that the map was not folded, be it for an invalid value or for
 * one left to run time. The helpers keep no state beyond the arena passed to them.
 */
#include "rel/temporal/component_map.h"

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ir/expr_arena.h"
#include "rel/temporal/calendar.h"
#include "rel/temporal/component_map_construct.h"

namespace kw::rel::component_map_test {
namespace {

using ir::ExprId;
using ir::IrExpr;
using ir::LiteralValue;

int64_t day_of(int64_t y, uint32_t m, uint32_t d) { return *epoch_day_from_ymd(y, m, d); }

// The returned id refers to a node in this arena and has to be used together with it.
ExprId lit(ir::ExprArena& a, LiteralValue v) { return a.push(IrExpr::Literal{std::move(v)}); }

// Negative numbers are built as a minus over a literal, the shape that the collector has to see
// through to produce -3 from 3.
ExprId neg(ir::ExprArena& a, ExprId e) {
  return a.push(IrExpr::UnaryOp{ir::UnaryOperator::kNeg, e});
}

ExprId call(ir::ExprArena& a, std::string name, std::vector<ExprId> args) {
  return a.push(IrExpr::FunctionCall{std::move(name), std::move(args)});
}

// Takes the entries by value so that the tests can pass a braced list directly.
std::optional<ComponentMap> collect(const ir::ExprArena& a,
                                    std::vector<std::pair<std::string, ExprId>> entries) {
  return collect_constant_component_map(a, entries);
}

TEST(ComponentMapTest, CollectsConstants) {
  ir::ExprArena a;
  const auto year = lit(a, LiteralValue::Int{2020});
  const auto month = neg(a, lit(a, LiteralValue::Int{3}));
  const auto seconds = neg(a, lit(a, LiteralValue::Float{1.5}));
  const auto zero = neg(a, lit(a, LiteralValue::Float{0.0}));
  const auto zone = lit(a, LiteralValue::Str{"+01:00"});
  // A call to date with a literal text counts as a constant and is collected as its epoch day.
  const auto date = call(a, "date", {lit(a, LiteralValue::Str{"2015-07-21"})});
  const std::optional<ComponentMap> map = collect(
      a, {{"year", year}, {"month", month}, {"seconds", seconds}, {"zero", zero},
          {"timezone", zone}, {"date", date}});
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("year"), ComponentValue(int64_t{2020}));
  EXPECT_EQ(map->at("month"), ComponentValue(int64_t{-3}));
  EXPECT_EQ(map->at("seconds"), ComponentValue(-1.5));
  // Equality treats -0.0 and 0.0 as the same, so only the sign bit shows that the minus was
  // applied.
  EXPECT_TRUE(std::signbit(std::get<double>(map->at("zero"))));
  EXPECT_EQ(map->at("timezone"), ComponentValue(std::string("+01:00")));
  EXPECT_EQ(map->at("date"), ComponentValue(ComponentDate{day_of(2015, 7, 21)}));
  // No entries gives an empty map, which is a success and distinct from the empty optional of a
  // rejected one.
  EXPECT_TRUE(collect(a, {})->empty());
}

TEST(ComponentMapTest, RejectsNonConstants) {
  ir::ExprArena a;
  const auto text = lit(a, LiteralValue::Str{"2015-07-21"});
  const auto one = lit(a, LiteralValue::Int{1});
  // Just one minus directly over a number is accepted, so a double minus and a minus over text are
  // both refused. The sum is refused too, even though both of its operands are constants, because
  // the collector does not evaluate operators.
  const std::pair<const char*, ExprId> cases[] = {
      {"bad date text", call(a, "date", {lit(a, LiteralValue::Str{"2015-13-45"})})},
      {"call name case", call(a, "Date", {text})},
      {"two arguments", call(a, "date", {text, one})},
      {"double negation", neg(a, neg(a, one))},
      {"negated text", neg(a, text)},
      {"not", a.push(IrExpr::UnaryOp{ir::UnaryOperator::kNot, one})},
      {"parameter", a.push(IrExpr::Parameter{"y"})},
      {"null", lit(a, LiteralValue::Null{})},
      {"boolean", lit(a, LiteralValue::Bool{true})},
      {"sum", a.push(IrExpr::BinaryOp{ir::BinaryOperator::kAdd, one, one})},
  };
  for (const auto& [what, id] : cases) {
    // Each bad value is paired with a valid year, which shows that a single unsuitable entry
    // rejects the whole map rather than being left out of it.
    EXPECT_FALSE(collect(a, {{"year", one}, {"x", id}})) << what;
  }
}

ComponentMap map_of(std::vector<std::pair<std::string, ComponentValue>> entries) {
  return ComponentMap(entries.begin(), entries.end());
}

TEST(ComponentMapTest, DateFolds) {
  // A Tuesday, the 21st day of the first month of its quarter; the cases with a base rely on both
  // facts.
  const ComponentDate base{day_of(2015, 7, 21)};
  struct Case {
    const char* what;
    ComponentMap map;
    // Empty when the map must not fold.
    std::optional<int64_t> day;
  };
  // Week 1 of 2015 starts on 2014-12-29, so week 5 starts 28 days later, on 2015-01-26. A base
  // date supplies what the map leaves out: week 1 keeps its Tuesday and gives 2014-12-30, and
  // quarter 1 turns 21 July into 21 January. Day 91 of the first quarter exists only in a leap
  // year, since 31 + 28 + 31 is 90, so 2015 is refused and 2016 gives 31 March.
  const Case cases[] = {
      {"week wins over month and day, as at run time",
       map_of({{"year", 2015L}, {"month", 7L}, {"day", 21L}, {"week", 5L}}), day_of(2015, 1, 26)},
      {"base with year", map_of({{"date", base}, {"year", 2000L}}), day_of(2000, 7, 21)},
      {"base with quarter keeps the day of quarter", map_of({{"date", base}, {"quarter", 1L}}),
       day_of(2015, 1, 21)},
      {"base with week", map_of({{"date", base}, {"week", 1L}}), day_of(2014, 12, 30)},
      {"day of quarter past the quarter", map_of({{"year", 2015L}, {"quarter", 1L}, {"dayOfQuarter", 91L}}),
       std::nullopt},
      {"last day of a quarter", map_of({{"year", 2016L}, {"quarter", 1L}, {"dayOfQuarter", 91L}}),
       day_of(2016, 3, 31)},
      {"week date", map_of({{"year", 2015L}, {"week", 30L}, {"dayOfWeek", 2L}}),
       day_of(2015, 7, 21)},
      {"ordinal", map_of({{"year", 2016L}, {"ordinalDay", 366L}}), day_of(2016, 12, 31)},
      {"year alone", map_of({{"year", 2015L}}), day_of(2015, 1, 1)},
      {"month only defaults day", map_of({{"year", 2015L}, {"month", 2L}}), day_of(2015, 2, 1)},
      {"float month is left to run time", map_of({{"year", 2015L}, {"month", 2.0}, {"day", 3L}}),
       std::nullopt},
      {"negative month", map_of({{"year", 2015L}, {"month", -3L}}), std::nullopt},
      {"float year", map_of({{"year", 2015.0}}), std::nullopt},
      {"no year", map_of({{"month", 1L}}), std::nullopt},
      {"text week", map_of({{"year", 2015L}, {"week", std::string("1")}}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(date_from_component_map(c.map), c.day) << c.what;
}

TEST(ComponentMapTest, ConstructorTexts) {
  struct Case {
    const char* function;
    ComponentMap map;
    std::optional<std::string> text;
  };
  // Seconds are printed once a second or smaller unit is given, even as 0, and a fraction only
  // when it is not zero. A time map needs an hour, while localdatetime fills in 00 for it. A named
  // zone is refused for time, which has no date to settle the offset, but datetime resolves
  // Europe/Berlin in July to +02:00. Function names match by exact case.
  const Case cases[] = {
      {"time", map_of({{"minute", 30L}}), std::nullopt},
      {"localtime", map_of({{"hour", 9L}}), "09:00"},
      {"localtime", map_of({{"hour", 9L}, {"second", 0L}}), "09:00:00"},
      {"localtime", map_of({{"hour", 9L}, {"millisecond", 0L}}), "09:00:00"},
      {"localtime", map_of({{"hour", 9L}, {"microsecond", 5L}}), "09:00:00.000005"},
      {"localtime", map_of({{"hour", 9L}, {"second", 2.5}}), "09:00:00"},
      {"time", map_of({{"hour", 9L}, {"timezone", std::string("-0130")}}), "09:00-01:30"},
      {"time", map_of({{"hour", 9L}, {"timezone", std::string("Europe/Berlin")}}), std::nullopt},
      {"time", map_of({{"hour", 9L}, {"timezone", 1L}}), "09:00Z"},
      {"datetime",
       map_of({{"year", 2015L}, {"month", 7L}, {"day", 21L}, {"hour", 12L},
               {"timezone", std::string("+01:00")}}),
       "2015-07-21T12:00+01:00"},
      {"datetime",
       map_of({{"year", 2015L}, {"month", 7L}, {"day", 21L}, {"hour", 12L},
               {"timezone", std::string("Europe/Berlin")}}),
       "2015-07-21T12:00+02:00[Europe/Berlin]"},
      {"datetime", map_of({{"year", 2015L}, {"timezone", std::string("+1")}}), std::nullopt},
      {"localdatetime", map_of({{"year", 2015L}, {"hour", 25L}}), std::nullopt},
      {"localdatetime", map_of({{"year", 2015L}, {"minute", 5L}}), "2015-01-01T00:05"},
      {"date", map_of({{"year", 2015L}, {"quarter", 5L}}), std::nullopt},
      {"duration", map_of({{"days", 1.5}}), "P1DT12H"},
      {"duration", map_of({{"flag", 1L}}), std::nullopt},
      {"Date", map_of({{"year", 2015L}}), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(constructor_map_text(c.function, c.map), c.text) << c.function;
  }
}

TEST(ComponentMapTest, ValueFolds) {
  EXPECT_EQ(duration_from_component_map(map_of({{"days", 1.5}})), (Duration{0, 1, 43'200, 0}));
  // Half an average Gregorian month of 2'629'746 seconds is 1'314'873 seconds, which is 15 days
  // and 18'873 seconds.
  EXPECT_EQ(duration_from_component_map(map_of({{"months", 0.5}})), (Duration{0, 15, 18'873, 0}));
  // The nanosecond field is kept non-negative by borrowing a second: 3'600 s less 1 ms becomes
  // 3'599 s and 999'000'000 ns.
  EXPECT_EQ(duration_from_component_map(map_of({{"hours", 1L}, {"milliseconds", -1L}})),
            (Duration{0, 0, 3'599, 999'000'000}));
  // A duration needs at least one component, unlike the time parts below, where an empty map means
  // midnight at minute precision.
  EXPECT_EQ(duration_from_component_map(map_of({})), std::nullopt);
  EXPECT_EQ(duration_from_component_map(map_of({{"days", std::string("1")}})), Duration{});

  EXPECT_EQ(time_parts_from_component_map(map_of({})),
            (TimeOfDayParts{0, 0, 0, 0, TimePrecision::kMinute}));
  EXPECT_EQ(time_parts_from_component_map(
                map_of({{"second", 59L}, {"nanosecond", 1'500'000'000L}})),
            (TimeOfDayParts{0, 0, 59, 1'500'000'000, TimePrecision::kFraction}));
  // A negative component is refused here, although durations accept one.
  EXPECT_EQ(time_parts_from_component_map(map_of({{"millisecond", -1L}})), std::nullopt);
  // Times of day are counted in nanoseconds since midnight.
  EXPECT_EQ(local_time_from_component_map(map_of({{"hour", 1L}})), 3'600'000'000'000);
  EXPECT_EQ(time_from_component_map(map_of({{"hour", 1L}, {"timezone", std::string("Z")}})),
            (TimeValue{3'600'000'000'000, 0}));
  EXPECT_EQ(local_datetime_from_component_map(map_of({{"year", 1970L}, {"hour", 1L}})),
            (LocalDateTimeValue{0, 3'600'000'000'000}));
  // The missing day defaults to 1. Berlin is on winter time in January, so the offset is 3'600
  // seconds, and the zone name is kept next to it.
  EXPECT_EQ(datetime_from_component_map(map_of({{"year", 2015L},
                                                {"month", 1L},
                                                {"timezone", std::string("Europe/Berlin")}})),
            (DateTimeValue{day_of(2015, 1, 1), 0, 3'600, std::string("Europe/Berlin")}));
  // A zone text that is a plain offset resolves without a zone name.
  EXPECT_EQ(zone_from_component_map(map_of({{"timezone", std::string("Z")}}), false, 0, {}),
            (ZoneResolution{0, false, std::nullopt}));
}

}  // namespace
}  // namespace kw::rel::component_map_test
