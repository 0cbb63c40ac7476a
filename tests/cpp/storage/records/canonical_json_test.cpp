/*
 * Pins down the JSON text that is written and the JSON text that is accepted. On the writing side
 * it fixes number forms, string escapes and key order. On the reading side it compares two
 * parsers, parse_record_json, which refuses repeated keys, and parse_json_value, which keeps the
 * later one. Typed accessors, FieldReader and the UUID and digest parsers then work on single
 * values. Each test carries its own literal input and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <limits>

#include "storage/records/canonical_json.h"
#include "contract/json/json_reader.h"
#include "contract/json/json_writer.h"

namespace kw::storage::canonical_json_test {
namespace {

TEST(CanonicalJsonTest, FloatForms) {
  struct Case {
    double value;
    std::string text;
  };
  // Exponents begin at 1e16 and at 1e-6: 1e15 is written in full and 0.00001 stays plain. Whole
  // values keep ".0", so they read back as floats and not as integers. NaN and infinity have no
  // JSON form and become null. Doubles near 1234567890123456.7 lie 0.25 apart, so the one held is
  // ...456.75, and its short form ends in .8.
  const std::vector<Case> cases = {
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {100.0, "100.0"},
      {3.0, "3.0"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {0.00012, "0.00012"},
      {1.5e-7, "1.5e-7"},
      {123.456, "123.456"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {1234567890123456.7, "1234567890123456.8"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_json_float(c.value), c.text) << c.text;
}

TEST(CanonicalJsonTest, StringEscapes) {
  std::string out;
  using namespace std::string_literals;
  append_json_string(out, "q\"b\\/\x08\t\n\x0c\r\x1f\x1b\x7f é\0"s);
  EXPECT_EQ(out, std::string("\"q\\\"b\\\\/\\b\\t\\n\\f\\r\\u001f\\u001b\x7f é\\u0000\""));
}

TEST(CanonicalJsonTest, FreeFormValuesSortKeys) {
  // Keys sort by their bytes at both levels: B is 0x42, z is 0x7a, and é starts with 0xC3 in
  // UTF-8, so it comes last. Array elements keep their order, and 1.0 does not turn into 1.
  auto v = parse_json_value(R"({"b":[1,-2,1.0,true,null],"a":{"z":"x","é":1,"B":0.5}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(encode_json_value(*v), R"({"a":{"B":0.5,"z":"x","é":1},"b":[1,-2,1.0,true,null]})");
}

TEST(CanonicalJsonTest, ReaderRefusals) {
  // The last four hold a raw control byte, a broken UTF-8 pair, half of a surrogate pair, and a
  // byte order mark ahead of otherwise valid text.
  const std::vector<std::string> bad = {
      "",
      "{",
      R"({"a":1,})",
      R"({"a":1}x)",
      R"({"a":1} {})",
      R"({'a':1})",
      R"({"a":01})",
      R"({"a":NaN})",
      "{\"a\":1} // c",
      R"({"a":1,"a":2})",
      "{\"a\":\"\x01\"}",
      "{\"a\":\"\xC3\x28\"}",
      R"({"a":"\ud800"})",
      "\xEF\xBB\xBF{}",
  };
  for (const auto& text : bad) EXPECT_FALSE(parse_record_json(text)) << text;
  // The parser under us stops at a NUL byte as if the text ended there.
  const std::vector<std::string> with_nul = {std::string("{\"a\":1}\0garbage", 15),
                                             std::string("{\"a\":1}\0", 8),
                                             std::string("{\"a\":\"x\0y\"}", 11)};
  // The explicit lengths above keep the bytes from the NUL onwards. Without them the first two
  // strings would end at the NUL and be valid JSON.
  for (const auto& text : with_nul) {
    EXPECT_FALSE(parse_record_json(text)) << text;
    EXPECT_FALSE(parse_json_value(text)) << text;
  }
  // A free-form value keeps the later of two repeated keys; a record refuses them.
  EXPECT_EQ(parse_json_value(R"({"a":{"b":1,"b":2}})").value()["a"]["b"], 2);
  EXPECT_FALSE(parse_record_json(R"({"a":{"b":1,"b":2}})"));
  // The very text refused above passes when 1 is given as the second argument, so the refusal of
  // repeated keys depends on it.
  EXPECT_TRUE(parse_record_json(R"({"a":{"b":1,"b":2}})", 1));
  EXPECT_TRUE(parse_json_value(" \t\r\n{\"a\":\"\\/\\u00e9\\ud83d\\ude00\"} \n\r\t"));
}

TEST(CanonicalJsonTest, DepthLimit) {
  const auto nested = [](int depth) {
    return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
  };
  // 127 levels are the most accepted and 128 are refused. The much deeper text at the end must
  // also come back as an error and not exhaust the stack.
  EXPECT_TRUE(parse_record_json(nested(127)));
  EXPECT_FALSE(parse_record_json(nested(128)));
  EXPECT_FALSE(parse_json_value(nested(128)));
  EXPECT_FALSE(parse_json_value(nested(100000)));
}

TEST(CanonicalJsonTest, NumberTypes) {
  // Most elements sit on or one past the edge of an integer type. 1.0 and 1e0 are refused as
  // integers although their value is whole, and values beyond 64 bits are refused, not rounded.
  const auto v = parse_json_value(
      R"([0, 4294967295, 4294967296, -1, 1.0, 1e0, 18446744073709551615, 18446744073709551616,
          9223372036854775807, -9223372036854775808, -9223372036854775809])")
                     .value();
  EXPECT_EQ(json_u32(v[0]).value(), 0u);
  EXPECT_EQ(json_u32(v[1]).value(), 4294967295u);
  EXPECT_FALSE(json_u32(v[2]));
  EXPECT_FALSE(json_u32(v[3]));
  EXPECT_FALSE(json_u64(v[4]));
  EXPECT_FALSE(json_u64(v[5]));
  EXPECT_EQ(json_u64(v[6]).value(), 18446744073709551615ull);
  EXPECT_FALSE(json_u64(v[7]));
  EXPECT_EQ(json_i64(v[8]).value(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(json_i64(v[9]).value(), std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(json_i64(v[10]));
  EXPECT_FALSE(json_i64(v[6]));
  EXPECT_FALSE(json_text(JsonValue(nullptr)));
}

TEST(CanonicalJsonTest, FieldReaderForms) {
  constexpr std::string_view kFields[] = {"a", "b", "c"};
  // The keys are in another order than in kFields, so fields of an object must be found by name.
  const auto object = parse_json_value(R"({"c":null,"b":2,"a":"x"})").value();
  auto r = FieldReader::open(object, kFields);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text("a").value(), "x");
  EXPECT_EQ(r->u64("b").value(), 2u);
  // The read itself succeeds and yields no text: null means absent for the optional reader, while
  // text() treats it as an error.
  EXPECT_FALSE(r->optional_text("c").value());
  EXPECT_FALSE(r->text("c"));

  // An array is read by position in kFields, so "x" is a and 2 is b. Its length must match
  // exactly, and two or four elements are refused.
  const auto array = parse_json_value(R"(["x",2,null])").value();
  auto ra = FieldReader::open(array, kFields);
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->text("a").value(), "x");
  EXPECT_FALSE(FieldReader::open(parse_json_value(R"(["x",2])").value(), kFields));
  EXPECT_FALSE(FieldReader::open(parse_json_value(R"(["x",2,null,4])").value(), kFields));

  // This object also lacks b and c, yet it opens once unknown keys are skipped, so missing fields
  // do not make open fail.
  const auto unknown = parse_json_value(R"({"a":"x","d":1})").value();
  auto refused = FieldReader::open(unknown, kFields);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "unknown field `d`, expected one of `a`, `b`, `c`");
  EXPECT_TRUE(FieldReader::open(unknown, kFields, UnknownKeys::kSkip));
}

TEST(CanonicalJsonTest, UuidAndDigestTexts) {
  const std::string canonical = "0191d3b2-7c3e-7a10-8b2c-0123456789ab";
  EXPECT_TRUE(parse_canonical_uuid(canonical));
  EXPECT_TRUE(parse_canonical_uuid("00000000-0000-0000-0000-000000000000"));
  struct Case {
    std::string text;
    std::string message;
  };
  // The first three spell a UUID in other common forms and are refused for that alone. The last
  // has the right shape but ends in g, which is no hex digit, and so gets the other message.
  for (const auto& c : std::vector<Case>{
           {"urn:uuid:" + canonical, "UUID is not lowercase canonical hyphenated form"},
           {"0191D3B2-7C3E-7A10-8B2C-0123456789AB", "UUID is not lowercase canonical hyphenated form"},
           {"0191d3b27c3e7a108b2c0123456789ab", "UUID is not lowercase canonical hyphenated form"},
           {"0191d3b2-7c3e-7a10-8b2c-0123456789ag", "UUID is invalid"},
       }) {
    auto r = parse_canonical_uuid(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().code(), "KW_PROJECT_CORRUPT");
    EXPECT_EQ(r.error().message(), c.message);
  }
  const std::string digest(64, 'a');
  EXPECT_TRUE(parse_sha256_hex(digest));
  std::string upper = digest;
  upper[0] = 'A';
  // 63 digits, 65 digits, and 64 with one capital.
  const std::vector<std::string> bad_digests = {digest.substr(1), digest + "a", upper};
  for (const auto& bad : bad_digests) {
    auto r = parse_sha256_hex(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "SHA-256 is not 64 lowercase hexadecimal bytes");
  }
}

}  // namespace
}  // namespace kw::storage::canonical_json_test
