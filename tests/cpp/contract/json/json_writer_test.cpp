/*
 * Pins the exact text the JSON writer produces, mostly against literals and otherwise against an
 * equivalent sequence of calls. Calls chain on one writer, which places commas, line breaks and
 * indentation itself, so the tests feed it structure and read the result through str(). Compact
 * and pretty styles share tables where the content must not depend on layout. A bounded writer
 * adds a byte limit whose refusal is sticky and reported by status(). The later tests cover value
 * encoding, number texts and value equality.
 */
#include "contract/json/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kw::json_writer_test {
namespace {

// The worked example: {"a": 1, "b": [true, null], "c": {}}.
void write_example(JsonWriter& w) {
  w.begin_object();
  w.key("a").u64(1);
  w.key("b").begin_array().boolean(true).null().end_array();
  w.key("c").begin_object().end_object();
  w.end_object();
}

TEST(JsonWriterTest, WorkedExampleInBothStyles) {
  JsonWriter compact;
  write_example(compact);
  EXPECT_EQ(compact.str(), R"({"a":1,"b":[true,null],"c":{}})");

  JsonWriter pretty(JsonStyle::kPretty);
  write_example(pretty);
  EXPECT_EQ(pretty.str(),
            "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null\n  ],\n  \"c\": {}\n}");
}

TEST(JsonWriterTest, EscapingIsTheSameInBothStyles) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {std::string("\t\n\x01\"\x1f\b\f\r", 8), R"("\t\n\u0001\"\u001f\b\f\r")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\xc3\xa9/\x7f", "\"\xc3\xa9/\x7f\""},
      {"back\\slash", R"("back\\slash")"},
      {"plain run then \"quote\" and more", R"("plain run then \"quote\" and more")"},
  };
  for (const auto& c : cases) {
    for (const JsonStyle style : {JsonStyle::kCompact, JsonStyle::kPretty}) {
      JsonWriter w(style);
      w.string(c.text);
      EXPECT_EQ(w.str(), c.expected);
      // Keys go through the same escaping.
      JsonWriter k(style);
      k.begin_object().key(c.text).null().end_object();
      // A search rather than an equality, because the text around the key differs between the
      // styles.
      EXPECT_NE(k.str().find(c.expected), std::string::npos) << k.str();
    }
    // Starting from "x" shows that the function adds to the string and keeps what was there.
    std::string appended = "x";
    append_json_string(appended, c.text);
    EXPECT_EQ(appended, "x" + c.expected);
  }
}

// Texts are checked for escapes eight bytes at a time: each byte that needs one, and bytes
// that do not (0x20, 0x7f, 0x80, 0xff), at every position of a text longer than two words.
TEST(JsonWriterTest, EscapeFoundAtEveryPosition) {
  // The length is given because the first byte is NUL, which would otherwise make the string
  // empty.
  const std::string bytes = std::string("\0\x1f\"\\\x20\x7f\x80\xff", 8);
  for (const char b : bytes) {
    // Seventeen bytes are two eight-byte words and one left over, so positions 0 to 7, 8 to 15 and
    // 16 reach the first word, the second and the tail.
    for (size_t at = 0; at < 17; ++at) {
      std::string text(17, 'a');
      text[at] = b;
      std::string expected;
      // The expected text comes from append_json_string, so this loop proves that the writing
      // paths agree with each other; the literal escapes are pinned by the test above.
      append_json_string(expected, text);
      for (const JsonStyle style : {JsonStyle::kCompact, JsonStyle::kPretty}) {
        JsonWriter plain(style);
        plain.string(text);
        EXPECT_EQ(plain.str(), expected) << at;
        JsonWriter one(style);
        one.begin_object().key(text).string(text).end_object();
        JsonWriter field(style);
        field.begin_object().field(text, text).end_object();
        EXPECT_EQ(field.str(), one.str()) << at;
        JsonWriter members(style);
        const JsonMember list[] = {{text, text, true}};
        members.begin_object().members(list).end_object();
        EXPECT_EQ(members.str(), one.str()) << at;
      }
    }
  }
}

// Members written in one call lay out as key and value calls do, after other members too.
TEST(JsonWriterTest, MembersLayOutAsKeysAndValues) {
  // The last member of an entry says whether its value is text: "x" with true is quoted, while
  // "true" and "12" with false go out as they stand.
  const JsonMember list[] = {{"s", "x", true}, {"b", "true", false}, {"n", "12", false}};
  for (const JsonStyle style : {JsonStyle::kCompact, JsonStyle::kPretty}) {
    // With a member before it, the list must open with a comma; without one it must not. The
    // enclosing array makes the pretty indentation start deeper than the first level.
    for (const bool before : {false, true}) {
      JsonWriter one(style);
      one.begin_array().begin_object();
      if (before) one.key("first").null();
      one.key("s").string("x").key("b").boolean(true).key("n").u64(12).end_object().end_array();
      JsonWriter many(style);
      many.begin_array().begin_object();
      if (before) many.key("first").null();
      many.members(list).end_object().end_array();
      EXPECT_EQ(many.str(), one.str());
    }
  }
  // The result is 25 bytes, well under the limit of 64, so the bounded writer must give the plain
  // compact text.
  auto bounded = JsonWriter::bounded(64);
  bounded.begin_object().members(list).end_object();
  EXPECT_EQ(bounded.str(), R"({"s":"x","b":true,"n":12})");
}

