/*
 * Builds small logical plans around the Cypher aggregates, runs them and compares the printed
 * rows. The grouped helper carries most tests: it makes a table from JSON columns, aggregates by a
 * key, sorts and returns text. Failures while running come back through that helper as if they
 * were a row, whereas a wrong argument type already stops the plan from being built. Tests without
 * a group key build their plans directly.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "../../relational/fixture.h"
#include "function_fixture.h"
#include "relational/logical_plan.h"

namespace kw::rel::aggregate_functions_test {
namespace {

using relational::col;
using relational::LogicalPlanBuilder;
using relational::testing::ColumnData;

// Runs one aggregate over `x` (and `p` when given) grouped by `g`; rows "g|value" sorted by g.
std::vector<std::string> grouped(const std::string& function, const ColumnData& x, const std::string& groups,
                                 const std::optional<ColumnData>& p = std::nullopt, bool split = true) {
  // The key column goes first and the value column must be named x, because the call below refers
  // to it by that name.
  std::vector<ColumnData> cols = {{"g", arrow::int64(), groups}, x};
  std::vector<relational::Expr> args = {col("x")};
  // The second argument exists only for the percentile functions; the column joins the table and
  // the argument list together, and must be named p.
  if (p) {
    cols.push_back(*p);
    args.push_back(col("p"));
  }
  auto agg = cypher_aggregate_call(function, args);
  EXPECT_TRUE(agg);
  auto plan = LogicalPlanBuilder(relational::testing::table("t", cols, split))
                  .aggregate({col("g")}, {agg->alias("v")})
                  .sort({{col("g"), true, false}})
                  .build();
  EXPECT_TRUE(plan) << plan.error().to_string();
  auto rows = relational::testing::run(*plan, 2);
  // An execution error is returned as the only row, so a caller can compare the message with the
  // same Rows equality it uses for results.
  if (!rows) return {rows.error().to_string()};
  return *rows;
}

using Rows = std::vector<std::string>;

// A group that holds only nulls still gives a row with an empty list, not NULL: group 2 of the
// first case has two nulls and prints []. In the second case group 2 owns the first and third
// rows, hence [a, b]. The distinct form keeps the order of arrival, so 2, 1, 2, 1, 3 becomes [2,
// 1, 3] and is not sorted.
TEST(CypherCollectTest, DropsNullsAndKeepsFirstOccurrences) {
  EXPECT_EQ(grouped("cypher_collect", {"x", arrow::int64(), "[1, null, 2, null, null]"}, "[1, 1, 1, 2, 2]"),
            Rows({"1|list<item: int64>[1, 2]", "2|list<item: int64>[]"}));
  EXPECT_EQ(grouped("cypher_collect", {"x", arrow::utf8(), R"(["a", null, "b", "c", null])"}, "[2, 1, 2, 1, 3]"),
            Rows({"1|list<item: string>[c]", "2|list<item: string>[a, b]", "3|list<item: string>[]"}));
  EXPECT_EQ(grouped("cypher_collect_distinct", {"x", arrow::int64(), "[2, 1, 2, 1, 3]"}, "[1, 1, 1, 1, 1]"),
            Rows({"1|list<item: int64>[2, 1, 3]"}));
  // Two [1, null] lists are one value, as DISTINCT and count(DISTINCT) take them, though their
  // equality is unknown; [1] is another.
  EXPECT_EQ(grouped("cypher_collect_distinct", {"x", arrow::list(arrow::int64()), "[[1, null], [1, null], [1]]"},
                    "[1, 1, 1]"),
            Rows({"1|list<item: list<item: int64>>[list<item: int64>[1, null], list<item: int64>[1]]"}));
  // -0.0 and 0.0 are one value, the first one kept; so are two NaNs.
  EXPECT_EQ(grouped("cypher_collect_distinct", {"x", arrow::float64(), "[-0.0, 0.0, NaN, NaN, 2]"}, "[1, 1, 1, 1, 1]"),
            Rows({"1|list<item: double>[-0, nan, 2]"}));
}

// With no group keys an aggregate over an empty table still produces one row, and that row must
// hold an empty list typed after the column, not NULL.
TEST(CypherCollectTest, NoRowsGiveAnEmptyList) {
  for (const std::string name : {"cypher_collect", "cypher_collect_distinct"}) {
    auto agg = cypher_aggregate_call(name, {col("x")});
    ASSERT_TRUE(agg);
    auto plan = LogicalPlanBuilder(relational::testing::table("t", {{"x", arrow::int64(), "[]"}}))
                    .aggregate({}, {agg->alias("v")})
                    .build();
    ASSERT_TRUE(plan);
    auto rows = relational::testing::run(*plan);
    ASSERT_TRUE(rows) << rows.error().to_string();
    EXPECT_EQ(*rows, Rows({"list<item: int64>[]"})) << name;
  }
}

TEST(CypherExtremeTest, HeterogeneousRanking) {
  using testing::het_bool;
  using testing::het_int;
  using testing::het_str;
  // Tag 4 marks a value whose content is in the list field, here a list holding the single integer
  // 1.
  const std::string list1 = R"({"__het_tag":4,"__het_list":[)" + het_int(1) + "]}";
  const std::string values = "[" + het_int(3) + "," + het_str("a") + "," + het_bool(true) + "," + list1 + ",null]";
  // Across kinds the number ranks highest and the list lowest, with the text and the boolean in
  // between, so the maximum is 3 and the minimum is the list. The null row takes part in neither.
  const auto max = grouped("cypher_max", {"x", testing::het1(), values}, "[1, 1, 1, 1, 1]");
  ASSERT_EQ(max.size(), 1u);
  // Searches for one field only, because a heterogeneous value prints as a struct with its other
  // fields around it.
  EXPECT_NE(max[0].find("__het_int:int64 = 3"), std::string::npos) << max[0];
  const auto min = grouped("cypher_min", {"x", testing::het1(), values}, "[1, 1, 1, 1, 1]");
  ASSERT_EQ(min.size(), 1u);
  EXPECT_NE(min[0].find("__het_tag:int8 = 4"), std::string::npos) << min[0];
  EXPECT_EQ(grouped("cypher_max", {"x", arrow::int64(), "[null, null]"}, "[1, 1]"), Rows({"1|NULL"}));
}

// A null element sorts after every value, held in the list's own item type or in the Null type,
// and the Null-typed answer still comes out of the group.
TEST(CypherExtremeTest, NullElementsSortLast) {
  struct Case {
    std::shared_ptr<arrow::DataType> type;
    std::string values;
    std::string groups;
    std::string min;
    std::string max;
  };
  const auto texts = arrow::list(arrow::utf8());
  const auto ints = arrow::list(arrow::int64());
  const auto nulls = arrow::list(arrow::null());
  // The first two cases hold the same lists in opposite order, so the answer cannot depend on
  // which row came first. In [1, null] against [1, 2] the first elements tie and the second
  // decides, which makes [1, 2] the minimum. A null row, unlike a null element, is skipped: [null,
  // 1] is the maximum of the fourth case although a null row follows it. An empty list sorts
  // before [null].
  const std::vector<Case> cases = {
      {texts, R"([[null], ["a"]])", "[1, 1]", "list<item: string>[a]", "list<item: string>[null]"},
      {texts, R"([["a"], [null]])", "[1, 1]", "list<item: string>[a]", "list<item: string>[null]"},
      {ints, "[[1, null], [1, 2]]", "[1, 1]", "list<item: int64>[1, 2]", "list<item: int64>[1, null]"},
      {ints, "[[null, 1], [2], null]", "[1, 1, 1]", "list<item: int64>[2]",
       "list<item: int64>[null, 1]"},
      {nulls, "[[], [null]]", "[1, 1]", "list<item: null>[]", "list<item: null>[null]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grouped("cypher_min", {"x", c.type, c.values}, c.groups), Rows({"1|" + c.min})) << c.values;
    EXPECT_EQ(grouped("cypher_max", {"x", c.type, c.values}, c.groups), Rows({"1|" + c.max})) << c.values;
  }
}

TEST(CypherPercentileTest, ContinuousAndDiscrete) {
  struct Case {
    std::string function;
    std::string p;
    std::string expected;
  };
  // Sorted, the values are 1, 2, 3, 4. The continuous form interpolates: 0.5 falls at position 0.5
  // * 3 = 1.5 counted from zero, halfway between 2 and 3, giving 2.5. The discrete form returns a
  // value that is present, so 0.5 gives 2 and 0.75 gives 3.
  const std::vector<Case> cases = {
      {"cypher_percentile_cont", "0.5", "2.5"}, {"cypher_percentile_cont", "0.0", "1"},
      {"cypher_percentile_cont", "1.0", "4"},   {"cypher_percentile_disc", "0.5", "2"},
      {"cypher_percentile_disc", "0.0", "1"},   {"cypher_percentile_disc", "0.75", "3"},
      {"cypher_percentile_disc", "1.0", "4"},
  };
  for (const auto& c : cases) {
    // The null percentile sits beside the value 3, and that row must still count: without it the
    // continuous median of 1, 2, 4 would be 2 and not 2.5.
    const std::string ps = "[" + c.p + ", " + c.p + ", null, " + c.p + "]";
    EXPECT_EQ(grouped(c.function, {"x", arrow::int64(), "[4, 1, 3, 2]"}, "[1, 1, 1, 1]",
                      ColumnData{"p", arrow::float64(), ps}),
              Rows({"1|" + c.expected}))
        << c.function << " " << c.p;
  }
  // Every percentile null: null even with values.
  EXPECT_EQ(grouped("cypher_percentile_cont", {"x", arrow::int64(), "[1, 2]"}, "[1, 1]",
                    ColumnData{"p", arrow::float64(), "[null, null]"}),
            Rows({"1|NULL"}));
}

TEST(CypherPercentileTest, Errors) {
  struct Case {
    std::string ps;
    std::string message;
  };
  // The percentile must lie in range and be the same throughout a group. For NaN followed by 0.5
  // both rules are broken, and the range message is the one reported.
  const std::vector<Case> cases = {
      {"[1.5, 1.5]",
       "Execution error: percentile argument must be a finite number between 0.0 and 1.0 inclusive, got 1.5"},
      {"[-0.1, -0.1]",
       "Execution error: percentile argument must be a finite number between 0.0 and 1.0 inclusive, got -0.1"},
      {"[NaN, 0.5]",
       "Execution error: percentile argument must be a finite number between 0.0 and 1.0 inclusive, got NaN"},
      {"[0.5, 0.6]", "Execution error: percentile argument must be constant within an aggregate group"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grouped("cypher_percentile_disc", {"x", arrow::int64(), "[1, 2]"}, "[1, 1]",
                      ColumnData{"p", arrow::float64(), c.ps}, false),
              Rows({c.message}));
  }
  auto utf8 = cypher_aggregate_call("cypher_percentile_cont", {col("x"), col("p")});
  ASSERT_TRUE(utf8);
  auto plan = LogicalPlanBuilder(relational::testing::table(
                                     "t", {{"x", arrow::utf8(), R"(["a"])"}, {"p", arrow::float64(), "[0.5]"}}))
                  .aggregate({}, {*utf8})
                  .build();
  // The text column is rejected by build, before anything runs, so there is no plan to execute and
  // the error is read from the builder's result.
  ASSERT_FALSE(plan);
  EXPECT_NE(plan.error().message().find("percentile value expression must be numeric, got Utf8"), std::string::npos)
      << plan.error().message();
}

}  // namespace
}  // namespace kw::rel::aggregate_functions_test
