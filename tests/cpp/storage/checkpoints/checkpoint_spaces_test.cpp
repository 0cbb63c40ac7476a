#include "storage/checkpoints/checkpoint_spaces.h"

#include <gtest/gtest.h>

#include <string>

namespace kw::storage::checkpoint_spaces_test {
namespace {

Sha256Digest digest_of(uint8_t b) {
  Sha256Digest d{};
  d.fill(b);
  return d;
}

CheckpointSpaces sample() {
  CheckpointSpaces spaces;
  spaces.active[digest_of(1)] = digest_of(2);
  spaces.active[digest_of(3)] = digest_of(4);
  EmbeddingCatalog catalog;
  catalog.spaces["docs"] = digest_of(1);
  catalog.default_name = "docs";
  spaces.catalog = std::move(catalog);
  return spaces;
}

TEST(CheckpointSpaces, OnlyTheCanonicalBytesDecode) {
  const std::string canonical = encode_checkpoint_spaces(sample());
  auto back = decode_checkpoint_spaces(canonical);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, sample());
  const std::string body = canonical.substr(0, canonical.size() - 2);  // without "}\n"
  // Each decodes to a record the parser accepts field by field, but not to these bytes.
  const std::string forms[] = {
      body + ",\"spaces\":{}}\n",   // a duplicate key, the later one empty
      canonical.substr(0, canonical.size() - 1),  // no final newline
      " " + canonical,
      body + "}\n\n",
  };
  for (const auto& form : forms) {
    auto decoded = decode_checkpoint_spaces(form);
    ASSERT_FALSE(decoded.has_value()) << form;
    EXPECT_EQ(decoded.error().code(), "KW_CHECKPOINT_REGISTRY_CORRUPT") << form;
  }
}

TEST(CheckpointSpaces, ASpaceWithoutAGenerationIsRefused) {
  // A record never names a space without its generation: such a space is one the checkpoint
  // did not hold.
  std::string bytes = encode_checkpoint_spaces(sample());
  const std::string hex = digest_hex(digest_of(4));
  const auto at = bytes.find("\"" + hex + "\"");
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, hex.size() + 2, "null");
  EXPECT_FALSE(decode_checkpoint_spaces(bytes).has_value());
}

}  // namespace
}  // namespace kw::storage::checkpoint_spaces_test
