/*
 * Runs joins and aggregates over in-memory tables and compares the rows with answers written by
 * hand or worked out by a plain loop or map. Many tests pass a plan to expect_rows, which runs it
 * with and without the optimizer and ignores row order; those that care about order call run() and
 * compare directly. Some also read the text of the optimized plan to see whether a rewrite took
 * place. The last tests call match_unique_keys on bare arrays, with no plan around it.
 */
#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <unordered_map>
#include <algorithm>
#include <limits>
#include <optional>

#include "fixture.h"
#include "relational/functions/function.h"
#include "relational/physical/operators.h"

namespace kw::relational::join_aggregate_test {
namespace {

using testing::run;
using testing::run_unoptimized;
using testing::sorted;
using testing::table;
using Rows = std::vector<std::string>;

// Keys with duplicates and nulls on both sides.
LogicalPlan left_side() {
  // The split falls after the second row, so the two rows with key 2 arrive in different batches.
  return table("l", {{"k", arrow::int64(), "[1, 2, 2, null, 5]"},
                     {"v", arrow::utf8(), R"(["a", "b", "c", "d", "e"])"}},
               true);
}
// The key is int32 here and int64 on the left, so each join of the two also has to bring the key
// types together. Key 7 has no partner on the left, as key 5 has none on this side.
LogicalPlan right_side() {
  return table("r", {{"k", arrow::int32(), "[2, 2, 1, null, 7]"},
                     {"w", arrow::int64(), "[20, 21, 10, 99, 70]"}});
}

// Takes the unopened result of build(), so a plan that fails to build is reported under its label.
// Both sides are sorted before comparing: order is ignored, but the number of equal rows still
// counts. A failed ASSERT leaves only this function, and the calling test goes on.
void expect_rows(const std::string& label, const RelResult<LogicalPlan>& plan, const Rows& want) {
  ASSERT_TRUE(plan.has_value()) << label << ": " << plan.error().to_string();
  for (const bool optimized : {true, false}) {
    // The optimized run also lowers the batch size to 3, so a handful of rows is enough to cross a
    // batch boundary. The other run keeps the default size.
    auto got = optimized ? run(*plan, 3) : run_unoptimized(*plan);
    ASSERT_TRUE(got.has_value()) << label << ": " << got.error().to_string();
    EXPECT_EQ(sorted(*got), sorted(want)) << label << (optimized ? " (optimized)" : "");
  }
}

TEST(JoinTest, KindsWithNullsAndDuplicates) {
  const auto on = std::vector<std::pair<Expr, Expr>>{{col("l.k"), col("r.k")}};
  struct Case {
    std::string label;
    JoinType type;
    std::optional<Expr> filter;
    // When set, the null key on the left matches the null key on the right, which adds the row
    // NULL|d|NULL|99. Otherwise a null key matches nothing.
    bool null_equals_null;
    Rows want;
  };
  // Rows read l.k, l.v, r.k, r.w. Key 2 occurs twice on each side and gives 2 x 2 = 4 rows. A
  // condition takes part in the matching and is not a filter on the result: in "left with
  // condition" row a only meets w = 10, which is not 21, so it stays and is padded with nulls.
  // Semi and anti joins give left columns only, and each left row at most once.
  const std::vector<Case> cases = {
      {"inner", JoinType::kInner, std::nullopt, false,
       {"1|a|1|10", "2|b|2|20", "2|b|2|21", "2|c|2|20", "2|c|2|21"}},
      {"inner null-safe", JoinType::kInner, std::nullopt, true,
       {"1|a|1|10", "2|b|2|20", "2|b|2|21", "2|c|2|20", "2|c|2|21", "NULL|d|NULL|99"}},
      {"inner with condition", JoinType::kInner, binary(col("r.w"), Operator::kGt, lit_i64(20)), false,
       {"2|b|2|21", "2|c|2|21"}},
      {"left", JoinType::kLeft, std::nullopt, false,
       {"1|a|1|10", "2|b|2|20", "2|b|2|21", "2|c|2|20", "2|c|2|21", "NULL|d|NULL|NULL",
        "5|e|NULL|NULL"}},
      {"left with condition", JoinType::kLeft, binary(col("r.w"), Operator::kEq, lit_i64(21)), false,
       {"1|a|NULL|NULL", "2|b|2|21", "2|c|2|21", "NULL|d|NULL|NULL", "5|e|NULL|NULL"}},
      {"semi", JoinType::kLeftSemi, std::nullopt, false, {"1|a", "2|b", "2|c"}},
      {"anti", JoinType::kLeftAnti, std::nullopt, false, {"NULL|d", "5|e"}},
      {"anti with condition", JoinType::kLeftAnti, binary(col("r.w"), Operator::kLt, lit_i64(20)), false,
       {"2|b", "2|c", "NULL|d", "5|e"}},
  };
  for (const auto& c : cases) {
    expect_rows(c.label,
                LogicalPlanBuilder(left_side()).join(right_side(), c.type, on, c.filter, c.null_equals_null).build(),
                c.want);
  }
}

// A right side of unique keys read again by later joins: each join answers as the first did,
// whatever its kind, its filter and its left side.
TEST(JoinTest, RepeatedJoinsOnOneUniqueRightSide) {
  // Built once and shared by all the cases, so that they read the very same arrays. A helper
  // called in each case would make new ones.
  const auto right = table("r", {{"k", arrow::int64(), "[7, 2, 1, 9]"},
                                 {"w", arrow::int64(), "[70, 20, 10, 90]"}});
  const auto left = table("l", {{"k", arrow::int64(), "[1, 2, 2, null, 5]"},
                                {"v", arrow::utf8(), R"(["a", "b", "c", "d", "e"])"}},
                          true);
  const auto other_left = table("l", {{"k", arrow::int64(), "[9, 7, 3]"},
                                      {"v", arrow::utf8(), R"(["x", "y", "z"])"}});
  const auto on = std::vector<std::pair<Expr, Expr>>{{col("l.k"), col("r.k")}};
  struct Case {
    std::string label;
    // Points at one of the plans declared above, which outlive the list of cases.
    const LogicalPlan* left;
    JoinType type;
    std::optional<Expr> filter;
    Rows want;
  };
  // The order of the cases matters. "left again" repeats the first one after joins of another
  // kind, with a filter and with another left side have run on the same right side.
  const std::vector<Case> cases = {
      {"left", &left, JoinType::kLeft, std::nullopt,
       {"1|a|1|10", "2|b|2|20", "2|c|2|20", "NULL|d|NULL|NULL", "5|e|NULL|NULL"}},
      {"inner", &left, JoinType::kInner, std::nullopt, {"1|a|1|10", "2|b|2|20", "2|c|2|20"}},
      {"left with condition", &left, JoinType::kLeft,
       binary(col("r.w"), Operator::kGt, lit_i64(10)),
       {"1|a|NULL|NULL", "2|b|2|20", "2|c|2|20", "NULL|d|NULL|NULL", "5|e|NULL|NULL"}},
      {"anti", &left, JoinType::kLeftAnti, std::nullopt, {"NULL|d", "5|e"}},
      {"another left side", &other_left, JoinType::kLeft, std::nullopt,
       {"9|x|9|90", "7|y|7|70", "3|z|NULL|NULL"}},
      {"left again", &left, JoinType::kLeft, std::nullopt,
       {"1|a|1|10", "2|b|2|20", "2|c|2|20", "NULL|d|NULL|NULL", "5|e|NULL|NULL"}},
  };
  for (const auto& c : cases) {
    expect_rows(c.label, LogicalPlanBuilder(*c.left).join(right, c.type, on, c.filter, false).build(),
                c.want);
  }
}

// A build side large enough to be put in on several threads: unique keys, or keys where one
// comes twice (within the first rows, or far apart), join as on one thread.
TEST(JoinTest, LargeBuildSideWithAndWithoutRepeatedKeys) {
  constexpr int64_t n = 200'000;
  struct Case {
    const char* name;
    int64_t repeat_at;    // this row takes the key of row `repeat_of`; -1 for none
    int64_t repeat_of;
    bool counting;        // keys count up by one from the first row, as ids given in order do
  };
  // In the cases with a repeat, row 1 takes the key of row 0, or the last row takes the key of row
  // 3. The last three cases do with consecutive keys what the first three do with scattered ones.
  const Case cases[] = {{"unique", -1, 0, false},
                        {"repeated at once", 1, 0, false},
                        {"repeated far apart", n - 1, 3, false},
                        {"counting up", -1, 0, true},
                        {"counting up but for the second row", 1, 0, true},
                        {"counting up but for the last row", n - 1, 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both forms give a different key to each row. The scattered form stays distinct because 7919
    // shares no factor with 1,000,003 and i stays below it: row 0 gets 0 and row 3 gets 23,757.
    // Counting keys run from 10 to 200,009.
    const auto key_of = [&c](int64_t i) { return c.counting ? i + 10 : (i * 7919) % 1'000'003; };
    arrow::Int64Builder keys;
    arrow::Int64Builder rows;
    for (int64_t i = 0; i < n; ++i) {
      // Only the key is borrowed. The row still stores its own number in w, so the result shows
      // which of the two rows was matched. A repeat_at of -1 equals no i.
      ASSERT_TRUE(keys.Append(i == c.repeat_at ? key_of(c.repeat_of) : key_of(i)).ok());
      ASSERT_TRUE(rows.Append(i).ok());
    }
    auto schema = arrow::schema({arrow::field("k", arrow::int64()), arrow::field("w", arrow::int64())});
    auto right_batch = arrow::RecordBatch::Make(schema, n, {*keys.Finish(), *rows.Finish()});
    auto right = LogicalPlanBuilder::memory_table("r", schema, {right_batch}).build();
    ASSERT_TRUE(right.has_value());
    // Scattered keys end at 1,000,002 and counting ones at 200,009, so the probe 1000004 finds
    // nothing in any case.
    const std::string probes = "[" + std::to_string(key_of(0)) + ", " + std::to_string(key_of(3)) +
                               ", " + std::to_string(key_of(n - 1)) + ", 1000004]";
    const auto left = table("l", {{"k", arrow::int64(), probes}});
    Rows want;
    // The expected rows come from a full scan of the build keys for each probe. With row 1 holding
    // the key of row 0, the first probe gives rows 0 and 1. With the last row holding the key of
    // row 3, the second probe gives rows 3 and 199,999, and the third gives none, since its key is
    // no longer stored.
    for (const int64_t probe : {key_of(0), key_of(3), key_of(n - 1)}) {
      for (int64_t i = 0; i < n; ++i) {
        const int64_t key = i == c.repeat_at ? key_of(c.repeat_of) : key_of(i);
        if (key == probe) want.push_back(std::to_string(probe) + "|" + std::to_string(key) + "|" + std::to_string(i));
      }
    }
    const auto on = std::vector<std::pair<Expr, Expr>>{{col("l.k"), col("r.k")}};
    expect_rows(c.name,
                LogicalPlanBuilder(left).join(*right, JoinType::kInner, on, std::nullopt, false).build(),
                want);
  }
}

// The first two joins have no key columns. The later ones do, and cover a filter above the join, a
// right side of distinct keys, list keys and key types that don't go together.
TEST(JoinTest, WithoutKeys) {
  expect_rows("cross",
              LogicalPlanBuilder(table("a", {{"x", arrow::int64(), "[1, 2]"}}))
                  .cross_join(table("b", {{"y", arrow::utf8(), R"(["p", "q"])"}}))
                  .build(),
              {"1|p", "1|q", "2|p", "2|q"});
  // With an empty key list the condition alone decides. 1 is below both 2 and 3 and gives two
  // rows, while 5 is below neither and is padded with a null.
  expect_rows("left on a condition only",
              LogicalPlanBuilder(table("a", {{"x", arrow::int64(), "[1, 5]"}}))
                  .join(table("b", {{"y", arrow::int64(), "[2, 3]"}}), JoinType::kLeft, {},
                        binary(col("a.x"), Operator::kLt, col("b.y")))
                  .build(),
              {"1|2", "1|3", "5|NULL"});
  // A filter above a join is pushed to the side it reads and gives the same rows.
  expect_rows("filter above join",
              LogicalPlanBuilder(left_side())
                  .join(right_side(), JoinType::kInner, {{col("l.k"), col("r.k")}})
                  .filter(and_(binary(col("l.v"), Operator::kNotEq, lit_str("b")),
                               binary(col("r.w"), Operator::kGt, lit_i64(10))))
                  .build(),
              {"2|c|2|20", "2|c|2|21"});
  // A build side whose keys are all distinct takes the direct path.
  const auto unique = [] { return table("u", {{"k", arrow::int64(), "[5, 2, 9]"}}); };
  // Both left rows with key 2 meet the same right row. Keys 1 and null find none, and right key 9
  // is asked for by no left row.
  expect_rows("left against unique keys",
              LogicalPlanBuilder(left_side()).join(unique(), JoinType::kLeft, {{col("l.k"), col("u.k")}}).build(),
              {"1|a|NULL", "2|b|2", "2|c|2", "NULL|d|NULL", "5|e|5"});
  expect_rows("anti against unique keys",
              LogicalPlanBuilder(left_side()).join(unique(), JoinType::kLeftAnti, {{col("l.k"), col("u.k")}}).build(),
              {"1|a", "NULL|d"});
  // Lists match by their whole value: [1] finds z = 1 and [1, 2] finds z = 12. The two null lists
  // don't match each other, so z = 0 is absent.
  expect_rows("list keys",
              LogicalPlanBuilder(table("a", {{"x", arrow::list(arrow::int64()), "[[1], [1, 2], null]"}}))
                  .join(table("b", {{"y", arrow::list(arrow::int64()), "[[1, 2], null, [1]]"},
                                    {"z", arrow::int64(), "[12, 0, 1]"}}),
                        JoinType::kInner, {{col("a.x"), col("b.y")}})
                  .project({col("z")})
                  .build(),
              {"1", "12"});
  // Text against integer keys is refused when the plan is built, so nothing has to run to see the
  // error.
  auto bad = LogicalPlanBuilder(left_side())
                 .join(right_side(), JoinType::kInner, {{col("l.v"), col("r.w")}})
                 .build();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("incompatible types String and Integer"), std::string::npos);
}

TEST(JoinTest, EqualitiesAcrossACrossJoinBecomeKeys) {
  const auto a = [] {
    return table("a", {{"x", arrow::int64(), "[1, 2, 3, null]"}, {"s", arrow::int32(), "[1, 2, 3, 4]"}});
  };
  const auto b = [] {
    return table("b", {{"y", arrow::int64(), "[3, 2, 2, null]"}, {"t", arrow::utf8(), R"(["p", "q", "r", "n"])"}});
  };
  struct Case {
    std::string label;
    Expr predicate;
    bool keyed;
    Rows want;
  };
  // Rows read x, s, y, t. In the computed case x + 1 = y pairs x = 1 with both rows of y = 2, and
  // x = 2 with y = 3. The last case compares an int32 column with an int64 one, where the cross
  // join must remain while the rows still come out right.
  const std::vector<Case> cases = {
      {"one key, either side first", binary(col("b.y"), Operator::kEq, col("a.x")), true,
       {"2|2|2|q", "2|2|2|r", "3|3|3|p"}},
      {"a key and a residual filter",
       and_(binary(col("a.x"), Operator::kEq, col("b.y")), binary(col("b.t"), Operator::kNotEq, lit_str("r"))),
       true, {"2|2|2|q", "3|3|3|p"}},
      {"a computed key", binary(binary(col("a.x"), Operator::kPlus, lit_i64(1)), Operator::kEq, col("b.y")), true,
       {"1|1|2|q", "1|1|2|r", "2|2|3|p"}},
      {"keys of two types stay a filter", binary(col("a.s"), Operator::kEq, col("b.y")), false,
       {"2|2|2|q", "2|2|2|r", "3|3|3|p"}},
  };
  for (const auto& c : cases) {
    auto plan = LogicalPlanBuilder(a()).cross_join(b()).filter(c.predicate).build();
    expect_rows(c.label, plan, c.want);
    // expect_rows hands back no plan, so the plan is optimized once more here, in a session with
    // default settings, to get at its text.
    SessionContext ctx(SessionStateBuilder().build());
    auto optimized = ctx.optimize(*plan);
    ASSERT_TRUE(optimized.has_value()) << c.label;
    const std::string text = optimized->display_indent();
    // Two truth values are compared, so a keyed case fails if the cross join is still there and
    // the other case fails if it is gone.
    EXPECT_EQ(text.find("CrossJoin") == std::string::npos, c.keyed) << c.label << "\n" << text;
  }
}

TEST(JoinTest, FiltersThatDropPaddedRowsMakeALeftJoinInner) {
  const auto on = std::vector<std::pair<Expr, Expr>>{{col("l.k"), col("r.k")}};
  struct Case {
    std::string label;
    Expr predicate;
    bool inner;
    Rows want;
  };
  // A padded row has a null r.w. The comparison with 10 is then null and IS NOT NULL is false, so
  // no padded row could pass, and an inner join gives the same rows. IS NULL lets exactly the
  // padded rows through, and a filter on l.v doesn't look at the padded columns, so both need the
  // left join to stay.
  const std::vector<Case> cases = {
      {"a comparison with a right column", binary(col("r.w"), Operator::kGt, lit_i64(10)), true,
       {"2|b|2|20", "2|b|2|21", "2|c|2|20", "2|c|2|21"}},
      {"IS NOT NULL of a right column", is_not_null(col("r.w")), true,
       {"1|a|1|10", "2|b|2|20", "2|b|2|21", "2|c|2|20", "2|c|2|21"}},
      {"IS NULL keeps the padded rows", is_null(col("r.w")), false, {"NULL|d|NULL|NULL", "5|e|NULL|NULL"}},
      {"a left column only", binary(col("l.v"), Operator::kEq, lit_str("e")), false, {"5|e|NULL|NULL"}},
  };
  for (const auto& c : cases) {
    auto plan = LogicalPlanBuilder(left_side()).join(right_side(), JoinType::kLeft, on).filter(c.predicate).build();
    expect_rows(c.label, plan, c.want);
    SessionContext ctx(SessionStateBuilder().build());
    auto optimized = ctx.optimize(*plan);
    ASSERT_TRUE(optimized.has_value()) << c.label;
    const std::string text = optimized->display_indent();
    // The text must lack "Left Join" exactly when the case says that the join becomes inner.
    EXPECT_EQ(text.find("Left Join") == std::string::npos, c.inner) << c.label << "\n" << text;
  }
}

TEST(JoinTest, StackedFiltersMoveBelowAJoinTogether) {
  const auto on = std::vector<std::pair<Expr, Expr>>{{col("l.k"), col("r.k")}};
  // The upper filter touches only the left side, the lower one only the right: each ends up on
  // its own input once the two act as one conjunction.
  auto plan = LogicalPlanBuilder(left_side())
                  .join(right_side(), JoinType::kInner, on)
                  .filter(binary(col("r.w"), Operator::kGt, lit_i64(10)))
                  .filter(binary(col("l.v"), Operator::kEq, lit_str("c")))
                  .build();
  // Only left row c passes the upper filter. Its key 2 meets w = 20 and w = 21, both above 10.
  expect_rows("stacked filters", plan, {"2|c|2|20", "2|c|2|21"});
  SessionContext ctx(SessionStateBuilder().build());
  auto optimized = ctx.optimize(*plan);
  ASSERT_TRUE(optimized.has_value());
  // The text begins with the root of the plan. Calling rfind with position 0 tests for a prefix,
  // so a filter left above the join would make that check fail.
  const std::string text = optimized->display_indent();
  // Nothing stays above the join: both filters sit on the join's inputs.
  EXPECT_EQ(text.rfind("Inner Join", 0), 0u) << text;
  // Each filter is looked up together with the column it reads, since both must still be in the
  // plan and not merely be gone from the top.
  EXPECT_NE(text.find("Filter: l.v"), std::string::npos) << text;
  EXPECT_NE(text.find("Filter: r.w"), std::string::npos) << text;
}

// The distinct flag and the order belong to this one call, so plain and distinct forms of a
// function can stand side by side in one aggregate. A name that isn't found fails the expectation.
Expr agg(std::string_view name, std::vector<Expr> args, bool distinct = false,
         std::vector<SortExpr> order = {}) {
  auto e = aggregate_builtin(name, std::move(args), distinct, std::move(order));
  EXPECT_TRUE(e.has_value());
  return *e;
}

// Batches are cut after the third row, so groups x and y both have rows on either side of the cut
// and their partial results must be put together.
LogicalPlan sales() {
  return table("s", {{"g", arrow::utf8(), R"(["x", "y", "x", null, "x", "y"])"},
                     {"n", arrow::int64(), "[3, null, 3, 5, 1, 4]"},
                     {"f", arrow::float64(), "[1.5, 2.0, null, 4.0, 0.5, 1.0]"}},
               true);
}

TEST(AggregateTest, GroupedAndGlobal) {
  // Group x has n = 3, 3, 1, so the sum is 7, while the distinct forms see 3 and 1 and give count
  // 2 and sum 4. Its f values are 1.5, null and 0.5, and the average divides by two, not three.
  // Group y has two rows but one non-null n. The row with a null g forms a group of its own.
  expect_rows("grouped",
              LogicalPlanBuilder(sales())
                  .aggregate({col("g")},
                             {agg("count", {wildcard()}), agg("count", {col("n")}), agg("sum", {col("n")}),
                              agg("avg", {col("f")}), agg("min", {col("n")}), agg("max", {col("g")}),
                              agg("count", {col("n")}, true), agg("sum", {col("n")}, true)})
                  .build(),
              {"x|3|3|7|1|1|x|2|4", "y|2|1|4|1.5|4|y|1|4", "NULL|1|1|5|4|5|NULL|1|5"});
  // Without grouping keys an empty input still gives one row: the count is 0, and the sum and the
  // maximum are null.
  expect_rows("global over no rows",
              LogicalPlanBuilder(sales())
                  .filter(lit_bool(false))
                  .aggregate({}, {agg("count", {wildcard()}), agg("sum", {col("n")}), agg("max", {col("f")})})
                  .build(),
              {"0|NULL|NULL"});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The column that values() makes is called column1. The null is passed over, which leaves 1 as
  // the minimum and NaN as the maximum.
  expect_rows("NaN orders above numbers",
              LogicalPlanBuilder::values({{lit_f64(nan)}, {lit_f64(1.0)}, {lit_null(arrow::float64())}})
                  .aggregate({}, {agg("min", {col("column1")}), agg("max", {col("column1")})})
                  .build(),
              {"1|nan"});
  expect_rows("distinct rows",
              LogicalPlanBuilder(sales()).project({col("g")}).distinct().build(),
              {"x", "y", "NULL"});
}

TEST(AggregateTest, ArrayAggWithOrderBy) {
  // The first sort belongs to array_agg and orders by f from high to low with nulls last. The
  // second orders the result rows by g from low to high with nulls first.
  auto plan = LogicalPlanBuilder(sales())
                  .aggregate({col("g")}, {agg("array_agg", {col("n")}, false, {{col("f"), false, false}})
                                              .alias("ns")})
                  .sort({{col("g"), true, true}})
                  .build();
  ASSERT_TRUE(plan);
  auto got = run(*plan);
  ASSERT_TRUE(got) << got.error().to_string();
  // Order is what is tested, so the rows are compared unsorted. Group x has the pairs f = 1.5,
  // null, 0.5 with n = 3, 3, 1, which gives [3, 1, 3]. In group y the null n comes first, because
  // its f of 2.0 is the higher one; array_agg keeps null values.
  EXPECT_EQ(*got, Rows({"NULL|list<item: int64>[5]", "x|list<item: int64>[3, 1, 3]",
                        "y|list<item: int64>[null, 4]"}));
  // A sum over text is refused when the plan is built, before any row is read.
  auto bad = LogicalPlanBuilder(sales()).aggregate({}, {agg("sum", {col("g")})}).build();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("sum() requires numbers, got String"), std::string::npos);
}

TEST(AggregateTest, NestedKeysGroupByValue) {
  auto nested = table("t", {{"l", arrow::list(arrow::int64()), "[[1, 2], [], [1, 2], null, [2, 1], []]"},
                            {"n", arrow::int64(), "[1, 2, 3, 4, 5, 6]"}},
                      true);
  // [1, 2] stands in rows 1 and 3 and sums to 4, and the empty list in rows 2 and 6 sums to 8. [2,
  // 1] is another key, since the order of the elements counts, and a null list is not the same
  // group as an empty one.
  expect_rows("group by list",
              LogicalPlanBuilder(nested).aggregate({col("l")}, {agg("sum", {col("n")})}).build(),
              {"list<item: int64>[1, 2]|4", "list<item: int64>[]|8", "NULL|4", "list<item: int64>[2, 1]|5"});
  // The second key is null in every row and has Arrow's null type. It must neither split the
  // groups nor merge them.
  expect_rows("distinct over a list and a null column",
              LogicalPlanBuilder(nested)
                  .project({col("l"), lit_null(arrow::null()).alias("z")})
                  .distinct()
                  .build(),
              {"list<item: int64>[1, 2]|NULL", "list<item: int64>[]|NULL", "NULL|NULL",
               "list<item: int64>[2, 1]|NULL"});
  // The null list is not counted, which leaves [1, 2], [] and [2, 1].
  expect_rows("count distinct lists",
              LogicalPlanBuilder(nested).aggregate({}, {agg("count", {col("l")}, true)}).build(), {"3"});
}

// Identity columns are 16-byte binaries; they join and group like any key.
// A left side that reads a unique right side in its own order (a node table against its
// property table) takes the rows where they stand; any other left side is matched key by key.
// Either way the rows, their order and the padded nulls are those a nested loop gives.
TEST(JoinTest, LeftSidesInTheRightSidesOrderAndOutOfIt) {
  using Keys = std::vector<std::optional<int64_t>>;
  // Ten distinct keys that are neither sorted nor consecutive, so a left side in this order agrees
  // with the right one by position alone.
  const Keys stored = {40, 10, 70, 20, 90, 30, 80, 50, 60, 0};
  struct Case {
    const char* name;
    Keys right;
    Keys left;
  };
  // The run from the middle covers right rows 3 to 8. The run past the end covers rows 7 to 9 and
  // goes on with two unknown keys. Key 15 stands between keys of rows 1 and 2, so every left row
  // after it sits one place further on than its right row. The last three cases use consecutive
  // right keys, which can be found by subtraction instead of lookup.
  const std::vector<Case> cases = {
      {"the right side's order", stored, stored},
      {"a run from the middle", stored, {20, 90, 30, 80, 50, 60}},
      {"a run past the right side's end", stored, {50, 60, 0, 11, 12}},
      {"runs broken by an absent key", stored, {40, 10, 15, 70, 20, 90, 30, 80}},
      {"another order", stored, {0, 60, 50, 80, 30, 90, 20, 70, 10, 40}},
      {"null keys inside a run", stored, {40, std::nullopt, 70, 20, std::nullopt, 30}},
      {"a key read twice", stored, {40, 10, 10, 70, 20, 20, 90}},
      {"a right key stored twice", {40, 10, 70, 70, 20, 90}, {40, 10, 70, 20, 90}},
      {"a null right key", {40, std::nullopt, 70, 20, 90}, {40, 10, 70, 20, 90}},
      {"an empty right side", {}, {40, 10}},
      {"right keys counting up, read in their order", {5, 6, 7, 8, 9}, {5, 6, 7, 8, 9}},
      {"right keys counting up, read out of order", {5, 6, 7, 8, 9}, {9, 4, 7, 10, 5, std::nullopt}},
      {"right keys counting up but for a repeat", {5, 6, 7, 7, 8}, {5, 6, 7, 8}},
  };
  const auto uuid = arrow::fixed_size_binary(16);
  // Writes the same keys as int64 or as 16-byte binaries, so that one list of cases serves both.
  // Any type other than int64 is treated as fixed-size binary.
  const auto make = [&](const std::shared_ptr<arrow::DataType>& type, const Keys& keys)
      -> std::shared_ptr<arrow::Array> {
    std::unique_ptr<arrow::ArrayBuilder> builder;
    EXPECT_TRUE(arrow::MakeBuilder(arrow::default_memory_pool(), type, &builder).ok());
    for (const auto& k : keys) {
      if (!k) {
        EXPECT_TRUE(builder->AppendNull().ok());
      } else if (type->id() == arrow::Type::INT64) {
        EXPECT_TRUE(static_cast<arrow::Int64Builder&>(*builder).Append(*k).ok());
      } else {
        // The number is padded with zeros to 16 digits, so 40 becomes "0000000000000040". The
        // seventeenth byte takes the terminator, which the builder leaves out because it copies
        // just the width of its type.
        char bytes[17];
        std::snprintf(bytes, sizeof bytes, "%016lld", static_cast<long long>(*k));
        EXPECT_TRUE(static_cast<arrow::FixedSizeBinaryBuilder&>(*builder).Append(bytes).ok());
      }
    }
    std::shared_ptr<arrow::Array> out;
    EXPECT_TRUE(builder->Finish(&out).ok());
    return out;
  };
  // The row column numbers the rows from 0, so a result names the rows that met by position. That
  // keeps rows with equal or null keys apart.
  const auto side = [&](const std::string& alias, const std::shared_ptr<arrow::DataType>& type,
                        const Keys& keys, int64_t batch_rows) {
    const auto n = static_cast<int64_t>(keys.size());
    arrow::Int64Builder rows;
    for (int64_t i = 0; i < n; ++i) EXPECT_TRUE(rows.Append(i).ok());
    auto schema = arrow::schema({arrow::field("k", type), arrow::field("row", arrow::int64())});
    auto whole = arrow::RecordBatch::Make(schema, n, {make(type, keys), *rows.Finish()});
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    // Slice stops at the end of the batch, so the last piece may be shorter: ten rows in fours
    // give 4, 4 and 2.
    for (int64_t at = 0; at < n; at += batch_rows) batches.push_back(whole->Slice(at, batch_rows));
    // With no keys the loop adds nothing, and the empty batch is passed on so that the table still
    // has one.
    if (batches.empty()) batches.push_back(whole);
    auto plan = LogicalPlanBuilder::memory_table(alias, schema, batches).build();
    EXPECT_TRUE(plan.has_value());
    return std::move(*plan);
  };
  const auto on = std::vector<std::pair<Expr, Expr>>{{col("l.k"), col("r.k")}};
  for (const auto& type : {arrow::int64(), uuid}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " over " + type->ToString());
      Rows inner;
      Rows left;
      Rows semi;
      Rows anti;
      // The expected rows come from a nested loop that takes left rows in order and, for each,
      // right rows in order. This fixes the order of the result as well as its content.
      for (size_t i = 0; i < c.left.size(); ++i) {
        bool any = false;
        for (size_t j = 0; j < c.right.size(); ++j) {
          // Two empty optionals compare equal, so a null left key has to be ruled out first. A
          // null right key then differs from every left key that has a value.
          if (!c.left[i] || c.left[i] != c.right[j]) continue;
          const std::string row = std::to_string(i) + "|" + std::to_string(j);
          inner.push_back(row);
          left.push_back(row);
          any = true;
        }
        // A left row that found nothing is padded in the left join and goes to the anti join. One
        // that found something goes to the semi join once, however many matches it had.
        if (!any) left.push_back(std::to_string(i) + "|NULL");
        (any ? semi : anti).push_back(std::to_string(i));
      }
      const auto right_plan = side("r", type, c.right, 4);
      // Batches of 3 don't line up with the right side's batches of 4, while 64 puts every left
      // side here into a single batch.
      for (const int64_t batch_rows : {int64_t{3}, int64_t{64}}) {
        const auto left_plan = side("l", type, c.left, batch_rows);
        const struct {
          JoinType type;
          const Rows* want;
          bool pairs;
        } kinds[] = {{JoinType::kInner, &inner, true},
                     {JoinType::kLeft, &left, true},
                     {JoinType::kLeftSemi, &semi, false},
                     {JoinType::kLeftAnti, &anti, false}};
        for (const auto& kind : kinds) {
          SCOPED_TRACE(std::string(join_type_name(kind.type)) + " in batches of " +
                       std::to_string(batch_rows));
          std::vector<Expr> out = {col("l.row")};
          // Semi and anti joins give no right columns, so r.row can only be selected for the other
          // two kinds.
          if (kind.pairs) out.push_back(col("r.row"));
          auto plan = LogicalPlanBuilder(left_plan)
                          .join(right_plan, kind.type, on, std::nullopt, false)
                          .project(out)
                          .build();
          ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
          auto got = run(*plan);
          ASSERT_TRUE(got.has_value()) << got.error().to_string();
          // The rows are compared unsorted. For "a key read twice" the inner join must begin 0|0,
          // 1|1, 2|1, 3|2.
          EXPECT_EQ(*got, *kind.want);
        }
      }
    }
  }
}

