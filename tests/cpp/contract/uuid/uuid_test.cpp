/*
 * Checks UUID generation, ordering and text forms, then the SHA-256 helpers and their hex form.
 * Ordering is tested both on hand-made byte arrays and on generated version 7 values, which must
 * rise from one call to the next.
 */
#include "contract/uuid/uuid.h"

#include <set>

#include <gtest/gtest.h>

#include "contract/hashing/sha256.h"

namespace kw::uuid_test {
namespace {

TEST(UuidTest, GeneratedVersionsAndVariant) {
  const Uuid v4 = Uuid::new_v4();
  EXPECT_EQ(v4.version(), 4);
  // The variant is the top two bits of byte 8, which must be binary 10; the mask drops the random
  // bits below.
  EXPECT_EQ(v4.bytes()[8] & 0xC0, 0x80);
  Uuid previous = Uuid::new_v7();
  EXPECT_EQ(previous.version(), 7);
  for (int i = 0; i < 2000; ++i) {
    const Uuid next = Uuid::new_v7();
    EXPECT_EQ(next.version(), 7);
    EXPECT_EQ(next.bytes()[8] & 0xC0, 0x80);
    // Strictly less, so values made within the same millisecond must also differ and keep their
    // order.
    ASSERT_LT(previous, next);
    previous = next;
  }
}

// Order is the bytes compared as unsigned, first to last, at run time and at compile time.
TEST(UuidTest, OrderIsUnsignedByteOrder) {
  struct Case {
    const char* name;
    int a_index;  // the byte that differs
    uint8_t a_byte;
    uint8_t b_byte;
  };
  const Case cases[] = {
      {"first byte, high bit", 0, 0x7f, 0x80},
      {"last byte of the first word", 7, 0x00, 0xff},
      {"first byte of the second word", 8, 0x01, 0x02},
      {"last byte", 15, 0x7f, 0xfe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Uuid::Bytes a{};
    a.fill(0x55);
    Uuid::Bytes b = a;
    a[c.a_index] = c.a_byte;
    b[c.a_index] = c.b_byte;
    // A later byte pointing the other way does not change the order.
    if (c.a_index < 15) {
      a[15] = 0xff;
      b[15] = 0x00;
    }
    EXPECT_LT(Uuid(a), Uuid(b));
    EXPECT_GT(Uuid(b), Uuid(a));
    EXPECT_EQ(Uuid(a) <=> Uuid(a), std::strong_ordering::equal);
  }
  // The first byte decides, 1 against 0, whatever the 0xff after it. As a static_assert it also
  // requires construction and comparison to stay usable in constant expressions.
  static_assert(Uuid(Uuid::Bytes{1}) > Uuid(Uuid::Bytes{0, 0xff}));
}

TEST(UuidTest, TextForms) {
  // Parsing accepts upper-case digits, but both output forms are lower case.
  const auto u = Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF").value();
  EXPECT_EQ(u.to_string(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(u.to_simple_string(), "00112233445566778899aabbccddeeff");
  for (std::string_view bad :
       {"", "00112233-4455-6677-8899-aabbccddeef", "00112233-4455-6677-8899-aabbccddeefg",
        "0011223344556677-8899-aabbccddeeff-", "(00112233-4455-6677-8899-aabbccddeeff)",
        " 00112233-4455-6677-8899-aabbccddeeff"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
}

TEST(Sha256Test, KnownVectorAndHex) {
  EXPECT_EQ(digest_hex(sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding "a" and then "bc" must give the digest of "abc", so chunk boundaries leave no trace.
  Sha256Hasher h;
  h.update(std::string_view("a"));
  h.update(std::string_view("bc"));
  EXPECT_EQ(h.finish(), sha256(std::string_view("abc")));
  const std::string hex = digest_hex(sha256(std::string_view("")));
  EXPECT_EQ(digest_hex(parse_digest_hex(hex).value()), hex);
  std::string upper = hex;
  upper[0] = 'E';
  // Digest parsing is stricter than UUID parsing: one upper-case digit is refused, as are 63 or 65
  // digits.
  EXPECT_FALSE(parse_digest_hex(upper));
  EXPECT_FALSE(parse_digest_hex(hex.substr(1)));
  EXPECT_FALSE(parse_digest_hex(hex + "0"));
}

}  // namespace
}  // namespace kw::uuid_test
