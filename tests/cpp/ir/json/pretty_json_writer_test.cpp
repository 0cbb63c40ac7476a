/*
 * Builds JSON text through the writer call by call and compares the whole result, so line breaks,
 * indentation, commas and escapes are all pinned. The first test sends one nested document through
 * a single writer. The second gives every scalar a fresh writer, so each expected text stands
 * alone.
 */
#include "ir/json/pretty_json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kw::ir::json::pretty_json_writer_test {
namespace {

TEST(PrettyJsonWriterTest, LayoutOfNestedContainers) {
  PrettyJsonWriter w;
  w.begin_object();
  w.key("a");
  w.u64(1);
  w.key("b");
  w.begin_array();
  w.boolean(true);
  w.null();
  w.end_array();
  w.key("c");
  // With nothing between begin and end the object stays on its line as {}, while filled containers
  // give each element its own line, two spaces deeper.
  w.begin_object();
  w.end_object();
  w.key("d");
  w.begin_array();
  w.begin_object();
  w.key("e");
  w.i64(-2);
  w.end_object();
  w.end_array();
  w.end_object();
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [\n"
            "    {\n"
            "      \"e\": -2\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(PrettyJsonWriterTest, ScalarsAndEscapes) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", "\"\""},
      {std::string("a\tb\nc\x01\"d\x1f", 9), "\"a\\tb\\nc\\u0001\\\"d\\u001f\""},
      {"\xc3\xa9/\x7f", "\"\xc3\xa9/\x7f\""},
      {"back\\slash", "\"back\\\\slash\""},
  };
  for (const auto& c : cases) {
    PrettyJsonWriter w;
    w.string(c.text);
    EXPECT_EQ(w.str(), c.expected);
  }
  struct FloatCase {
    double value;
    std::string expected;
  };
  // Whole numbers keep a fraction or an exponent, and NaN and infinity become null because JSON
  // has no number for them.
  const std::vector<FloatCase> floats = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {1e16, "1e+16"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : floats) {
    PrettyJsonWriter w;
    w.float_number(c.value);
    EXPECT_EQ(w.str(), c.expected) << c.value;
  }
}

}  // namespace
}  // namespace kw::ir::json::pretty_json_writer_test