// Sides large enough to be checked and put in on several threads, read in many left batches:
// a left side in the right side's own order is matched by position, and every departure from
// that order (from the start or half way), a repeated or null key on either side, gives the
// rows an independent matching by value gives. The same right side serves every case, as a
// stored table read again by later joins does.
TEST(JoinTest, LargeSidesInOneOrderAndOutOfIt) {
  constexpr int64_t n = 40'000;
  const auto uuid_of = [](int64_t i) {
    // Time-ordered leading bytes and scattered trailing ones, as generated node UUIDs have.
    std::string bytes(16, '\0');
    // The leading word changes once every thousand rows, so a thousand keys in a row agree in
    // their first eight bytes and only the rest tells them apart.
    const uint64_t hi = 0x01a2c52f00000000ULL + static_cast<uint64_t>(i / 1000);
    // Multiplying by an odd number modulo 2^64 can be undone, and so can the exclusive or, so
    // different rows get different trailing words and no key repeats by accident.
    const uint64_t lo = (static_cast<uint64_t>(i) * 0x9e3779b97f4a7c15ULL) ^ 0x5bd1e995ULL;
    std::memcpy(bytes.data(), &hi, 8);
    std::memcpy(bytes.data() + 8, &lo, 8);
    return bytes;
  };
  using Keys = std::vector<std::optional<std::string>>;
  Keys stored;
  for (int64_t i = 0; i < n; ++i) stored.push_back(uuid_of(i));
  // Works on its own copy of the keys and returns it, so the list passed in stays as it was for
  // the next case.
  const auto with = [](Keys keys, const std::function<void(Keys&)>& change) {
    change(keys);
    return keys;
  };
  Keys shuffled = stored;
  // The fixed seed makes the engine give the same numbers on each run. One of the cases below
  // draws from the same engine again, so its order depends on this shuffle having come first.
  std::mt19937_64 rng(7);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  struct Case {
    const char* name;
    // Points at one of three key lists and is also the key for looking up the plan in right_plans.
    const Keys* right;
    Keys left;
  };
  // Row 39,990 takes the key of row 20, so that key is stored twice, in rows far apart.
  const Keys repeated_right = with(stored, [&](Keys& k) { k[n - 10] = k[20]; });
  // Row 20,000 loses its key, so the left row that holds the key finds no partner.
  const Keys null_right = with(stored, [](Keys& k) { k[n / 2] = std::nullopt; });
  // With 40,000 rows the unknown key goes in at row 13,333, row 26,666 is erased, and row 10,000
  // is read twice. Up to that place left and right positions agree, and after it they are one
  // apart. The key made from n + 5 lies outside the stored range and has no right row. The first
  // case comes back at the end, after the others have run on the same right side.
  const std::vector<Case> cases = {
      {"one order", &stored, stored},
      {"shuffled", &stored, shuffled},
      {"one order, then a key without a right row",
       &stored, with(stored, [&](Keys& k) { k.insert(k.begin() + n / 3, uuid_of(n + 5)); })},
      {"one order but a right row missing", &stored,
       with(stored, [](Keys& k) { k.erase(k.begin() + 2 * n / 3); })},
      {"one order with a left key read twice", &stored,
       with(stored, [](Keys& k) { k.insert(k.begin() + n / 4, k[n / 4]); })},
      {"one order with null left keys", &stored,
       with(stored, [](Keys& k) { k[7] = std::nullopt; k[n - 1] = std::nullopt; })},
      {"one order of shuffled rows, then the stored order", &stored,
       with(stored, [&](Keys& k) { std::shuffle(k.begin() + n / 2, k.end(), rng); })},
      {"a right key stored twice, far apart", &repeated_right, repeated_right},
      {"a null right key", &null_right, stored},
      {"one order again", &stored, stored},
  };
  // Row numbers are stored beside the keys, as in the test above. The right sides pass n as the
  // batch size and so arrive in one batch.
  const auto side = [&](const std::string& alias, const Keys& keys, int64_t batch_rows) {
    arrow::FixedSizeBinaryBuilder key_builder(arrow::fixed_size_binary(16));
    arrow::Int64Builder rows;
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_TRUE((keys[i] ? key_builder.Append(*keys[i]) : key_builder.AppendNull()).ok());
      EXPECT_TRUE(rows.Append(static_cast<int64_t>(i)).ok());
    }
    auto schema = arrow::schema({arrow::field("k", arrow::fixed_size_binary(16)),
                                 arrow::field("row", arrow::int64())});
    const auto count = static_cast<int64_t>(keys.size());
    auto whole = arrow::RecordBatch::Make(schema, count, {*key_builder.Finish(), *rows.Finish()});
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    for (int64_t at = 0; at < count; at += batch_rows) {
      batches.push_back(whole->Slice(at, batch_rows));
    }
    auto plan = LogicalPlanBuilder::memory_table(alias, schema, batches).build();
    EXPECT_TRUE(plan.has_value());
    return std::move(*plan);
  };
  // Plans are found by the address of their key list, so these lists must stay in place while the
  // loop runs. Building each plan once lets the cases that share a right side also share its
  // arrays.
  std::map<const Keys*, LogicalPlan> right_plans;
  // stored is not const and the other two are, so without the cast the pointers would have
  // different types and the braced list could not be deduced.
  for (const Keys* right : {static_cast<const Keys*>(&stored), &repeated_right, &null_right}) {
    right_plans.emplace(right, side("r", *right, n));
  }
  const auto on = std::vector<std::pair<Expr, Expr>>{{col("l.k"), col("r.k")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Maps each key to the right rows that hold it, in rising order because j rises. Null keys are
    // left out and so match nothing. A nested loop over two sides of 40,000 rows would take 1.6
    // billion comparisons.
    std::unordered_map<std::string, std::vector<size_t>> rows_of;
    for (size_t j = 0; j < c.right->size(); ++j) {
      if ((*c.right)[j]) rows_of[*(*c.right)[j]].push_back(j);
    }
    Rows inner;
    Rows left;
    Rows semi;
    Rows anti;
    for (size_t i = 0; i < c.left.size(); ++i) {
      // A null left key is treated as one that isn't in the map.
      const auto found = c.left[i] ? rows_of.find(*c.left[i]) : rows_of.end();
      if (found == rows_of.end()) {
        left.push_back(std::to_string(i) + "|NULL");
        anti.push_back(std::to_string(i));
        continue;
      }
      // Where a key is stored twice, left rows 20 and 39,990 each meet right rows 20 and 39,990,
      // which gives four rows in all.
      for (const size_t j : found->second) {
        inner.push_back(std::to_string(i) + "|" + std::to_string(j));
        left.push_back(inner.back());
      }
      semi.push_back(std::to_string(i));
    }
    // A full left side comes in forty batches, so following the right side's order means carrying
    // the position from one batch to the next.
    const auto left_plan = side("l", c.left, 1000);
    const struct {
      JoinType type;
      const Rows* want;
      bool pairs;
    } kinds[] = {{JoinType::kLeft, &left, true},
                 {JoinType::kInner, &inner, true},
                 {JoinType::kLeftSemi, &semi, false},
                 {JoinType::kLeftAnti, &anti, false}};
    for (const auto& kind : kinds) {
      SCOPED_TRACE(join_type_name(kind.type));
      std::vector<Expr> out = {col("l.row")};
      if (kind.pairs) out.push_back(col("r.row"));
      auto plan = LogicalPlanBuilder(left_plan)
                      .join(right_plans.at(c.right), kind.type, on, std::nullopt, false)
                      .project(out)
                      .build();
      ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
      auto got = run(*plan);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      // Order counts here too: left rows in their own order and, for each, its right rows from
      // first to last.
      EXPECT_EQ(*got, *kind.want);
    }
  }
}

