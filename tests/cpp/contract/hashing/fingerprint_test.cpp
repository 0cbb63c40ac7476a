/*
 * Pins how fingerprints are built and how UUIDs are made and read. A domain, a version and a
 * payload form a preimage, and the SHA-256 of that preimage is the fingerprint. Separate tests
 * turn a digest into a version 8 UUID and parse node UUIDs from text. The byte layouts are spelled
 * out because a change to them would change the resulting digests.
 */
#include "contract/hashing/fingerprint.h"

#include <gtest/gtest.h>

namespace kw::fingerprint_test {
namespace {

TEST(FingerprintTest, PreimageLayout) {
  const auto pre = fingerprint_preimage(FingerprintDomain::kLineage, 1, {}).value();
  // 18 is the length of "knotwright/lineage". With these 7 bytes, the 18 of the name and the 12
  // that version 1 and an empty payload add, the preimage has 37 bytes.
  std::vector<uint8_t> want = {'K', 'W', 'F', 'P', 1, 0, 18};
  for (char c : std::string_view("knotwright/lineage")) want.push_back(static_cast<uint8_t>(c));
  for (uint8_t b : {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}) want.push_back(b);
  EXPECT_EQ(pre.size(), 37u);
  EXPECT_EQ(pre, want);
}

TEST(FingerprintTest, KnownDigestAndDomainSeparation) {
  const std::vector<uint8_t> payload = {'a', 'b', 'c'};
  const auto fp = canonical_fingerprint(FingerprintDomain::kSchema, 1, payload).value();
  const auto pre = fingerprint_preimage(FingerprintDomain::kSchema, 1, payload).value();
  // The fingerprint is the plain SHA-256 of the preimage. The domain name is part of that
  // preimage, so the same payload and version give another digest under another domain.
  EXPECT_EQ(fp, sha256(std::span<const uint8_t>(pre)));
  EXPECT_NE(fp, canonical_fingerprint(FingerprintDomain::kAssertion, 1, payload).value());
  EXPECT_TRUE(canonical_fingerprint(FingerprintDomain::kArrowResult, 1, {}).has_value());
}

TEST(FingerprintTest, DomainNamesHaveTheirLengths) {
  // The name goes into the preimage, so a changed letter would alter the fingerprints of that
  // domain. The lengths catch a dropped or doubled character in the long names.
  EXPECT_EQ(domain_name(FingerprintDomain::kCompositeGraphMutationContent).size(), 43u);
  EXPECT_EQ(domain_name(FingerprintDomain::kBeliefProjectionAttachment).size(), 39u);
  EXPECT_EQ(domain_name(FingerprintDomain::kArrowResult), "knotwright/arrow-result");
}

TEST(FingerprintTest, VersionCheckComesFirst) {
  // One below and one above the supported version 1.
  for (uint32_t v : {0u, 2u}) {
    auto r = fingerprint_preimage(FingerprintDomain::kSchema, v, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CanonicalError::Kind::kUnsupportedVersion);
  }
  EXPECT_EQ(fingerprint_preimage(FingerprintDomain::kSchema, 2, {}).error().to_string(),
            "unsupported canonical contract version 2");
  // An oversized payload with a bad version still reports the version; the span is never read.
  const std::span<const uint8_t> huge(static_cast<const uint8_t*>(nullptr),
                                      kCanonicalPayloadLimit + 1);
  EXPECT_EQ(fingerprint_preimage(FingerprintDomain::kSchema, 0, huge).error().kind(),
            CanonicalError::Kind::kUnsupportedVersion);
  // With a supported version the size check is reached. It too has to refuse before touching the
  // data, because the span points at null. The size is one over 2^31.
  EXPECT_EQ(fingerprint_preimage(FingerprintDomain::kSchema, 1, huge).error().to_string(),
            "canonical limit exceeded for payload: observed 2147483649, limit 2147483648");
}

TEST(FingerprintTest, UuidV8FromDigest) {
  // All ones show which bits are cleared: the version digit goes from f to 8, and the variant
  // digit to b, as its top two bits become 10. The zero digest below shows the bits that are set,
  // giving 8 in both places.
  Sha256Digest ones;
  ones.fill(0xFF);
  EXPECT_EQ(uuid_v8_from_digest(ones).to_string(), "ffffffff-ffff-8fff-bfff-ffffffffffff");
  Sha256Digest zeros{};
  EXPECT_EQ(uuid_v8_from_digest(zeros).to_string(), "00000000-0000-8000-8000-000000000000");
  EXPECT_EQ(uuid_v8_from_digest(sha256(std::string_view("x"))).version(), 8);
}

TEST(FingerprintTest, ParseNodeUuid) {
  const std::string canonical = "0191d3b2-7c3e-7a10-8b2c-0123456789ab";
  // Upper-case hex, no hyphens, braces and the urn:uuid: prefix are accepted, and all come back in
  // the lower-case hyphenated form.
  for (const std::string& text :
       {canonical, std::string("0191D3B2-7C3E-7A10-8B2C-0123456789AB"),
        std::string("0191d3b27c3e7a108b2c0123456789ab"), "{" + canonical + "}",
        "urn:uuid:" + canonical}) {
    auto r = parse_node_uuid(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->to_string(), canonical);
  }
  struct Bad {
    std::string text;
    std::string message;
  };
  for (const auto& c : std::vector<Bad>{
           {"abc", "invalid node UUID \"abc\""},
           {"URN:UUID:" + canonical, "invalid node UUID \"URN:UUID:" + canonical + "\""},
           {"a\"b\\c\n", "invalid node UUID \"a\\\"b\\\\c\\n\""},
           {std::string("\0\x1b", 2), "invalid node UUID \"\\0\\u{1b}\""},
           {"{" + canonical, "invalid node UUID \"{" + canonical + "\""},
       }) {
    auto r = parse_node_uuid(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "KW_VALIDATION");
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace kw::fingerprint_test
