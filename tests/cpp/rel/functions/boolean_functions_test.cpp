/*
 * Checks the Cypher logical operators and the text predicates by invoking them directly on arrays
 * and comparing the printed result column. The same expected rows are asked of different input
 * shapes, such as plain and heterogeneous booleans, or a constant and a per-row pattern, because
 * these take different routes through the functions and must agree. The two families treat foreign
 * types differently: a logical operator fails on a non-boolean value, while a text predicate
 * answers null.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "function_fixture.h"

namespace kw::rel::boolean_functions_test {
namespace {

using testing::arr;
using testing::het1;
using testing::het_bool;
using testing::het_int;
using testing::het_str;
using testing::invoke;
using testing::show;

TEST(CypherBoolOpTest, ThreeValuedTables) {
  // Every pair of true, false and null, on the plain Boolean path and through heterogeneous
  // values (the row-by-row path): both must give the table.
  const std::string left = "[true, true, true, false, false, false, null, null, null]";
  // Lines up with the left column by position, so the nine rows cover the full truth table.
  const std::string right = "[true, false, null, true, false, null, true, false, null]";
  struct Case {
    std::string function;
    std::string expected;
  };
  // A deciding operand wins over null: false makes the conjunction false and true makes the
  // disjunction true, on either side. Exclusive or has no deciding operand, so a null on either
  // side gives null.
  const std::vector<Case> cases = {
      {"cypher_and", "[true, false, null, false, false, false, null, false, null]"},
      {"cypher_or", "[true, true, true, true, false, null, true, null, null]"},
      {"cypher_xor", "[false, true, null, true, false, null, null, null, null]"},
  };
  // Holds the same nine values as the plain left column, with the nulls as missing rows, not as
  // tagged values. Only the left side is wrapped; the right one stays a Boolean column.
  const std::string het_left = "[" + het_bool(true) + "," + het_bool(true) + "," + het_bool(true) + "," +
                               het_bool(false) + "," + het_bool(false) + "," + het_bool(false) +
                               ",null,null,null]";
  for (const auto& c : cases) {
    auto plain = invoke(c.function, {arr(arrow::boolean(), left), arr(arrow::boolean(), right)});
    ASSERT_TRUE(plain) << plain.error().to_string();
    EXPECT_EQ(show(*plain), c.expected) << c.function;
    auto het = invoke(c.function, {arr(het1(), het_left), arr(arrow::boolean(), right)});
    ASSERT_TRUE(het) << het.error().to_string();
    EXPECT_EQ(show(*het), c.expected) << c.function << " over heterogeneous values";
  }
}

TEST(CypherBoolOpTest, NonBooleanOperandsFailWithoutShortCut) {
  struct Case {
    std::string function;
    std::shared_ptr<arrow::Array> left;
    std::shared_ptr<arrow::Array> right;
    std::string message;
  };
  // The first two cases pair a deciding operand with an integer, once on each side: false AND 5
  // and 5 OR true fail even though the boolean alone would settle the answer. The third shows that
  // the message names the value inside the heterogeneous wrapper.
  const std::vector<Case> cases = {
      {"cypher_and", arr(arrow::boolean(), "[false]"), arr(arrow::int64(), "[5]"),
       "Error during planning: expected boolean operand, got Int64(5)"},
      {"cypher_or", arr(arrow::int64(), "[5]"), arr(arrow::boolean(), "[true]"),
       "Error during planning: expected boolean operand, got Int64(5)"},
      {"cypher_xor", arr(het1(), "[" + het_int(3) + "]"), arr(arrow::boolean(), "[true]"),
       "Error during planning: expected boolean operand, got Int64(3)"},
  };
  for (const auto& c : cases) {
    auto out = invoke(c.function, {c.left, c.right});
    ASSERT_FALSE(out) << c.function;
    EXPECT_EQ(out.error().to_string(), c.message);
  }
  // The type of the column alone is no error: a null in an Int64 column counts as an unknown
  // boolean, and null AND null is null.
  auto nulls = invoke("cypher_and", {arr(arrow::null(), "[null]"), arr(arrow::int64(), "[null]")});
  ASSERT_TRUE(nulls) << nulls.error().to_string();
  EXPECT_EQ(show(*nulls), "[null]");
}

TEST(CypherStringPredicateTest, BytewiseTestsAndNullsForNonText) {
  struct Case {
    std::string function;
    std::shared_ptr<arrow::Array> subject;
    std::shared_ptr<arrow::Array> pattern;
    std::string expected;
  };
  const auto s = [](const std::string& json) { return arr(arrow::utf8(), json); };
  // An empty pattern matches, even in an empty subject, and a pattern longer than its subject does
  // not. Letter case matters, so "ABC" does not contain "b". A non-text operand on either side
  // gives null instead of an error. Large text columns and text inside heterogeneous values are
  // read as text, while a text view column gives null.
  const std::vector<Case> cases = {
      {"cypher_starts_with", s(R"(["abc", "abc", "", null, "ab"])"), s(R"(["", "b", "", "a", "abc"])"),
       "[true, false, true, null, false]"},
      {"cypher_ends_with", s(R"(["ab", "abc", "x"])"), s(R"(["xab", "bc", "x"])"), "[false, true, true]"},
      {"cypher_contains", s(R"(["", "ABC", "abc", "a long subject text", "ab"])"),
       s(R"(["", "b", "b", "subject", "abc"])"), "[true, false, true, true, false]"},
      {"cypher_contains", arr(arrow::int64(), "[1]"), s(R"(["1"])"), "[null]"},
      {"cypher_starts_with", s(R"(["a"])"), arr(arrow::int64(), "[1]"), "[null]"},
      {"cypher_ends_with", arr(arrow::null(), "[null]"), s(R"(["a"])"), "[null]"},
      {"cypher_contains", arr(arrow::list(arrow::utf8()), R"([["a"]])"), s(R"(["a"])"), "[null]"},
      {"cypher_contains", arr(arrow::large_utf8(), R"(["xay"])"), s(R"(["a"])"), "[true]"},
      {"cypher_contains", arr(arrow::utf8_view(), R"(["xay"])"), s(R"(["a"])"), "[null]"},
      {"cypher_starts_with", arr(het1(), "[" + het_str("abc") + "]"), s(R"(["ab"])"), "[true]"},
  };
  for (const auto& c : cases) {
    auto out = invoke(c.function, {c.subject, c.pattern});
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(show(*out), c.expected) << c.function << " " << show(c.subject);
  }
}

TEST(CypherStringPredicateTest, ConstantPatternMatchesRowByRowResults) {
  // A constant pattern takes one vectorised kernel; the rows must equal the per-row rule.
  const auto subjects = arr(arrow::utf8(), R"(["abc", null, "xab", "", "ab", "b"])");
  // The same rows with the other offset width, so both text types go through the constant-pattern
  // route.
  const auto large = arr(arrow::large_utf8(), R"(["abc", null, "xab", "", "ab", "b"])");
  struct Case {
    std::string function;
    std::string pattern;
    std::string expected;
  };
  // The last case has an empty pattern, which is true for the five subjects that are present, the
  // empty one included, and null for the missing one.
  const std::vector<Case> cases = {
      {"cypher_starts_with", "ab", "[true, null, false, false, true, false]"},
      {"cypher_ends_with", "ab", "[false, null, true, false, true, false]"},
      {"cypher_contains", "b", "[true, null, true, false, true, true]"},
      {"cypher_contains", "", "[true, null, true, true, true, true]"},
  };
  for (const auto& c : cases) {
    // A scalar, not an array of equal values, is what marks the pattern as constant.
    const auto pattern = testing::sc(arrow::utf8(), "\"" + c.pattern + "\"");
    for (const auto& subject : {subjects, large}) {
      auto constant = invoke(c.function, {subject, pattern}, 6);
      ASSERT_TRUE(constant) << constant.error().to_string();
      EXPECT_EQ(show(*constant), c.expected) << c.function << " " << c.pattern;
    }
    std::vector<std::string> rows(6, "\"" + c.pattern + "\"");
    rows[5] = "\"" + c.pattern + "\"";
    // The same pattern is repeated as a column of six rows to force the per-row route. Its type is
    // large text while the subjects are ordinary text, so the two widths are also mixed within one
    // call.
    auto varying = invoke(c.function, {subjects, arr(arrow::large_utf8(), "[" + rows[0] + "," + rows[1] + "," +
                                                                             rows[2] + "," + rows[3] + "," + rows[4] +
                                                                             "," + rows[5] + "]")},
                          6);
    // The result is dereferenced next, so a failed call must end the test here.
    ASSERT_TRUE(varying);
    EXPECT_EQ(show(*varying), c.expected) << c.function << " per row";
  }
}

}  // namespace
}  // namespace kw::rel::boolean_functions_test
