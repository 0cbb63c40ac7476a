/*
 * Evaluates constant expressions and compares the resulting text, covering null handling in
 * operators, temporal constructors and temporal function calls. The cases hold functions that
 * build their expressions, since ids belong to an arena and each evaluation gets a fresh one.
 * Lowering happens without an input schema, so a result depends only on literals and on the
 * functions called.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <functional>

#include "rel/expr/lower_expr.h"
#include "rel/expr/lower_fixture.h"

namespace kw::rel::lower_semantics_test {
namespace {

using ir::BinaryOperator;
using ir::UnaryOperator;
using testing::evaluated_text;
using testing::IrBuilder;
using B = IrBuilder;

struct Case {
  const char* what;
  std::function<ir::ExprId(B&)> build;
  std::string expected;
};

// The expression is built before the context is made from the arena and names. A mismatch is
// reported with the case's title and does not stop the cases after it.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    IrBuilder b;
    const ir::ExprId id = c.build(b);
    const LowerContext ctx(b.arena, b.vars);
    EXPECT_EQ(evaluated_text(ctx, id), c.expected) << c.what;
  }
}

// Combines two operand builders into one. They are captured by value because the returned function
// outlives this call.
std::function<ir::ExprId(B&)> bin(BinaryOperator op, std::function<ir::ExprId(B&)> l,
                                  std::function<ir::ExprId(B&)> r) {
  return [=](B& b) {
    // Named locals fix the order in which the operands enter the arena; as arguments of one call
    // their order would be unspecified.
    const auto x = l(b);
    const auto y = r(b);
    return b.bin(op, x, y);
  };
}

const auto kNull = [](B& b) { return b.null(); };
const auto kOne = [](B& b) { return b.i(1); };
const auto kTrue = [](B& b) { return b.b(true); };
const auto kFalse = [](B& b) { return b.b(false); };
const auto kText = [](B& b) { return b.s("a"); };
const auto kListWithNull = [](B& b) { return b.list({b.i(1), b.null()}); };

TEST(LowerSemanticsTest, OperatorsWithNulls) {
  using O = BinaryOperator;
  // Comparison and arithmetic pass null on, but AND and OR give a plain value when the other
  // operand settles it: null AND false is false. IN works alike: 1 IN [1, null] is true because a
  // match is found, while 2 IN [1, null] is null because the null element might be equal.
  check({
      {"null = 1", bin(O::kEq, kNull, kOne), "null"},
      {"1 <> null", bin(O::kNeq, kOne, kNull), "null"},
      {"null < 1", bin(O::kLt, kNull, kOne), "null"},
      {"1 >= null", bin(O::kGte, kOne, kNull), "null"},
      {"null AND false", bin(O::kAnd, kNull, kFalse), "false"},
      {"null AND true", bin(O::kAnd, kNull, kTrue), "null"},
      {"true OR null", bin(O::kOr, kTrue, kNull), "true"},
      {"false OR null", bin(O::kOr, kFalse, kNull), "null"},
      {"null XOR true", bin(O::kXor, kNull, kTrue), "null"},
      {"null + 1", bin(O::kAdd, kNull, kOne), "null"},
      {"1 - null", bin(O::kSub, kOne, kNull), "null"},
      {"null * 1", bin(O::kMul, kNull, kOne), "null"},
      {"1 / null", bin(O::kDiv, kOne, kNull), "null"},
      {"null % 1", bin(O::kMod, kNull, kOne), "null"},
      {"1 ^ null", bin(O::kPow, kOne, kNull), "null"},
      {"1 IN null", bin(O::kIn, kOne, kNull), "null"},
      {"null IN [1, null]", bin(O::kIn, kNull, kListWithNull), "null"},
      {"2 IN [1, null]", bin(O::kIn, [](B& b) { return b.i(2); }, kListWithNull), "null"},
      {"1 IN [1, null]", bin(O::kIn, kOne, kListWithNull), "true"},
      {"null STARTS WITH 'a'", bin(O::kStartsWith, kNull, kText), "null"},
      {"'a' ENDS WITH null", bin(O::kEndsWith, kText, kNull), "null"},
      {"'a' CONTAINS null", bin(O::kContains, kText, kNull), "null"},
      {"null =~ 'a'", bin(O::kRegexMatch, kNull, kText), "null"},
      {"'a' + null", bin(O::kAdd, kText, kNull), "null"},
      {"NOT null", [](B& b) { return b.un(UnaryOperator::kNot, b.null()); }, "null"},
      {"-null", [](B& b) { return b.un(UnaryOperator::kNeg, b.null()); }, "null"},
      {"null IS NULL", [](B& b) { return b.un(UnaryOperator::kIsNull, b.null()); }, "true"},
      {"1 IS NOT NULL", [](B& b) { return b.un(UnaryOperator::kIsNotNull, b.i(1)); }, "true"},
  });
}

// Each constructor folded from constants and evaluated at run time (one component computed
// as 2020 + 1) gives the same value, across daylight-saving changes too.
TEST(LowerSemanticsTest, TemporalConstructorsFoldAsTheyRun) {
  struct Pair {
    const char* what;
    const char* function;
    std::vector<std::pair<std::string, int64_t>> components;
    const char* zone;
    std::string expected;
  };
  // Day 45 of the third quarter is 31 days of July plus 14 of August. Week 1 of 2021 starts on
  // Monday 4 January, so its seventh day is the 10th. On 28 March Berlin clocks jump from 02:00 to
  // 03:00, so 02:30 does not exist; on 31 October 02:30 occurs twice, and +02:00 marks the earlier
  // one. Minus 90 seconds and minus 500 milliseconds make -90.5 seconds, written -1M-30.5S.
  const Pair pairs[] = {
      {"date of a quarter", "date", {{"year", 2021}, {"quarter", 3}, {"dayOfQuarter", 45}}, nullptr,
       "2021-08-14"},
      {"date of a week", "date", {{"year", 2021}, {"week", 1}, {"dayOfWeek", 7}}, nullptr,
       "2021-01-10"},
      {"local date-time", "localdatetime", {{"year", 2021}, {"month", 2}, {"day", 3}, {"hour", 4}},
       nullptr, "2021-02-03T04:00"},
      {"a wall-clock time skipped by daylight saving is no date-time", "datetime",
       {{"year", 2021}, {"month", 3}, {"day", 28}, {"hour", 2}, {"minute", 30}}, "Europe/Berlin",
       "null"},
      {"date-time after the spring change", "datetime",
       {{"year", 2021}, {"month", 3}, {"day", 28}, {"hour", 3}, {"minute", 30}}, "Europe/Berlin",
       "2021-03-28T03:30+02:00[Europe/Berlin]"},
      {"a repeated wall-clock time takes the earlier instant", "datetime",
       {{"year", 2021}, {"month", 10}, {"day", 31}, {"hour", 2}, {"minute", 30}}, "Europe/Berlin",
       "2021-10-31T02:30+02:00[Europe/Berlin]"},
      {"date-time at an offset", "datetime", {{"year", 2021}, {"month", 6}, {"day", 1}}, "+05:30",
       "2021-06-01T00:00+05:30"},
      {"duration of days and hours", "duration", {{"days", 1}, {"hours", 2}}, nullptr, "P1DT2H"},
      {"duration of every calendar unit", "duration",
       {{"years", 1}, {"months", 2}, {"weeks", 1}, {"minutes", 90}}, nullptr, "P1Y2M7DT1H30M"},
      {"negative duration amounts", "duration", {{"seconds", -90}, {"milliseconds", -500}},
       nullptr, "PT-1M-30.5S"},
  };
  for (const auto& p : pairs) {
    for (const bool constant : {true, false}) {
      IrBuilder b;
      std::vector<std::pair<std::string, ir::ExprId>> entries;
      for (const auto& [key, value] : p.components) {
        // The first component is computed, so the call cannot fold.
        const bool computed = !constant && entries.empty();
        // The sum gives back the same value, for example 2020 + 1 for 2021 or -91 + 1 for -90, so
        // both passes share one expected text.
        entries.emplace_back(key, computed ? b.bin(BinaryOperator::kAdd, b.i(value - 1), b.i(1))
                                           : b.i(value));
      }
      // Added last, so the computed entry is a date, time or duration component and never the
      // zone.
      if (p.zone != nullptr) entries.emplace_back("timezone", b.s(p.zone));
      // toString turns the temporal value into text before it leaves the engine. A null passes
      // through, as the skipped hour shows.
      const auto id = b.call("toString", {b.call(p.function, {b.map(entries)})});
      const LowerContext ctx(b.arena, b.vars);
      EXPECT_EQ(evaluated_text(ctx, id), p.expected)
          << p.what << (constant ? " (folded)" : " (at run time)");
    }
  }
}

TEST(LowerSemanticsTest, TemporalCalls) {
  check({
      {"datetime.fromepochmillis(-1)",
       [](B& b) { return b.call("datetime.fromepochmillis", {b.i(-1)}); },
       "1969-12-31T23:59:59.999Z"},
      {"datetime.fromepoch with negative nanoseconds",
       [](B& b) { return b.call("datetime.fromepoch", {b.i(0), b.i(-1)}); },
       "error: unknown built-in function: datetime.fromepoch"},
      {"date.truncate to the month",
       [](B& b) {
         return b.call("toString", {b.call("date.truncate", {b.s("month"), b.call("date",
             {b.s("2021-08-14")})})});
       },
       "2021-08-01"},
      {"date.truncate with an override",
       [](B& b) {
         // The override is applied after truncation, turning day 1 into 5. The result shows that
         // the key day counts and Day, with 7, does not.
         return b.call("toString",
                       {b.call("date.truncate", {b.s("month"), b.call("date", {b.s("2021-08-14")}),
                                                 b.map({{"day", b.i(5)}, {"Day", b.i(7)}})})});
       },
       "2021-08-05"},
      {"duration.inDays",
       [](B& b) {
         // 31 days of January and 28 of February make 59.
         const auto from = b.call("date", {b.s("2021-01-01")});
         const auto to = b.call("date", {b.s("2021-03-01")});
         return b.call("toString", {b.call("duration.inDays", {from, to})});
       },
       "P59D"},
      {"duration of a text",
       [](B& b) { return b.call("toString", {b.call("duration", {b.s(" P1DT2H ")})}); },
       "P1DT2H"},
      {"date plus a duration",
       [](B& b) {
         // February 2021 has no day 31, so adding one month ends on its last day, the 28th.
         return b.call("toString", {b.bin(BinaryOperator::kAdd, b.call("date", {b.s("2021-01-31")}),
                                          b.call("duration", {b.s("P1M")}))});
       },
       "2021-02-28"},
      {"clock with a null argument",
       [](B& b) { return b.call("DateTime.Statement", {b.null()}); }, "null"},
  });
}

}  // namespace
}  // namespace kw::rel::lower_semantics_test