// Empty containers close on the same line even in pretty style, whereas each level with content
// indents by two more spaces.
TEST(JsonWriterTest, PrettyNestingAndEmptyContainers) {
  JsonWriter w(JsonStyle::kPretty);
  w.begin_object();
  w.key("feature_flags").begin_array().end_array();
  w.key("pair").begin_array().u64(1).i64(-2).end_array();
  w.key("nested").begin_array().begin_object().key("e").string("x").end_object().end_array();
  w.end_object();
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"feature_flags\": [],\n"
            "  \"pair\": [\n"
            "    1,\n"
            "    -2\n"
            "  ],\n"
            "  \"nested\": [\n"
            "    {\n"
            "      \"e\": \"x\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(JsonWriterTest, ValuesWriteObjectsInKeyByteOrder) {
  JsonValue v = JsonValue::object();
  v["b"] = 2;
  v["a"] = 1;
  v["a"] = 3;  // replaces, one member
  v["B"] = true;
  // NaN has no JSON form and is written as null. The expected order follows byte values: "B"
  // (0x42) precedes "a" (0x61), and "a" precedes the longer "ab".
  v["ab"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(encode_json_value(v), R"({"B":true,"a":3,"ab":null,"b":2})");
  JsonWriter pretty(JsonStyle::kPretty);
  pretty.value(JsonValue::parse(R"({"z":[],"y":{}})"));
  EXPECT_EQ(pretty.str(), "{\n  \"y\": {},\n  \"z\": []\n}");
}

TEST(JsonWriterTest, BoundedSinkRefusesTheAppendThatCrossesItsLimit) {
  // {"a":"xy"} is 10 bytes.
  struct Case {
    size_t limit;
    std::string kept;  // what stays in the buffer
    bool exceeded;
  };
  const std::vector<Case> cases = {
      {10, R"({"a":"xy"})", false},
      {9, R"({"a":"xy")", true},   // the closing brace does not fit
      {6, R"({"a":")", true},      // the run "xy" would cross: nothing of it is appended
      {0, "", true},
  };
  for (const auto& c : cases) {
    // The limit is inclusive: ten bytes fit a limit of 10. With 6, the opening up to the value's
    // quote fills the buffer exactly, and "xy" would make it 8.
    JsonWriter w = JsonWriter::bounded(c.limit);
    w.begin_object().key("a").string("xy").end_object();
    EXPECT_EQ(w.str(), c.kept) << c.limit;
    EXPECT_EQ(w.limit_exceeded(), c.exceeded) << c.limit;
    const Status st = w.status();
    if (c.exceeded) {
      // Asserted rather than expected, since the next line reads the error, which exists only on
      // failure.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "request byte limit exceeded");
    } else {
      EXPECT_TRUE(st);
    }
  }
  // Once refused, later appends that would fit are dropped too: the body stays a prefix.
  JsonWriter w = JsonWriter::bounded(4);
  // The bracket and quote take 2 of 4 bytes and the nine-byte text is refused. The digit 1 alone
  // would still fit, yet it must not appear after the gap.
  w.begin_array().string("long text").u64(1);
  EXPECT_EQ(w.str(), "[\"");
}

TEST(JsonWriterTest, NumberTexts) {
  struct FloatCase {
    double value;
    std::string expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Whole values keep a ".0" so that they read back as floats. The neighbouring cases fix where
  // notation changes: 1e15 is written out and 1e16 is not, 0.00001 is and 0.000001 is not.
  // Infinities and NaN become null.
  const std::vector<FloatCase> floats = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {12.34, "12.34"},
      {123456.789, "123456.789"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.001234, "0.001234"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1.5e300, "1.5e+300"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : floats) {
    std::string out;
    write_json_number(c.value, out);
    EXPECT_EQ(out, c.expected) << c.expected;
    EXPECT_EQ(format_json_float(c.value), c.expected);
  }
  struct IntCase {
    JsonValue value;
    std::string expected;
  };
  // The extremes of both 64-bit types would lose digits if they passed through a double.
  const std::vector<IntCase> ints = {
      {JsonValue(uint64_t{0}), "0"},
      {JsonValue(int64_t{-1}), "-1"},
      {JsonValue(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {JsonValue(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
  };
  for (const auto& c : ints) EXPECT_EQ(encode_json_value(c.value), c.expected);
}

TEST(JsonWriterTest, ValueEqualityKeepsNumberClassesApart) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Integers and floats never match here, even at the same value, but 0.0 equals -0.0 although
  // their texts differ. Member order is ignored, array order counts, and a null member is not the
  // same as an absent one.
  const std::vector<Case> cases = {
      {"1", "1.0", false},
      {"-1", "-1.0", false},
      {"0.0", "-0.0", true},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {"[1,2]", "[2,1]", false},
      {"[1,2]", "[1,2]", true},
      {"null", "null", true},
      {"null", "false", false},
      {R"("1")", "1", false},
      {R"({"a":[1.5]})", R"({"a":[1.5]})", true},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_values_equal(JsonValue::parse(c.a), JsonValue::parse(c.b)), c.equal)
        << c.a << " vs " << c.b;
  }
  // A signed value that is not negative belongs with the unsigned ones.
  EXPECT_TRUE(json_values_equal(JsonValue(int64_t{5}), JsonValue(uint64_t{5})));
}

}  // namespace
}  // namespace kw::json_writer_test
