/*
 * Checks reading values out of lists, maps and entity structs, both with a key supplied as an
 * argument and with a key built into the function object. Dynamic access and entity properties are
 * called by name through the fixture, while static access is built per key and invoked directly.
 * The cases separate three outcomes that are easily confused: a value, a null for something
 * absent, and an error for a container or key of the wrong type. The two kinds of access treat a
 * repeated map key differently, so their expectations are not interchangeable.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "rel/functions/value_access_functions.h"
#include "function_fixture.h"

namespace kw::rel::value_access_test {
namespace {

using testing::arr;
using testing::error_text;
using testing::het1;
using testing::het_bool;
using testing::het_int;
using testing::het_str;
using testing::invoke;
using testing::sc;
using testing::show;

const auto i64 = arrow::int64();

// Gives the shown result or the error message, so a case can expect either. `n` must equal the
// length of any array passed in; scalars serve each of the n rows.
std::string access(const arrow::Datum& container, const arrow::Datum& key, int64_t n = 1) {
  auto out = invoke("cypher_value_access", {container, key}, n);
  return out ? show(*out) : out.error().to_string();
}

TEST(CypherValueAccessTest, ListIndexes) {
  const auto list = sc(arrow::list(i64), "[10, 20, 30]");
  struct Case {
    arrow::Datum index;
    std::string expected;
  };
  // Negative indexes count from the end: with three elements, -1 reads position 2 and -3 reads
  // position 0. Beyond either end the answer is null. The index type is stricter: a float is
  // refused even when whole, and an unsigned value of 2^63 is an error rather than an index past
  // the end, since it does not fit int64.
  const std::vector<Case> cases = {
      {sc(i64, "0"), "[10]"},
      {sc(i64, "-1"), "[30]"},
      {sc(i64, "-3"), "[10]"},
      {sc(i64, "3"), "[null]"},
      {sc(i64, "-4"), "[null]"},
      {sc(i64, "null"), "[null]"},
      {sc(arrow::uint64(), "5"), "[null]"},
      {sc(arrow::int8(), "-1"), "[30]"},
      {sc(arrow::float64(), "1.0"), "Execution error: dynamic list access index must be an integer, got Float64(1)"},
      {sc(arrow::utf8(), "\"a\""), "Execution error: dynamic list access index must be an integer, got Utf8(\"a\")"},
      {sc(arrow::uint64(), "9223372036854775808"), "Execution error: dynamic list access index exceeds i64 range"},
  };
  for (const auto& c : cases) EXPECT_EQ(access(list, c.index), c.expected) << c.index.ToString();
}

TEST(CypherValueAccessTest, MapsEntitiesAndHeterogeneousMaps) {
  // Field `b` has the null type, so the struct still has a single value type, int64, and access by
  // a key that varies per row can be typed. A key with no field, such as `zz`, gives null.
  const auto map = arrow::struct_({arrow::field("a", i64), arrow::field("b", arrow::null())});
  EXPECT_EQ(access(arr(map, R"([{"a":1,"b":null}, null])"), arr(arrow::utf8(), R"(["a", "a"])"), 2), "[1, null]");
  EXPECT_EQ(access(arr(map, R"([{"a":1,"b":null}])"), arr(arrow::utf8(), R"(["zz"])")), "[null]");
  EXPECT_EQ(access(arr(map, R"([{"a":1,"b":null}])"), arr(i64, "[1]")),
            "Execution error: dynamic map/property access key must be a string, got Int64(1)");
  // The map holds `a` twice, first as an integer and then as a string. Dynamic access answers with
  // the first entry.
  const std::string dup = R"({"__het_tag":5,"__het_map":[{"__het_mkey":"a","__het_mval":)" + het_int(1) +
                          R"(},{"__het_mkey":"a","__het_mval":)" + het_str("x") + "}]}";
  auto first = invoke("cypher_value_access", {arr(het1(), "[" + dup + "]"), sc(arrow::utf8(), "\"a\"")}, 1);
  ASSERT_TRUE(first) << first.error().to_string();
  // The shown text covers the whole heterogeneous struct, so only the part carrying the integer is
  // searched for.
  EXPECT_NE(show(*first).find("__het_int:int64 = 1"), std::string::npos) << show(*first);
  EXPECT_EQ(access(arr(het1(), "[" + het_int(1) + "]"), sc(arrow::utf8(), "\"a\"")),
            "Execution error: invalid argument type: dynamic value access requires a map");
  // A container of null type gives null on each row, and the integer keys are not refused.
  EXPECT_EQ(access(arr(arrow::null(), "[null, null]"), arr(i64, "[1, 2]"), 2), "[null, null]");
  EXPECT_EQ(access(arr(i64, "[1]"), arr(i64, "[1]")),
            "Execution error: dynamic subscript requires a list or map/entity struct, got Int64");
  // The key is known only per row, but a column has one type. Int64 and Utf8 fields together are
  // therefore refused while the return type is worked out, before a row is read.
  const auto mixed = arrow::struct_({arrow::field("a", i64), arrow::field("b", arrow::utf8())});
  EXPECT_EQ(cypher_scalar_function("cypher_value_access")->return_type({mixed, arrow::utf8()}).error().to_string(),
            "Error during planning: dynamic value access over mixed field types is not supported: Int64 and Utf8");
}

// The key is part of the function's identity: two objects built for the same key are equal, and
// keys differing only in case are not. Were the key left out of `equals`, accesses to different
// properties would compare as the same expression.
TEST(CypherStaticValueAccessTest, KeyFixedPerCallSite) {
  const auto name = static_value_access_function("name");
  EXPECT_TRUE(name->equals(*static_value_access_function("name")));
  EXPECT_FALSE(name->equals(*static_value_access_function("Name")));
  const auto node = arrow::struct_({arrow::field("node_uuid", i64), arrow::field("name", arrow::utf8())});
  // The arguments are filled by hand because the function object is invoked directly; `num_rows`
  // has to be kept in step with the array.
  relational::ScalarFunctionArgs args;
  // The rows cover a present property, a null element and a null property; the last two both read
  // as null.
  args.args = {arr(node, R"([{"node_uuid":1,"name":"ann"}, null, {"node_uuid":2,"name":null}])")};
  args.num_rows = 3;
  auto out = name->invoke(args);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(show(out->make_array()), "[ann, null, null]");
  args.args = {arr(i64, "[1]")};
  args.num_rows = 1;
  EXPECT_EQ(name->invoke(args).error().to_string(),
            "Execution error: invalid argument type: property access `name` requires a map or graph "
            "element");
}

// Maps whose keys differ from row to row, as a list of records with optional fields gives them:
// `x.key` reads each row's own entry, and a row of another kind is refused as before.
TEST(CypherStaticValueAccessTest, MapsOfDifferentKeys) {
  // `value` must already be JSON for a heterogeneous value, because it is inserted without quotes.
  const auto entry = [](const std::string& key, const std::string& value) {
    return R"({"__het_mkey":")" + key + R"(","__het_mval":)" + value + "}";
  };
  const auto map = [](const std::vector<std::string>& entries) {
    std::string out = R"({"__het_tag":5,"__het_map":[)";
    for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
    return out + "]}";
  };
  const auto rows = [](const std::vector<std::string>& cells) {
    std::string out = "[";
    for (size_t i = 0; i < cells.size(); ++i) out += (i ? "," : "") + cells[i];
    return out + "]";
  };
  // The values each row's map holds under the key (heterogeneous values), or the error.
  struct Case {
    // An empty `error` means the call must succeed. It has a default so that such cases can leave
    // it out, and the case that fails leaves `expected` empty instead.
    const char* name;
    std::string column;
    std::string key;
    std::vector<std::string> expected;
    std::string error = {};
  };
  // An entry whose value is `{"__het_tag":0}` comes back as that value and not as a null row, so
  // the two stay distinguishable. A key given twice yields null here, unlike dynamic access, which
  // takes the first entry. One row that is no map fails the whole call, even though the row before
  // it is readable.
  const std::vector<Case> cases = {
      {"a key some rows lack",
       rows({map({entry("id", het_int(1)), entry("s", het_str("a"))}),
             map({entry("id", het_int(2))}),
             map({entry("s", het_str("c")), entry("id", het_int(3))})}),
       "s", {het_str("a"), "null", het_str("c")}},
      {"values of several kinds under one key",
       rows({map({entry("v", het_int(7))}), map({entry("v", het_str("x"))}),
             map({entry("v", het_bool(true))})}),
       "v", {het_int(7), het_str("x"), het_bool(true)}},
      {"null rows, empty maps and a value with nothing in it",
       rows({"null", map({}), map({entry("k", R"({"__het_tag":0})")}),
             map({entry("k", het_int(4))})}),
       "k", {"null", "null", R"({"__het_tag":0})", het_int(4)}},
      {"a key given twice names no value",
       rows({map({entry("k", het_int(1)), entry("k", het_int(2))}), map({entry("k", het_int(3))})}),
       "k", {"null", het_int(3)}},
      {"a key no row holds", rows({map({entry("a", het_int(1))}), map({})}), "b", {"null", "null"}},
      {"a row that is no map", rows({map({entry("k", het_int(1))}), het_int(5)}), "k", {},
       "Execution error: invalid argument type: property access `k` requires a map or graph "
       "element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto column = arr(het1(), c.column);
    // From the first row and from the second, so a slice's offsets are read too.
    for (const int64_t offset : {int64_t{0}, int64_t{1}}) {
      // `Slice` shares the column's buffers and moves only its start, so a kernel that ignored the
      // offset would answer row 1 with row 0's map. Each case needs at least two rows for the
      // second pass to have something to read.
      relational::ScalarFunctionArgs args;
      args.args = {column->Slice(offset)};
      args.num_rows = column->length() - offset;
      auto out = static_value_access_function(c.key)->invoke(args);
      // The message is compared for the unsliced column, and `continue` keeps the checks below
      // from dereferencing a failed result.
      if (!c.error.empty()) {
        if (offset == 0) {
          EXPECT_EQ(error_text(out), c.error);
        }
        continue;
      }
      ASSERT_TRUE(out) << out.error().to_string();
      // The expectation drops as many leading rows as the slice does: [a, null, c] at offset 1
      // becomes [null, c].
      const std::vector<std::string> wanted(c.expected.begin() + offset, c.expected.end());
      // The wanted rows are parsed into an array of the heterogeneous value type and shown the
      // same way, so both sides have the same text form.
      EXPECT_EQ(show(out->make_array()), show(arr(het_value_type(0), rows(wanted))));
    }
  }
}

// The first argument says whether the entity exists, and key and value pairs follow. False or null
// presence gives a null map even where values are given, as in rows two and three. A present
// entity leaves out its null properties, so row four has an empty map and not a null one.
TEST(CypherEntityPropertiesTest, PresenceAndNullProperties) {
  auto out = invoke("cypher_entity_properties",
                    {arr(arrow::boolean(), "[true, false, null, true]"), sc(arrow::utf8(), "\"a\""),
                     arr(i64, "[1, 2, 3, null]"), sc(arrow::utf8(), "\"b\""),
                     arr(arrow::utf8(), R"(["x", "y", "z", null])")},
                    4);
  ASSERT_TRUE(out) << out.error().to_string();
  auto keys = invoke("cypher_map_keys", {*out}, 4);
  ASSERT_TRUE(keys) << keys.error().to_string();
  EXPECT_EQ(show(*keys), "[[a, b], null, null, []]");
  // Presence must be boolean; an integer is not converted.
  EXPECT_EQ(invoke("cypher_entity_properties", {arr(i64, "[1]")}, 1).error().to_string(),
            "Execution error: properties() entity presence must be boolean, got Int64(1)");
  // A key without its value leaves an even number of arguments, which is refused as a planning
  // error and not an execution error.
  EXPECT_EQ(invoke("cypher_entity_properties", {arr(arrow::boolean(), "[true]"), sc(arrow::utf8(), "\"a\"")}, 1)
                .error()
                .to_string(),
            "Error during planning: properties() entity map expects present plus key/value pairs");
}

}  // namespace
}  // namespace kw::rel::value_access_test