TEST(JoinTest, UuidKeysAndTemporalValues) {
  const auto uuid = arrow::fixed_size_binary(16);
  const auto ts = arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
  auto nodes = table("n", {{"id", uuid, R"(["aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", "cccccccccccccccc"])"},
                           {"at", ts, "[10, 20, null]"}});
  // Two edges start at the first node, none at the second and one at the third. The edge with a
  // null src belongs to no node.
  auto edges = table("e", {{"src", uuid, R"(["aaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaa", "cccccccccccccccc", null])"},
                           {"t", arrow::time64(arrow::TimeUnit::NANO), "[1, 2, 3, 4]"}});
  // The second node is padded with a null e.t, so counting e.t gives 0 where counting rows would
  // give 1. The third node has one edge but no timestamp, hence 1|NULL. The cast makes the
  // timestamp print as a plain number.
  expect_rows("join and group on uuid",
              LogicalPlanBuilder(nodes)
                  .join(edges, JoinType::kLeft, {{col("n.id"), col("e.src")}})
                  .aggregate({col("n.id")}, {agg("count", {col("e.t")}), agg("max", {col("n.at")})})
                  .project({col("count(e.t)"), cast(col("max(n.at)"), arrow::int64())})
                  .build(),
              {"2|10", "0|20", "1|NULL"});
}

