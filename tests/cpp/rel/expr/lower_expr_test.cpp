/*
 * Tests lowering from two sides. One table compares the text of the lowered expression or error
 * against a fixed input schema, which pins argument order, null slots and messages without running
 * anything. The other evaluates expressions built from constants and compares the results, often
 * once with values that can be folded and once with values computed at run time. Two smaller tests
 * cover the error texts and the clock value shared within one context.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <functional>

#include "rel/expr/lower_error.h"
#include "rel/expr/lower_expr.h"
#include "rel/expr/lower_fixture.h"

namespace kw::rel::lower_expr_test {
namespace {

using ir::BinaryOperator;
using ir::UnaryOperator;
using testing::evaluated_text;
using testing::IrBuilder;
using testing::lowered_text;

TEST(LowerErrorTest, DisplayTexts) {
  EXPECT_EQ(LowerError::unknown_function("foo").to_string(), "unknown built-in function: foo");
  EXPECT_EQ(LowerError::unsupported("x").to_string(), "unsupported expression: x");
  // The text does not include the variable's id, so 7 is not expected in it.
  EXPECT_EQ(LowerError::unbound_variable(ir::VarId{7}).to_string(),
            "unbound variable: its value is not held here");
  EXPECT_EQ(LowerError::invalid_argument_type("y").to_string(), "invalid argument type: y");
  // Converting to the general error type must keep the message unchanged.
  EXPECT_EQ(LowerError::unsupported("x").to_kw_error().message(), "unsupported expression: x");
}

// A node n (age, name), a relationship r, a projected Int64 column x, a Date column d and a
// Duration column dur.
struct Scene {
  IrBuilder b;
  // Ids into the arena of `b`. `unknown` is a variable with no column in `input`, so its type
  // cannot be found; the case for NOT on an unknown type depends on that.
  ir::ExprId n, m, r, x, d, dur, dt, unknown;
  // Property ids as the cases use them: prop(s.n, 1) is n.age. "city" has a name here but no
  // column in `input`, which gives the case of a property missing from the input.
  PropNames props{{ir::PropId{1}, "age"}, {ir::PropId{2}, "name"}, {ir::PropId{3}, "year"},
                  {ir::PropId{4}, "hours"}, {ir::PropId{5}, "city"},
                  {ir::PropId{6}, "offset"}, {ir::PropId{7}, "hour"}};
  // Columns with a qualifier belong to a graph element, and those with nullopt are plain projected
  // columns. The field names of the structs tell temporal values apart: a lone epoch_day is a
  // date, and months, days, seconds and nanos are a duration. Renaming a field would change which
  // component function a property access lowers to.
  relational::SchemaPtr input = testing::schema({
      {"n", "node_uuid", arrow::fixed_size_binary(16)},
      {"n", "age", arrow::int64()},
      {"n", "name", arrow::utf8()},
      {"m", "node_uuid", arrow::fixed_size_binary(16)},
      {"r", "edge_uuid", arrow::fixed_size_binary(16)},
      {std::nullopt, "x", arrow::int64()},
      {std::nullopt, "d", arrow::struct_({arrow::field("epoch_day", arrow::int64())})},
      {std::nullopt, "dt",
       arrow::struct_({arrow::field("date", arrow::int64()),
                       arrow::field("time", arrow::time64(arrow::TimeUnit::NANO)),
                       arrow::field("offset", arrow::int32()),
                       arrow::field("zone", arrow::utf8())})},
      {std::nullopt, "dur",
       arrow::struct_({arrow::field("months", arrow::int64()), arrow::field("days", arrow::int64()),
                       arrow::field("seconds", arrow::int64()),
                       arrow::field("nanos", arrow::int64())})},
  });

  // The ids given to n and m must match the VarIds in context(), which registers them as nodes.
  // The names must match the qualifiers and columns in `input`.
  Scene() {
    n = b.var(1, "n");
    m = b.var(2, "m");
    r = b.var(3, "r");
    x = b.var(4, "x");
    d = b.var(5, "d");
    dur = b.var(6, "dur");
    dt = b.var(11, "dt");
    unknown = b.var(9, "u");
  }
  // Without the schema the lowering has no columns to look types up in; the default attaches it.
  LowerContext context(bool with_schema = true) const {
    LowerContext ctx(b.arena, b.vars, props);
    ctx.node_shapes[ir::VarId{1}] = {"age", "name"};
    // An empty shape still marks m as a node, only without properties. Comparing n with m can then
    // become a comparison of their node_uuid columns.
    ctx.node_shapes[ir::VarId{2}] = {};
    if (with_schema) ctx.with_shared(input);
    return ctx;
  }
};

// Nothing is evaluated here, so an operand need not make sense at run time as long as its lowered
// form is fixed.
TEST(LowerExprTest, LoweredForms) {
  struct Case {
    const char* what;
    std::function<ir::ExprId(Scene&)> build;
    std::string expected;
  };
  // The expected text is either the lowered expression or "error: " and the message. Operand types
  // decide many outcomes: NOT on the number 1 is refused, yet NOT u.age passes because the type of
  // u is unknown. A property that a node lacks becomes a null, while a property of the integer
  // column x is an error. Case handling differs by function: "Keys" is unknown though "keys"
  // exists, whereas "DURATION.BETWEEN" is recognised and reported in lower case. A node compared
  // with a relationship is unequal, or null when either identity is null.
  const std::vector<Case> cases = {
      {"parameter", [](Scene& s) { return s.b.param("x"); }, "$x"},
      {"node property", [](Scene& s) { return s.b.prop(s.n, 1); }, "n.age"},
      {"node stands for its identity", [](Scene& s) { return s.n; }, "n.node_uuid"},
      {"relationship stands for its identity", [](Scene& s) { return s.r; }, "r.edge_uuid"},
      {"projected column", [](Scene& s) { return s.x; }, "x"},
      {"unbound variable", [](Scene& s) { return s.b.unbound(7); },
       "error: unbound variable: its value is not held here"},
      {"property missing from the input is null",
       [](Scene& s) { return s.b.prop(s.n, 5); }, "Null(NULL)"},
      {"property of a scalar column",
       [](Scene& s) { return s.b.prop(s.x, 2); },
       "error: invalid argument type: property access `name` requires a map or graph element"},
      {"date component", [](Scene& s) { return s.b.prop(s.d, 3); },
       "cypher_date_component(d, Utf8(\"year\"))"},
      {"duration component", [](Scene& s) { return s.b.prop(s.dur, 4); },
       "cypher_duration_component(dur, Utf8(\"hours\"))"},
      {"offset of a date-time", [](Scene& s) { return s.b.prop(s.dt, 6); },
       "cypher_temporal_zone_str(dt, Utf8(\"offset\"))"},
      {"hour of a date-time", [](Scene& s) { return s.b.prop(s.dt, 7); },
       "cypher_temporal_component(dt, Utf8(\"hour\"))"},
      {"NOT of a number", [](Scene& s) { return s.b.un(UnaryOperator::kNot, s.b.i(1)); },
       "error: invalid argument type: NOT requires a boolean operand"},
      {"NOT of an unknown type",
       [](Scene& s) { return s.b.un(UnaryOperator::kNot, s.b.prop(s.unknown, 1)); },
       "NOT u.age"},
      {"minus of a text", [](Scene& s) { return s.b.un(UnaryOperator::kNeg, s.b.s("a")); },
       "error: invalid argument type: unary minus requires a numeric operand"},
      {"minus of a duration", [](Scene& s) { return s.b.un(UnaryOperator::kNeg, s.dur); },
       "error: invalid argument type: unary minus requires a numeric operand"},
      {"XOR of a text",
       [](Scene& s) { return s.b.bin(BinaryOperator::kXor, s.b.s("a"), s.b.b(true)); },
       "error: invalid argument type: XOR requires boolean operands"},
      {"IN a number", [](Scene& s) { return s.b.bin(BinaryOperator::kIn, s.b.i(1), s.b.i(5)); },
       "error: invalid argument type: IN requires a list or null right-hand operand"},
      {"% of a text", [](Scene& s) { return s.b.bin(BinaryOperator::kMod, s.b.s("a"), s.b.i(5)); },
       "error: invalid argument type: % requires numeric operands"},
      {"comparison",
       [](Scene& s) { return s.b.bin(BinaryOperator::kGt, s.b.prop(s.n, 1), s.b.i(30)); },
       "cypher_cmp_pred(n.age, Int64(30), Int8(2))"},
      {"two nodes compare identities",
       [](Scene& s) { return s.b.bin(BinaryOperator::kEq, s.n, s.m); },
       "n.node_uuid = m.node_uuid"},
      {"node and relationship",
       [](Scene& s) { return s.b.bin(BinaryOperator::kNeq, s.n, s.r); },
       "CASE WHEN n.node_uuid IS NULL OR r.edge_uuid IS NULL THEN Boolean(NULL) "
       "ELSE Boolean(true) END"},
      {"left error wins",
       [](Scene& s) {
         // Both operands would fail, the left as an unbound variable and the right as an unknown
         // function. The expected error is the left one, so operands must be lowered from left to
         // right.
         return s.b.bin(BinaryOperator::kAdd, s.b.unbound(7), s.b.call("foo", {s.b.i(1)}));
       },
       "error: unbound variable: its value is not held here"},
      {"unknown function", [](Scene& s) { return s.b.call("foo", {s.b.i(1)}); },
       "error: unknown built-in function: foo"},
      {"id() names the identity to read instead", [](Scene& s) { return s.b.call("ID", {s.n}); },
       "error: unknown built-in function: ID; a node's identity is its node_uuid (n.node_uuid), "
       "a relationship's its edge_uuid (r.edge_uuid)"},
      {"table names are not claimed in other cases",
       [](Scene& s) { return s.b.call("Keys", {s.n}); }, "error: unknown built-in function: Keys"},
      {"nodes() of two paths", [](Scene& s) { return s.b.call("nodes", {s.x, s.x}); },
       "error: invalid argument type: nodes() expects one path argument"},
      {"clock function", [](Scene& s) { return s.b.call("date.statement", {}); },
       "error: unsupported expression: date.statement: temporal clock functions are not "
       "supported in a deterministic query context"},
      {"rand with an argument", [](Scene& s) { return s.b.call("rand", {s.b.i(1)}); },
       "error: unknown built-in function: rand"},
      {"duration without arguments", [](Scene& s) { return s.b.call("duration", {}); },
       "error: unknown built-in function: duration"},
      {"truncation without a value",
       [](Scene& s) { return s.b.call("date.truncate", {s.b.s("month")}); },
       "error: unknown built-in function: date.truncate"},
      {"truncation overrides must be a map literal",
       [](Scene& s) { return s.b.call("time.truncate", {s.b.s("hour"), s.x, s.x}); },
       "error: unsupported expression: time.truncate override map must be a literal map"},
      {"duration.between needs two arguments",
       [](Scene& s) { return s.b.call("DURATION.BETWEEN", {s.x}); },
       "error: unknown built-in function: duration.between"},
      {"keys of a list", [](Scene& s) { return s.b.call("keys", {s.b.list({s.b.i(1)})}); },
       "error: invalid argument type: keys() requires a map, node, relationship, or null"},
      {"_node_struct_list of two arguments",
       [](Scene& s) { return s.b.call("_node_struct_list", {s.n, s.m}); },
       "error: unsupported expression: _node_struct_list expects two nodes and one relationship"},
      {"_node_struct_list of a literal node",
       [](Scene& s) { return s.b.call("_node_struct_list", {s.n, s.b.i(1), s.r}); },
       "error: unsupported expression: _node_struct_list node arguments must be variables"},
      {"_node_struct_list of a literal relationship",
       [](Scene& s) { return s.b.call("_node_struct_list", {s.n, s.m, s.b.i(1)}); },
       "error: unsupported expression: _node_struct_list relationship argument must be a "
       "bound edge"},
      {"date.truncate fills every component slot",
       [](Scene& s) { return s.b.call("date.truncate", {s.b.s("month"), s.d}); },
       "cypher_date_truncate(d, Utf8(\"month\"), Int64(NULL), Int64(NULL), Int64(NULL), "
       "Int64(NULL), Int64(NULL), Int64(NULL), Int64(NULL), Int64(NULL))"},
      {"time.truncate puts the zone last",
       [](Scene& s) {
         // Overrides are placed by name and not by the order in which they are written: minute 5
         // lands in the second component slot, the zone goes to the last one, and the slots not
         // named are filled with typed nulls.
         const auto overrides = s.b.map({{"minute", s.b.i(5)}, {"timezone", s.b.s("Z")}});
         return s.b.call("time.truncate", {s.b.s("hour"), s.x, overrides});
       },
       "cypher_time_truncate(x, Utf8(\"hour\"), Int64(NULL), Int64(5), Int64(NULL), Int64(NULL), "
       "Int64(NULL), Int64(NULL), Utf8(\"Z\"))"},
      {"datetime of a date and an hour",
       [](Scene& s) {
         // The date takes the first argument and the absent time base the second, as an untyped
         // null. The hour 9 follows eight empty component slots, so a slot added or moved in the
         // lowering shifts it and fails the case.
         return s.b.call("datetime", {s.b.map({{"date", s.d}, {"hour", s.b.i(9)}})});
       },
       "cypher_datetime_project(d, Null(NULL), Int64(NULL), Int64(NULL), Int64(NULL), Int64(NULL), "
       "Int64(NULL), Int64(NULL), Int64(NULL), Int64(NULL), Int64(9), Int64(NULL), Int64(NULL), "
       "Int64(NULL), Int64(NULL), Int64(NULL), Utf8(NULL))"},
      {"localtime of a time and a second",
       [](Scene& s) {
         // The base value comes first and the second 30 lands in the third component slot. x is an
         // integer column that merely fills the place of a time, which is enough as the call is
         // not run.
         return s.b.call("localtime", {s.b.map({{"time", s.x}, {"second", s.b.i(30)}})});
       },
       "cypher_localtime_project(x, Int64(NULL), Int64(NULL), Int64(30), Int64(NULL), "
       "Int64(NULL), Int64(NULL))"},
      {"duration.inDays names its mode",
       [](Scene& s) { return s.b.call("duration.inDays", {s.d, s.d}); },
       "cypher_duration_between(d, d, Utf8(\"duration.indays\"))"},
      {"date of two arguments", [](Scene& s) { return s.b.call("date", {s.x, s.x}); },
       "error: unknown built-in function: date"},
      {"subscript of a scalar",
       [](Scene& s) { return s.b.call("_subscript", {s.x, s.b.prop(s.n, 1)}); },
       "error: invalid argument type: subscript requires a list, map, node, relationship, or null"},
  };
  for (const auto& c : cases) {
    // Each case gets its own scene, since `build` adds nodes to the scene's arena. The context is
    // made after the expression is built, so the arena already holds what it has to lower.
    Scene s;
    const ir::ExprId id = c.build(s);
    const LowerContext ctx = s.context();
    EXPECT_EQ(lowered_text(ctx, id), c.expected) << c.what;
  }
}

// Lowered expressions evaluated by the engine give openCypher's results.
TEST(LowerExprTest, EvaluatesLikeCypher) {
  // `build` takes only a builder, as these expressions read no columns.
  struct Case {
    const char* what;
    std::function<ir::ExprId(IrBuilder&)> build;
    std::string expected;
  };
  using B = IrBuilder;
  // A date is held as a struct, so the temporal cases go through toString to compare the text
  // Cypher would show.
  auto to_string = [](B& b, ir::ExprId e) { return b.call("toString", {e}); };
  // 2019 + 1: the same as 2020, but not a constant the lowering can fold.
  auto y2020 = [](B& b) { return b.bin(BinaryOperator::kAdd, b.i(2019), b.i(1)); };
  // Cases marked as folded have constant arguments; their run-time twins add up a component so
  // that it is not a constant. Both ways must agree, so a change to one calls for a look at the
  // other. Other rules shown: log with two arguments takes the base first, so log(2.0, 4.0) is 2;
  // index -1 counts from the end, so it picks 9 from 7, 8, 9; adding null to a list gives null and
  // does not append it; text plus 1.0 keeps the point and gives "a1.0"; an invalid date such as
  // 2020-02-30 gives null and not an error.
  const std::vector<Case> cases = {
      {"=~ matches the whole text",
       [](B& b) { return b.bin(BinaryOperator::kRegexMatch, b.s("abc"), b.s("b")); }, "false"},
      {"=~ whole match",
       [](B& b) { return b.bin(BinaryOperator::kRegexMatch, b.s("abc"), b.s("a.c")); }, "true"},
      {"=~ alternatives stay anchored",
       [](B& b) { return b.bin(BinaryOperator::kRegexMatch, b.s("abc"), b.s("x|ab")); }, "false"},
      {"text plus integer",
       [](B& b) { return b.bin(BinaryOperator::kAdd, b.s("a"), b.i(1)); }, "a1"},
      {"integer plus text",
       [](B& b) { return b.bin(BinaryOperator::kAdd, b.i(1), b.s("a")); }, "1a"},
      {"text plus float",
       [](B& b) { return b.bin(BinaryOperator::kAdd, b.s("a"), b.f(1.0)); }, "a1.0"},
      {"text plus null",
       [](B& b) { return b.bin(BinaryOperator::kAdd, b.s("a"), b.null()); }, "null"},
      {"list plus null",
       [](B& b) { return b.bin(BinaryOperator::kAdd, b.list({b.i(1), b.i(2)}), b.null()); },
       "null"},
      {"null plus list",
       [](B& b) { return b.bin(BinaryOperator::kAdd, b.null(), b.list({b.i(1)})); }, "null"},
      {"list plus element",
       [](B& b) { return b.bin(BinaryOperator::kAdd, b.list({b.i(1), b.i(2)}), b.i(3)); },
       "list<item: int64>[1, 2, 3]"},
      {"element plus list",
       [](B& b) { return b.bin(BinaryOperator::kAdd, b.i(3), b.list({b.i(1), b.i(2)})); },
       "list<item: int64>[3, 1, 2]"},
      {"integer division", [](B& b) { return b.bin(BinaryOperator::kDiv, b.i(7), b.i(2)); }, "3"},
      {"float by integer",
       [](B& b) { return b.bin(BinaryOperator::kDiv, b.f(2.0), b.i(4)); }, "0.5"},
      {"integer by float",
       [](B& b) { return b.bin(BinaryOperator::kDiv, b.i(1), b.f(4.0)); }, "0.25"},
      {"natural logarithm", [](B& b) { return b.call("log", {b.f(2.718281828459045)}); }, "1"},
      {"logarithm to a base", [](B& b) { return b.call("log", {b.f(2.0), b.f(4.0)}); }, "2"},
      {"DATE in capitals",
       [=](B& b) { return to_string(b, b.call("DATE", {b.s("2020-01-01")})); }, "2020-01-01"},
      {"Date of an unparsable text is null",
       [](B& b) { return b.call("Date", {b.s("2020-02-30")}); }, "null"},
      {"date from run-time components",
       [=](B& b) {
         // The year is 2019 + 1 and the month 3; the day is not given and falls back to 1.
         return to_string(b, b.call("date", {b.map({{"year", y2020(b)}, {"month", b.i(3)}})})); },
             "2020-03-01"},
      {"date of a week from run-time components",
       [=](B& b) {
         // Weeks follow ISO 8601: week 1 of 2020 starts on Monday 2019-12-30, so week 3 starts 14
         // days later, on 2020-01-13. With no weekday given, the Monday is taken.
         return to_string(b, b.call("date", {b.map({{"year", y2020(b)}, {"week", b.i(3)}})})); },
             "2020-01-13"},
      {"date of a week folded",
       [=](B& b) {
         // The same week with a constant year, which must give the same day as the sum above.
         return to_string(b, b.call("date", {b.map({{"year", b.i(2020)}, {"week", b.i(3)}})})); },
             "2020-01-13"},
      {"date with a base and a year folded",
       [=](B& b) {
         // The base supplies the parts that are not named: only the year of 2015-07-21 is
         // replaced, and month and day stay.
         return to_string(b, b.call("date", {b.map({{"date", b.call("date", {b.s("2015-07-21")})},
             {"year", b.i(2000)}})}));
       }, "2000-07-21"},
      {"date with a base and a year at run time",
       [=](B& b) {
         // The inner call is spelled `Date` and not `date`; the result must be the same as in the
         // case above.
         return to_string(b, b.call("date", {b.map({{"date", b.call("Date", {b.s("2015-07-21")})},
             {"year", b.i(2000)}})}));
       }, "2000-07-21"},
      {"day of quarter past its quarter folded",
       [=](B& b) {
         // The first quarter of 2019 has 31 + 28 + 31 = 90 days, so day 91 lies outside it. The
         // result is null and does not roll over to 1 April.
         return b.call("date", {b.map({{"year", b.i(2019)}, {"quarter", b.i(1)}, {"dayOfQuarter",
             b.i(91)}})}); }, "null"},
      {"day of quarter past its quarter at run time",
       [=](B& b) {
         // 2018 + 1 is again 2019, now as a computed year, so the range check has to hold at run
         // time too.
         return b.call("date", {b.map({{"year", b.bin(BinaryOperator::kAdd, b.i(2018), b.i(1))},
             {"quarter", b.i(1)}, {"dayOfQuarter", b.i(91)}})});
       }, "null"},
      {"time from run-time components",
       [](B& b) {
         // The hour is 2 + 7 = 9. A time without a zone is taken as UTC and prints "Z", and
         // seconds that are zero are left out.
         return b.call("toString", {b.call("time", {b.map({{"hour", b.bin(BinaryOperator::kAdd,
             b.i(2), b.i(7))}})})}); }, "09:00Z"},
      {"time with a zone from run-time components",
       [](B& b) {
         // The given offset labels the time and does not shift it: the hour stays 9.
         return b.call("toString", {b.call("time", {b.map({{"hour", b.bin(BinaryOperator::kAdd,
             b.i(2), b.i(7))}, {"timezone", b.s("+01:00")}})})});
       }, "09:00+01:00"},
      {"localtime from run-time components",
       [](B& b) {
         // A local time has no zone, so no "Z" follows the minutes.
         return b.call("toString", {b.call("localtime", {b.map({{"hour",
             b.bin(BinaryOperator::kAdd, b.i(2), b.i(7))}, {"minute", b.i(5)}})})}); }, "09:05"},
      {"date(null) is a typed null", [](B& b) { return b.call("date", {b.null()}); }, "null"},
      {"list index",
       [](B& b) { return b.call("_subscript", {b.list({b.i(7), b.i(8), b.i(9)}), b.i(-1)}); }, "9"},
      {"list slice",
       [](B& b) {
         // Slices count from 0 and leave out the end: 1 to 3 over [1, 2, 3, 4] keeps the items at
         // 1 and 2, which are 2 and 3.
         return b.call("_slice", {b.list({b.i(1), b.i(2), b.i(3), b.i(4)}), b.i(1), b.i(3)});
       },
       "list<item: int64>[2, 3]"},
      {"a list of two kinds stays heterogeneous",
       [](B& b) { return b.call("size", {b.list({b.i(1), b.f(2.5), b.s("x")})}); }, "3"},
      {"maps with different keys merge",
       [](B& b) {
         // The first map has only the integer key "a" and the second only the text key "b". Both
         // must survive as items of one list, so the size is 2.
         return b.call("size", {b.list({b.map({{"a", b.i(1)}}), b.map({{"b", b.s("x")}})})}); },
       "2"},
      {"head", [](B& b) { return b.call("head", {b.list({b.i(1), b.i(2)})}); }, "1"},
      {"substring from 0",
       [](B& b) { return b.call("substring", {b.s("hello"), b.i(1), b.i(3)}); }, "ell"},
      {"a quantifier reads a key of heterogeneous elements",
       [](B& b) {
         // The quantifier binds its variable by id, so 20 must appear both here and in the VarId
         // below. The name plays no part in the expected result.
         const auto x = b.var(20, "unused");
         // The key "a" holds an integer in one element and a text in the other, so the field has
         // no single plain type. Reading it and comparing it with "x" must still find the second
         // element.
         const auto list = b.list({b.map({{"a", b.i(1)}}), b.map({{"a", b.s("x")}})});
         const auto pred = b.bin(BinaryOperator::kEq, b.prop(x, 1), b.s("x"));
         return b.push(ir::IrExpr::Quantifier{ir::QuantifierKind::kAny, ir::VarId{20}, list, pred});
       },
       "true"},
      {"a comprehension reads a key of heterogeneous elements",
       [](B& b) {
         const auto x = b.var(20, "unused");
         const auto list = b.list({b.map({{"a", b.i(1)}}), b.map({{"a", b.s("x")}})});
         const auto filter = b.bin(BinaryOperator::kEq, b.prop(x, 1), b.i(1));
         const auto projection = b.bin(BinaryOperator::kEq, b.prop(x, 1), b.i(1));
         // The filter keeps only the element whose "a" is 1, so the size is 1 whatever the
         // projection yields. The projection reads the same key again to show that the access
         // works in that position too.
         return b.call("size", {b.push(ir::IrExpr::ListComprehension{ir::VarId{20}, list, filter,
                                                                     projection})});
       },
       "1"},
      {"map literal field", [](B& b) { return b.prop(b.map({{"a", b.i(1)}}), 1); }, "1"},
      {"missing map literal field", [](B& b) { return b.prop(b.map({{"a", b.i(1)}}), 2); }, "null"},
  };
  for (const auto& c : cases) {
    IrBuilder b;
    const ir::ExprId id = c.build(b);
    // Property 1 is "a" and 2 is "b" throughout the table, so the case of a missing field asks the
    // map {a: 1} for 2. No schema is attached.
    const LowerContext ctx(b.arena, b.vars, PropNames{{ir::PropId{1}, "a"}, {ir::PropId{2}, "b"}});
    EXPECT_EQ(evaluated_text(ctx, id), c.expected) << c.what;
  }
}

// datetime() without arguments is resolved while lowering, so two calls lowered with one context
// have to give the same instant. Lowering each call with its own context would not test this.
TEST(LowerExprTest, ClockCallsOfOneContextShareTheInstant) {
  IrBuilder b;
  const auto first = b.call("datetime", {});
  const auto second = b.call("datetime", {});
  const LowerContext ctx(b.arena, b.vars);
  auto a = lower_expr(ctx, first);
  auto b2 = lower_expr(ctx, second);
  // Both results are dereferenced below, so a failed lowering has to end the test here.
  ASSERT_TRUE(a && b2);
  // A literal shows that the clock was read during lowering and is not read again for each row.
  EXPECT_TRUE(a->is<relational::Literal>());
  EXPECT_EQ(*a, *b2);
}

}  // namespace
}  // namespace kw::rel::lower_expr_test
