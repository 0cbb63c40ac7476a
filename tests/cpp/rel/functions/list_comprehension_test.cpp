/*
 * Runs quantifiers and list comprehensions whose predicates and projections are expression trees
 * over a named element column. The first argument is the list column and the following ones supply
 * the outer values, matched to the list of names given when the function is built. The cases
 * concentrate on three-valued logic, sliced list columns, and the agreement between evaluating all
 * elements at once and going row by row.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "rel/functions/list_comprehension_functions.h"
#include "function_fixture.h"

namespace kw::rel::list_comprehension_test {
namespace {

using relational::binary;
using relational::col;
using relational::lit_i64;
using relational::Operator;
using testing::arr;
using testing::show;

const auto list_i64 = arrow::list(arrow::int64());

// Takes a built function instead of a name, because the predicate and the outer names are part of
// the instance. n is the row count and has to match the length of the array arguments.
std::string run(const std::shared_ptr<const relational::ScalarFunction>& f, std::vector<arrow::Datum> args, int64_t n) {
  relational::ScalarFunctionArgs a;
  a.args = std::move(args);
  a.num_rows = n;
  auto out = f->invoke(a);
  return out ? show(out->make_array()) : out.error().to_string();
}

TEST(CypherQuantifierTest, OuterValuesAndOutcomes) {
  // all(x IN xs WHERE x > lim) and friends, with `lim` read from the enclosing row.
  const auto xs = arr(list_i64, "[[1, 2], [3], [], null, [5, null], [7, 8]]");
  const auto lim = arr(arrow::int64(), "[0, 5, 0, 0, 1, 7]");
  const auto pred = binary(col("__kw_elem"), Operator::kGt, col("lim"));
  struct Case {
    QuantifierKind kind;
    std::string expected;
  };
  // Row 4 tests [5, null] against 1: 5 passes and the null is unknown. One hit settles any and
  // none, but all and single stay null since the null could still change them. Row 2 is empty, so
  // all and none hold while any and single do not. Row 5 has only 8 above 7, which makes single
  // true.
  const std::vector<Case> cases = {
      {QuantifierKind::kAll, "[true, false, true, null, null, false]"},
      {QuantifierKind::kAny, "[true, false, false, null, true, true]"},
      {QuantifierKind::kNone, "[false, true, true, null, false, false]"},
      {QuantifierKind::kSingle, "[false, false, false, null, null, true]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(quantifier_function(c.kind, pred, "__kw_elem", {"lim"}), {xs, lim}, 6), c.expected);
  }
}

TEST(CypherQuantifierTest, RowFailuresAreUnknownAndEqualityFollowsParameters) {
  // 10 / x fails for x = 0 on its row only.
  const auto pred = binary(binary(lit_i64(10), Operator::kDivide, col("__kw_elem")), Operator::kGt, lit_i64(1));
  const auto f = quantifier_function(QuantifierKind::kAny, pred, "__kw_elem", {});
  // Integer division gives 10 / 2 = 5, which passes, and 10 / 20 = 0, which does not. The division
  // by zero turns into an unknown for its own row instead of failing the call.
  EXPECT_EQ(run(f, {arr(list_i64, "[[0], [2], [20]]")}, 3), "[null, true, false]");
  EXPECT_EQ(run(f, {arr(arrow::large_list(arrow::int64()), "[[1]]")}, 1),
            "Internal error: cypher_quantifier: first argument is not a list");
  EXPECT_TRUE(f->equals(*quantifier_function(QuantifierKind::kAny, pred, "__kw_elem", {})));
  // Outer names are compared in order, since swapping them would pair each name with a different
  // argument.
  EXPECT_FALSE(quantifier_function(QuantifierKind::kAny, pred, "e", {"a", "b"})
                   ->equals(*quantifier_function(QuantifierKind::kAny, pred, "e", {"b", "a"})));
}

TEST(CypherInvariantQuantifierTest, ConstantPredicates) {
  const auto lists = arr(list_i64, "[[], [1], [1, 2], null]");
  struct Case {
    QuantifierKind kind;
    // An empty optional is a predicate whose outcome is unknown.
    std::optional<bool> predicate;
    std::string expected;
  };
  // With a constant predicate the length of the list decides the outcome. For single and true, one
  // element gives true, but none or two give false. An unknown predicate does not matter on an
  // empty list, so any is false there, and a null list stays null.
  const std::vector<Case> cases = {
      {QuantifierKind::kAll, true, "[true, true, true, null]"},
      {QuantifierKind::kAny, std::nullopt, "[false, null, null, null]"},
      {QuantifierKind::kNone, true, "[true, false, false, null]"},
      {QuantifierKind::kSingle, true, "[false, true, false, null]"},
      {QuantifierKind::kSingle, false, "[false, false, false, null]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(invariant_quantifier_function(c.kind, c.predicate), {lists}, 4), c.expected);
  }
}

TEST(CypherListComprehensionTest, FilterProjectionAndOuterValues) {
  // [x IN xs WHERE x > lim | x * 2]
  const auto xs = arr(list_i64, "[[1, 2, 3], [], null, [null, 4]]")->Slice(0);
  const auto lim = arr(arrow::int64(), "[1, 0, 0, 0]");
  const auto f = list_comprehension_function(binary(col("__kw_elem"), Operator::kGt, col("lim")),
                                             binary(col("__kw_elem"), Operator::kMultiply, lit_i64(2)), "__kw_elem",
                                             {"lim"});
  // Row 0 keeps 2 and 3, which exceed 1, and doubles them. In row 3 the comparison with null is
  // unknown, which drops the element just as false would.
  EXPECT_EQ(run(f, {xs, lim}, 4), "[[4, 6], [], null, [8]]");
  auto type = f->return_type({list_i64, arrow::int64()});
  ASSERT_TRUE(type);
  EXPECT_TRUE((*type)->Equals(*list_i64));
  // No filter or projection: the elements themselves, also from a sliced list column.
  const auto plain = list_comprehension_function(std::nullopt, std::nullopt, "__kw_elem", {});
  // After the slice the first list no longer begins at child position 0, so ignoring the offsets
  // would bring the 9 back in.
  EXPECT_EQ(run(plain, {arr(list_i64, "[[9], [1, 2], null, [3]]")->Slice(1)}, 3), "[[1, 2], null, [3]]");
  const auto not_bool = list_comprehension_function(lit_i64(1), std::nullopt, "__kw_elem", {});
  EXPECT_EQ(run(not_bool, {arr(list_i64, "[[1]]")}, 1),
            "Internal error: cypher_list_comprehension: filter did not evaluate to boolean");
}

TEST(CypherListComprehensionTest, FlatAndRowWiseStrategiesAgree) {
  // Without outer values all elements are evaluated at once; an unused outer value forces the
  // row-by-row strategy over the same lists.
  const auto filter = binary(col("__kw_elem"), Operator::kGt, lit_i64(1));
  const auto projection = binary(col("__kw_elem"), Operator::kMultiply, lit_i64(10));
  const auto lists = arr(list_i64, "[[7], [1, 2, 3], null, [], [5, null], [0]]")->Slice(1);
  const auto flat = list_comprehension_function(filter, projection, "__kw_elem", {});
  // The name is declared but read by neither expression, so it changes the strategy and not the
  // result; its column must still be passed when the function is invoked.
  const auto rows = list_comprehension_function(filter, projection, "__kw_elem", {"unused"});
  const std::string expected = "[[20, 30], null, [], [50], []]";
  EXPECT_EQ(run(flat, {lists}, 5), expected);
  EXPECT_EQ(run(rows, {lists, arr(arrow::int64(), "[0, 0, 0, 0, 0]")}, 5), expected);
}

}  // namespace
}  // namespace kw::rel::list_comprehension_test
