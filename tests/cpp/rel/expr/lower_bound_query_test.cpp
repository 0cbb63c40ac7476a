/*
 * Takes whole statements from text to printed result: the binder turns the query into a plan,
 * lower_expr turns the RETURN item into an engine expression, and the fixture evaluates it to one
 * scalar. Unlike tests that build expressions by hand, this also exercises the expressions the
 * binder itself produces. Failures come back as text from the same helper, so one table of strings
 * can describe each outcome.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "ir/binder/plan_text.h"
#include "rel/expr/lower_expr.h"
#include "rel/expr/lower_fixture.h"

namespace kw::rel::lower_bound_query_test {
namespace {

// The single RETURN item of a statement, bound by the binder, lowered and evaluated.
std::string returned(const std::string& query) {
  // A failed stage yields a string instead of a test abort, so the mismatch shows beside the query
  // and the rest of the table still runs.
  const auto bound = ir::binder::testing::bind_text(query);
  if (!bound.errors.empty() || !bound.plan) return "bind error";
  for (const auto& op : bound.plan->ops) {
    const auto* project = std::get_if<ir::GraphOp::Project>(&op.value);
    // The first projection with exactly one item is taken and other operators are skipped. A query
    // of the table must therefore return one value; with two items it would end as "no
    // projection".
    if (project == nullptr || project->items.size() != 1) continue;
    // Left empty, since the queries below use variables only inside list expressions.
    const VarNames vars;
    LowerContext ctx(bound.plan->exprs, vars);
    // A statement without MATCH runs over one empty row.
    ctx.with_shared(relational::PlanSchema::empty());
    auto e = lower_expr(ctx, project->items[0].expr);
    if (!e) return "error: " + e.error().to_string();
    auto v = testing::evaluate_scalar(*e);
    if (!v) return "error: " + v.error();
    // Tested before the type, so a null list gives "null" and not brackets.
    if (!(*v)->is_valid) return "null";
    if ((*v)->type->id() == arrow::Type::LIST) {
      // Lists are printed item by item to leave out the type that Arrow puts in front of them; the
      // items 10, 30 and 50 give "[10, 30, 50]".
      const auto& items = *static_cast<const arrow::ListScalar&>(**v).value;
      std::string out = "[";
      for (int64_t i = 0; i < items.length(); ++i) {
        const auto item = *items.GetScalar(i);
        std::string text = item->ToString();
        // Nested lists print with their type; keep the values.
        if (item->type->id() == arrow::Type::LIST) text = text.substr(text.find('['));
        out += (i ? ", " : "") + text;
      }
      return out + "]";
    }
    // This is Arrow's own printing, so a float without a fraction loses its point: 2 ^ 3 gives
    // "8". With toString() in the query the text is made by the lowered function instead, and the
    // same value gives "8.0".
    return (*v)->ToString();
  }
  return "no projection";
}

// Each query is independent and reads no stored data, so a case can be added or moved without
// touching the others.
TEST(LowerBoundQueryTest, StatementsOfTheBinder) {
  struct Case {
    const char* query;
    std::string expected;
  };
  // Some results show a rule. range(1, 5) includes both ends, so its odd items times 10 are 10, 30
  // and 50, whereas the slice [0..2] leaves out its end. 7 / 2 stays an integer and gives 3. A
  // regular expression must match the whole text, so 'b' does not match 'abc'. From 2021-01-01 to
  // 2021-03-01 there are 31 + 28 days, hence P59D. A base date keeps the parts that are not
  // overridden: 2020-01-01 with year 1999 is 1999-01-01.
  const Case cases[] = {
      {"RETURN all(x IN [1, 2, 3] WHERE x > 1) AS v", "false"},
      {"RETURN any(x IN [1, 2, 3] WHERE x > 2) AS v", "true"},
      {"RETURN [x IN range(1, 5) WHERE x % 2 = 1 | x * 10] AS v", "[10, 30, 50]"},
      {"RETURN [x IN [1, 2] | [y IN [10, 20] | x + y]] AS v", "[[11, 21], [12, 22]]"},
      {"RETURN 'abc' =~ 'b' AS v", "false"},
      {"RETURN 'abc' =~ 'a.c' AS v", "true"},
      {"RETURN 'a' + 1 AS v", "a1"},
      {"RETURN toString(DATE('2020-01-01')) AS v", "2020-01-01"},
      {"RETURN toString(date({year: 2020, month: 2, day: 3})) AS v", "2020-02-03"},
      {"RETURN log(2.718281828459045) AS v", "1"},
      {"RETURN [1, 2] + null AS v", "null"},
      {"RETURN [1, 2, 3][1..] AS v", "[2, 3]"},
      {"RETURN [1, 2, 3][-1] AS v", "3"},
      {"RETURN CASE WHEN 1 > 2 THEN 'x' ELSE 'y' END AS v", "y"},
      {"RETURN CASE 2 WHEN 1 THEN 'one' WHEN 2 THEN 'two' END AS v", "two"},
      {"RETURN reverse('abc') AS v", "cba"},
      {"RETURN coalesce(null, 2) AS v", "2"},
      {"RETURN substring('hello', 1, 3) AS v", "ell"},
      {"RETURN toUpper('a') + toLower('B') AS v", "Ab"},
      {"RETURN size([1, 2, 3]) AS v", "3"},
      {"RETURN toString(duration.inDays(date('2021-01-01'), date('2021-03-01'))) AS v", "P59D"},
      {"RETURN toString(time({hour: 9, minute: 30, timezone: '+01:00'})) AS v", "09:30+01:00"},
      {"RETURN toString(localtime({hour: 1 + 1})) AS v", "02:00"},
      {"RETURN toString(date({date: date('2020-01-01'), year: 1999})) AS v", "1999-01-01"},
      {"RETURN single(x IN [1, 2, 3] WHERE x = 2) AS v", "true"},
      {"RETURN none(x IN [] WHERE x > 1) AS v", "true"},
      {"RETURN 1 IN [1, 2] AS v", "true"},
      {"RETURN size([1, 'a', 2.5]) AS v", "3"},
      {"RETURN [1, 2, 3][0..2] AS v", "[1, 2]"},
      {"RETURN 7 / 2 AS v", "3"},
      {"RETURN 7.0 / 2 AS v", "3.5"},
      {"RETURN 2 ^ 3 AS v", "8"},
      {"RETURN 2 ^ -1 AS v", "0.5"},
      {"RETURN toString(2 ^ 3) AS v", "8.0"},
      {"RETURN datetime.fromepochmillis(0) AS v", "1970-01-01T00:00:00Z"},
      {"RETURN range(1, 3) AS v", "[1, 2, 3]"},
      {"RETURN keys({a: 1, b: 2}) AS v", "[a, b]"},
      // A written map's keys come in ascending order, whatever order they were written in.
      {"RETURN keys({b: 1, a: 2}) AS v", "[a, b]"},
      {"RETURN split('a,b', ',') AS v", "[a, b]"},
      {"RETURN tail([1, 2]) AS v", "[2]"},
      {"RETURN head([]) AS v", "null"},
      {"RETURN NOT (1 > 2) AS v", "true"},
      {"RETURN null IS NULL AS v", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(returned(c.query), c.expected) << c.query;
}

}  // namespace
}  // namespace kw::rel::lower_bound_query_test
