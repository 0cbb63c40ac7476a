/*
 * Checks the canonical byte format from both sides. CanonicalWriter appends values to a payload,
 * and CanonicalReader takes them off again in the same order, since the bytes carry no type marks.
 * One test fixes the exact layout, one reads back what was written, and the others cover size
 * limits and broken input.
 */
#include "contract/canonical_bytes.h"

#include <gtest/gtest.h>

namespace kw::canonical_bytes_test {
namespace {

// Gives a braced list a vector type, so it can be compared inside EXPECT_EQ.
std::vector<uint8_t> bytes_of(std::initializer_list<uint8_t> b) { return b; }

TEST(CanonicalWriterTest, PrimitiveLayouts) {
  CanonicalWriter w;
  ASSERT_TRUE(w.put_u32(1));
  ASSERT_TRUE(w.put_text("abc"));
  ASSERT_TRUE(w.put_u8(0xAB));
  ASSERT_TRUE(w.put_u64(0x0102030405060708ULL));
  const std::vector<uint8_t> bin = {9, 8};
  ASSERT_TRUE(w.put_binary(bin));
  // Integers are big-endian, and text and binary are preceded by an eight-byte length. Fields
  // follow each other without padding: 4 + (8 + 3) + 1 + 8 + (8 + 2) = 34 bytes.
  EXPECT_EQ(w.payload(), bytes_of({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c', 0xAB, 1, 2,
                                   3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 2, 9, 8}));
}

TEST(CanonicalWriterTest, ItemLimits) {
  // The limit itself is allowed: 16777216 bytes pass, and the one byte pushed on below makes the
  // same call fail.
  std::string text(kCanonicalTextLimit, 'x');
  CanonicalWriter w;
  EXPECT_TRUE(w.put_text(text));
  text.push_back('x');
  auto r = w.put_text(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "canonical limit exceeded for text: observed 16777217, limit 16777216");

  std::vector<uint8_t> binary(kCanonicalBinaryLimit);
  CanonicalWriter b;
  EXPECT_TRUE(b.put_binary(binary));
  binary.push_back(0);
  auto rb = b.put_binary(binary);
  ASSERT_FALSE(rb);
  EXPECT_EQ(rb.error().item(), "binary");
  EXPECT_EQ(rb.error().observed(), kCanonicalBinaryLimit + 1);
}

TEST(CanonicalReaderTest, ReadsBackWhatWasWritten) {
  CanonicalWriter w;
  ASSERT_TRUE(w.put_u8(7));
  ASSERT_TRUE(w.put_u32(0xDEADBEEF));
  ASSERT_TRUE(w.put_u64(~0ULL));
  ASSERT_TRUE(w.put_text("héllo"));
  // Kept in a named variable because the reader is built from a span, which does not own the
  // bytes.
  const auto payload = std::move(w).take_payload();
  CanonicalReader r{std::span<const uint8_t>(payload)};
  EXPECT_EQ(r.get_u8().value(), 7);
  EXPECT_EQ(r.get_u32().value(), 0xDEADBEEFu);
  EXPECT_EQ(r.get_u64().value(), ~0ULL);
  EXPECT_EQ(r.get_text().value(), "héllo");
  EXPECT_TRUE(r.at_end());
}

TEST(CanonicalReaderTest, Failures) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    bool text;  // get_text, else get_u32
    std::string error;
  };
  // In the last three cases the length matches the bytes, so the refusal is about the encoding. C3
  // 28 lacks a continuation byte, ED A0 80 encodes the surrogate U+D800, and C0 80 is a two-byte
  // form of U+0000.
  const std::vector<Case> cases = {
      {"short u32", {0, 0, 1}, false, "invalid canonical payload: truncated payload"},
      {"text length past limit",
       [] {
         // The length reads 0x01000001, which is 16777217, one past the limit. The buffer is then
         // grown to hold that many bytes after the prefix, so the payload is not truncated and the
         // limit is the reason for the failure.
         std::vector<uint8_t> b = {0, 0, 0, 0, 1, 0, 0, 1};
         b.resize(8 + kCanonicalTextLimit + 1, 'a');
         return b;
       }(),
       true, "canonical limit exceeded for text: observed 16777217, limit 16777216"},
      {"text past end", {0, 0, 0, 0, 0, 0, 0, 4, 'a'}, true,
       "invalid canonical payload: truncated payload"},
      {"text not utf8", {0, 0, 0, 0, 0, 0, 0, 2, 0xC3, 0x28}, true,
       "invalid canonical payload: text is not valid UTF-8"},
      {"surrogate", {0, 0, 0, 0, 0, 0, 0, 3, 0xED, 0xA0, 0x80}, true,
       "invalid canonical payload: text is not valid UTF-8"},
      {"overlong", {0, 0, 0, 0, 0, 0, 0, 2, 0xC0, 0x80}, true,
       "invalid canonical payload: text is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    CanonicalReader r{std::span<const uint8_t>(c.bytes)};
    const std::string got = c.text ? r.get_text().error().to_string()
                                   : r.get_u32().error().to_string();
    EXPECT_EQ(got, c.error) << c.name;
  }
}

}  // namespace
}  // namespace kw::canonical_bytes_test
