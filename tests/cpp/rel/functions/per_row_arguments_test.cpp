/*
 * Projects text matching, replacement and rounding over small in-memory tables and compares the
 * rows that come out. Functions are built by name first, then placed in a plan, then run, and each
 * stage is asserted before its result is dereferenced. A bad pattern held in a column therefore
 * shows up in the last stage.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "../../relational/fixture.h"
#include "relational/functions/function.h"
#include "relational/logical_plan.h"

namespace kw::relational::per_row_arguments_test {
namespace {

// Regular expressions, replace and round take their patterns, search texts and digits from
// the row, as Cypher passes them (`n.name =~ n.pattern`); constants stay one vectorised call.
TEST(PerRowArgumentsTest, PatternsTextsAndDigitsPerRow) {
  // The nulls sit in different columns on different rows, so each function is seen with a null in
  // one argument while its others are present.
  auto t = testing::table("t",
                          {{"s", arrow::utf8(), R"(["abc", "abc", "xbx", null, "a.c", "aaa"])"},
                           {"p", arrow::utf8(), R"(["b", "a.c", "b", "b", null, "a+"])"},
                           {"r", arrow::utf8(), R"(["B", "-", "", "y", "z", "_"])"},
                           {"x", arrow::float64(), "[1.25, -1.25, 2.5, 3.14159, null, 10.0]"},
                           {"d", arrow::int64(), "[1, 1, 0, 3, 1, null]"}},
                          true);
  auto full = call_builtin("regexp_full_match", {col("s"), col("p")});
  // With a literal pattern only a null in `s` gives null: row five has a null `p`, yet this column
  // is true there.
  auto full_const = call_builtin("regexp_full_match", {col("s"), lit_str("a.c")});
  auto repl = call_builtin("replace", {col("s"), col("p"), col("r")});
  auto rnd = call_builtin("round", {col("x"), col("d")});
  ASSERT_TRUE(full && full_const && repl && rnd);
  auto plan = LogicalPlanBuilder(std::move(t))
                  .project({full->alias("full"), binary(col("s"), Operator::kRegexMatch, col("p")).alias("sub"),
                            full_const->alias("fc"), repl->alias("rep"), rnd->alias("rnd")})
                  .build();
  ASSERT_TRUE(plan) << plan.error().to_string();
  auto rows = testing::run(*plan);
  ASSERT_TRUE(rows) << rows.error().to_string();
  // In row two the pattern `a.c` matches `abc`, but `replace` looks for the literal text `a.c`,
  // finds none and leaves `abc`. Halves round away from zero: -1.25 to one digit is -1.3.
  EXPECT_EQ(*rows, std::vector<std::string>({
                       // 'abc' =~ 'b' is false: the whole text must match; `~` finds substrings.
                       "false|true|true|aBc|1.3",
                       "true|true|true|abc|-1.3",
                       "false|true|false|xx|3",
                       "NULL|NULL|NULL|NULL|3.142",
                       "NULL|NULL|true|NULL|NULL",
                       "true|true|false|aaa|NULL",
                   }));
}

// The lone `(` is an unclosed group. The call and the plan still build, because the pattern is row
// data; the error comes from running the plan.
TEST(PerRowArgumentsTest, InvalidPatternIsAnError) {
  auto t = testing::table("t", {{"s", arrow::utf8(), R"(["a"])"}, {"p", arrow::utf8(), R"(["("])"}});
  auto full = call_builtin("regexp_full_match", {col("s"), col("p")});
  ASSERT_TRUE(full);
  auto plan = LogicalPlanBuilder(std::move(t)).project({*full}).build();
  ASSERT_TRUE(plan);
  EXPECT_FALSE(testing::run(*plan));
}

}  // namespace
}  // namespace kw::relational::per_row_arguments_test