// A user aggregate driven through plain accumulators, one per group.
class ProductAcc final : public Accumulator {
 public:
  // Nulls are skipped, so a group that holds only nulls evaluates to 1. The cast is unchecked and
  // needs the first argument to be an int64 column, as n in sales() is.
  RelStatus update_batch(const std::vector<std::shared_ptr<arrow::Array>>& values) override {
    const auto& a = static_cast<const arrow::Int64Array&>(*values[0]);
    for (int64_t i = 0; i < a.length(); ++i) {
      if (a.IsValid(i)) product_ *= a.Value(i);
    }
    return {};
  }
  // A partial product is just another int64 factor, so merging is the same multiplication as
  // updating.
  RelStatus merge_batch(const std::vector<std::shared_ptr<arrow::Array>>& states) override {
    return update_batch(states);
  }
  // Gives one scalar, in line with the single int64 field that Product::state_fields declares.
  // merge_batch reads it back as its first column.
  RelResult<std::vector<std::shared_ptr<arrow::Scalar>>> state() override {
    return std::vector<std::shared_ptr<arrow::Scalar>>{std::make_shared<arrow::Int64Scalar>(product_)};
  }
  RelResult<std::shared_ptr<arrow::Scalar>> evaluate() override {
    return std::make_shared<arrow::Int64Scalar>(product_);
  }
  size_t size() const override { return sizeof(*this); }

