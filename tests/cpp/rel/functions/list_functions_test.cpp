/*
 * Calls the size, range, reverse and map keys functions by name and compares the rendered array or
 * error text. The cases cover plain Arrow types beside the heterogeneous struct form, in which a
 * tag says what kind of value a row holds. They also separate inputs that yield null from inputs
 * that raise an error, which differs from function to function.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "function_fixture.h"

namespace kw::rel::list_functions_test {
namespace {

using testing::arr;
using testing::het1;
using testing::het_int;
using testing::het_str;
using testing::invoke;
using testing::sc;
using testing::show;

std::string run(const std::string& f, std::vector<arrow::Datum> args) {
  auto out = invoke(f, std::move(args));
  return out ? show(*out) : out.error().to_string();
}

TEST(CypherSizeTest, TextsListsAndHeterogeneousValues) {
  struct Case {
    std::shared_ptr<arrow::DataType> type;
    std::string json;
    std::string expected;
  };
  // A value without a size gives null instead of an error, both for a plain integer column and for
  // heterogeneous rows. In the last case just the text "hé" is measured, giving 2; the integer,
  // the map and the null all give null.
  const std::vector<Case> cases = {
      // Characters, not UTF-8 bytes.
      {arrow::utf8(), R"(["héllo", "", null, "日本"])", "[5, 0, null, 2]"},
      {arrow::large_utf8(), R"(["héllo"])", "[5]"},
      {arrow::list(arrow::int64()), "[[1, null, 3], null, []]", "[3, null, 0]"},
      {arrow::int64(), "[5]", "[null]"},
      {arrow::null(), "[null]", "[null]"},
      {het1(), "[" + het_str("hé") + "," + het_int(3) + R"(, {"__het_tag":5,"__het_map":[]}, null])",
       "[2, null, null, null]"},
  };
  for (const auto& c : cases) EXPECT_EQ(run("cypher_size", {arr(c.type, c.json)}), c.expected) << c.json;
}

TEST(CypherRangeTest, RangesAndErrors) {
  const auto i64 = arrow::int64();
  struct Case {
    arrow::Datum start, end, step;
    std::string expected;
  };
  // Both ends are inclusive: 5 to 1 by -2 gives 5, 3, 1. A step that points away from the end
  // gives an empty list, a null bound gives null, and a zero or fractional step is an error.
  // Stepping by 5 from one below the Int64 maximum overflows before the end is reached, while a
  // range that starts and ends at the maximum succeeds because no further element is needed.
  const std::vector<Case> cases = {
      {sc(i64, "1"), sc(i64, "5"), sc(i64, "1"), "[[1, 2, 3, 4, 5]]"},
      {sc(i64, "5"), sc(i64, "1"), sc(i64, "-2"), "[[5, 3, 1]]"},
      {sc(i64, "1"), sc(i64, "1"), sc(i64, "1"), "[[1]]"},
      {sc(i64, "5"), sc(i64, "1"), sc(i64, "1"), "[[]]"},
      {sc(i64, "1"), sc(i64, "5"), sc(i64, "-1"), "[[]]"},
      {sc(i64, "1"), sc(i64, "null"), sc(i64, "1"), "[null]"},
      {sc(i64, "1"), sc(i64, "5"), sc(i64, "0"), "Error during planning: range step must not be zero"},
      {sc(i64, "1"), sc(i64, "5"), sc(arrow::float64(), "1.5"),
       "Error during planning: range step must be an integer, got Float64(1.5)"},
      {sc(arrow::uint64(), "9223372036854775808"), sc(i64, "5"), sc(i64, "1"),
       "Error during planning: range start exceeds i64::MAX"},
      {sc(i64, "9223372036854775806"), sc(i64, "9223372036854775807"), sc(i64, "5"),
       "Error during planning: range overflowed i64"},
      {sc(i64, "9223372036854775807"), sc(i64, "9223372036854775807"), sc(i64, "1"),
       "[[9223372036854775807]]"},
  };
  for (const auto& c : cases) {
    // The arguments are scalars, which carry no length, so the row count is passed explicitly.
    auto out = invoke("cypher_range", {c.start, c.end, c.step}, 1);
    EXPECT_EQ(out ? show(*out) : out.error().to_string(), c.expected);
  }
}

TEST(CypherReverseTest, TextsAndLists) {
  // Text is reversed by character: reversing the bytes of "héx" would split the two-byte é and
  // leave invalid UTF-8.
  EXPECT_EQ(run("cypher_reverse", {arr(arrow::utf8(), R"(["abc", "", null, "héx"])")}), "[cba, , null, xéh]");
  EXPECT_EQ(run("cypher_reverse", {arr(arrow::list(arrow::int64()), "[[1, 2, null], null, [], [4]]")}),
            "[[null, 2, 1], null, [], [4]]");
  // The slice starts past the first list, so the reversal has to honour the offsets and must not
  // pick up the 9.
  auto sliced = arr(arrow::list(arrow::int64()), "[[9], [1, 2], null, [3, 4, 5]]")->Slice(1);
  EXPECT_EQ(run("cypher_reverse", {sliced}), "[[2, 1], null, [5, 4, 3]]");
  EXPECT_EQ(run("cypher_reverse", {arr(arrow::large_list(arrow::int64()), "[[1]]")}),
            "Error during planning: reverse() expects a string or list, got LargeList(Int64)");
  EXPECT_EQ(run("cypher_reverse", {arr(arrow::int64(), "[1]")}),
            "Error during planning: reverse() expects a string or list, got Int64");
  EXPECT_EQ(run("cypher_reverse", {arr(arrow::null(), "[null, null]")}), "[null, null]");
}

TEST(CypherMapKeysTest, PlainAndHeterogeneousMaps) {
  const auto map = arrow::struct_({arrow::field("b", arrow::int64()), arrow::field("a", arrow::int64())});
  EXPECT_EQ(run("cypher_map_keys", {arr(map, R"([{"b":1,"a":2}, null])")}), "[[b, a], null]");
  // Key y has a null value but is still listed, and z stays ahead of y because the entry order is
  // kept.
  const std::string het_map = R"({"__het_tag":5,"__het_map":[{"__het_mkey":"z","__het_mval":)" + het_int(1) +
                              R"(},{"__het_mkey":"y","__het_mval":null}]})";
  EXPECT_EQ(run("cypher_map_keys", {arr(het1(), "[" + het_map + ", null]")}), "[[z, y], null]");
  EXPECT_EQ(run("cypher_map_keys", {arr(arrow::null(), "[null]")}), "[null]");
  // The heterogeneous type may hold a map, so it is the row's integer value, not the column type,
  // that makes this call fail.
  EXPECT_EQ(run("cypher_map_keys", {arr(het1(), "[" + het_int(1) + "]")}),
            "Execution error: keys() requires a map, node, relationship, or null");
  // The node_uuid field is what marks the struct as a node in the message, even though it is an
  // Int64 here and not a 16-byte uuid.
  const auto node = arrow::struct_({arrow::field("node_uuid", arrow::int64())});
  EXPECT_EQ(run("cypher_map_keys", {arr(node, R"([{"node_uuid":1}])")}),
            "Execution error: keys() requires a map, node, relationship, or null, got Node");
}

}  // namespace
}  // namespace kw::rel::list_functions_test