 private:
  // Starting from 1 means that an accumulator which saw no rows leaves a merge unchanged.
  int64_t product_ = 1;
};

// Describes the aggregate to the engine and makes its accumulators. The types declared by
// return_type and state_fields have to agree with the scalars ProductAcc gives from evaluate() and
// state(), all of them int64.
class Product final : public AggregateFunction {
 public:
  std::string name() const override { return "product"; }
  const Signature& signature() const override { return sig_; }
  RelResult<std::shared_ptr<arrow::DataType>> return_type(const DataTypes&) const override {
    return arrow::int64();
  }
  // Each call gives a fresh accumulator, so groups never share a running product.
  RelResult<std::unique_ptr<Accumulator>> accumulator(const AccumulatorArgs&) const override {
    return std::unique_ptr<Accumulator>(std::make_unique<ProductAcc>());
  }
  RelResult<Fields> state_fields(const AccumulatorArgs&) const override {
    return Fields{arrow::field("p", arrow::int64())};
  }

 private:
  Signature sig_ = Signature::exact(1);
};

TEST(AggregateTest, UserAggregateThroughAccumulators) {
  // Group x multiplies 3, 3 and 1 to 9, group y skips its null and keeps 4, and the group with the
  // null key has just the 5.
  expect_rows("product",
              LogicalPlanBuilder(sales())
                  .aggregate({col("g")}, {aggregate(std::make_shared<Product>(), {col("n")})})
                  .build(),
              {"x|9", "y|4", "NULL|5"});
}

// Each probe key finds the build row holding it, or nothing; a repeated build key answers none.
TEST(MatchUniqueKeysTest, FindsTheRowOfEachKey) {
  struct Case {
    const char* name;
    std::shared_ptr<arrow::DataType> type;
    std::string build;
    std::string probe;
    // One entry for each probe key: the build row that holds it, or -1. No list at all means that
    // the build side repeats a key, even if no probe asks for that key, as in "repeated", where 5
    // comes twice and only 1 is probed.
    std::optional<std::vector<int64_t>> rows;
  };
  // "Counting up past the largest key" has as its second key the first plus one, wrapped round to
  // the smallest int64, so the wrap must not lead to false matches for 0 or for the key after the
  // smallest. In the uint8 case 128 has its top bit set and would be negative if read as signed.
  const std::vector<Case> cases = {
      {"integers", arrow::int64(), "[5, 1, 9]", "[9, 9, 2, null, 5, 1]",
       std::vector<int64_t>{2, 2, -1, -1, 0, 1}},
      {"a null build key matches no probe", arrow::uint64(), "[null, 3]", "[null, 3, 4]",
       std::vector<int64_t>{-1, 1, -1}},
      {"repeated", arrow::int64(), "[5, 1, 5]", "[1]", std::nullopt},
      {"16-byte keys", arrow::fixed_size_binary(16),
       R"(["aaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaab"])", R"(["aaaaaaaaaaaaaaab", "baaaaaaaaaaaaaaa"])",
       std::vector<int64_t>{1, -1}},
      {"empty build", arrow::int64(), "[]", "[1, 2]", std::vector<int64_t>{-1, -1}},
      {"counting up", arrow::int64(), "[4, 5, 6, 7]", "[7, 3, 8, 4, null, 6]",
       std::vector<int64_t>{3, -1, -1, 0, -1, 2}},
      {"counting up through zero", arrow::int32(), "[-2, -1, 0, 1]", "[-3, -2, 1, 2]",
       std::vector<int64_t>{-1, 0, 3, -1}},
      {"counting up past the largest key", arrow::int64(),
       "[9223372036854775807, -9223372036854775808]",
       "[-9223372036854775808, 9223372036854775807, 0, -9223372036854775807]",
       std::vector<int64_t>{1, 0, -1, -1}},
      {"small unsigned keys past the sign bit", arrow::uint8(), "[127, 128]", "[128, 127, 0]",
       std::vector<int64_t>{1, 0, -1}},
      {"one key", arrow::uint64(), "[5]", "[5, 6, 4]", std::vector<int64_t>{0, -1, -1}},
      {"counting up then repeated", arrow::int64(), "[1, 2, 3, 3]", "[3]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto build = arrow::json::ArrayFromJSONString(c.type, c.build);
    auto probe = arrow::json::ArrayFromJSONString(c.type, c.probe);
    ASSERT_TRUE(build.ok() && probe.ok());
    auto rows = match_unique_keys(**build, **probe);
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    // A repeated build key is an ordinary answer, an empty optional inside a successful result.
    // Errors are kept for key types that aren't supported.
    EXPECT_EQ(*rows, c.rows);
  }
  // Text keys are an error even when both sides have them, and so is an integer build side probed
  // with text.
  auto ints = arrow::json::ArrayFromJSONString(arrow::int64(), "[1]");
  auto texts = arrow::json::ArrayFromJSONString(arrow::utf8(), R"(["a"])");
  EXPECT_FALSE(match_unique_keys(**texts, **texts).has_value());
  EXPECT_FALSE(match_unique_keys(**ints, **texts).has_value());
}

// A match answered before is reused only for the very same keys: another slice of the same
// buffers, or a table rebuilt at the same size with other keys, is matched afresh.
TEST(MatchUniqueKeysTest, ARepeatedMatchAnswersOnlyForTheSameKeys) {
  auto build = arrow::json::ArrayFromJSONString(arrow::int64(), "[5, 1, 9, 1]");
  auto probe = arrow::json::ArrayFromJSONString(arrow::int64(), "[9, 1, 5, 7]");
  ASSERT_TRUE(build.ok() && probe.ok());
  // Holds 5, 1, 9 and stops before the second 1, so its keys are distinct although those of the
  // whole array are not.
  const auto head = (*build)->Slice(0, 3);
  struct Case {
    const char* name;
    std::shared_ptr<arrow::Array> build;
    std::shared_ptr<arrow::Array> probe;
    std::optional<std::vector<int64_t>> rows;
  };
  // The slices share their buffers with build and probe and differ only in offset and length. The
  // later build slice is 1, 9, 1 and repeats a key, so it has no answer. The shorter build is 5, 1
  // and no longer holds 9, so the first probe turns into -1. An answer kept from an earlier case
  // would be wrong for each of these.
  const std::vector<Case> cases = {
      {"first read", head, *probe, std::vector<int64_t>{2, 1, 0, -1}},
      {"read again", head, *probe, std::vector<int64_t>{2, 1, 0, -1}},
      {"later slice of the probe", head, (*probe)->Slice(1, 2), std::vector<int64_t>{1, 0}},
      {"later slice of the build", (*build)->Slice(1, 3), *probe, std::nullopt},
      {"shorter build", (*build)->Slice(0, 2), *probe, std::vector<int64_t>{-1, 1, 0, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = match_unique_keys(*c.build, *c.probe);
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    EXPECT_EQ(*rows, c.rows);
  }
  // Keys rebuilt in new buffers after the old ones are gone.
  for (const auto* text : {"[7, 9, 5]", "[9, 5, 7]"}) {
    // The arrays of one pass are released before the next begins, so the second pass may get its
    // buffers at the same addresses, with the same length and other keys in them.
    SCOPED_TRACE(text);
    auto fresh = arrow::json::ArrayFromJSONString(arrow::int64(), text);
    auto again = arrow::json::ArrayFromJSONString(arrow::int64(), "[9, 5]");
    ASSERT_TRUE(fresh.ok() && again.ok());
    auto rows = match_unique_keys(**fresh, **again);
    ASSERT_TRUE(rows.has_value());
    // 9 and 5 stand in rows 1 and 2 of the first text and in rows 0 and 1 of the second.
    const std::vector<int64_t> want = std::string(text) == "[7, 9, 5]"
                                          ? std::vector<int64_t>{1, 2}
                                          : std::vector<int64_t>{0, 1};
    EXPECT_EQ(*rows, std::optional(want));
  }
}

}  // namespace
}  // namespace kw::relational::join_aggregate_test
