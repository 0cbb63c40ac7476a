#include "storage/portable/background_digest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "contract/hashing/sha256.h"

namespace kw::storage::background_digest_test {
namespace {

Sha256Digest one_shot(std::string_view bytes) {
  Sha256Hasher hasher;
  hasher.update(bytes);
  return hasher.finish();
}

std::string stream_of(size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return bytes;
}

// A copy loop over a stream of several parts: every buffer goes to both lanes, lane 0 ends a
// digest at each part's end, lane 1 one over the whole stream. With far more chunks than
// buffers, a buffer lent again before the slower lane hashed it would change that lane's digest.
TEST(BackgroundDigestTest, EveryLaneHashesEveryByteOfItsDigest) {
  struct Case {
    size_t buffer_size;
    size_t buffer_count;
    std::vector<size_t> parts;
  };
  const std::vector<Case> cases = {
      {7, 2, {0, 1, 100, 13, 5000}},
      {4096, 4, {3 * 4096 + 1, 0, 4096}},
      {1, 1, {3, 2}},
  };
  for (const Case& c : cases) {
    size_t total = 0;
    for (size_t p : c.parts) total += p;
    const std::string bytes = stream_of(total);
    const std::string prefix = "envelope-prefix";
    std::vector<std::optional<Sha256Digest>> parts(c.parts.size());
    std::optional<Sha256Digest> whole;
    {
      BackgroundDigest digests(c.buffer_size, 2, c.buffer_count);
      digests.update(std::span<const char>(prefix.data(), prefix.size()), 1);
      size_t at = 0;
      for (size_t i = 0; i < c.parts.size(); ++i) {
        size_t left = c.parts[i];
        while (left > 0) {
          const std::span<char> buffer = digests.acquire();
          const size_t n = std::min(left, buffer.size());
          std::memcpy(buffer.data(), bytes.data() + at, n);
          digests.update(buffer.first(n), 0);
          digests.update(buffer.first(n), 1);
          digests.release();
          at += n;
          left -= n;
        }
        digests.finish(&parts[i], 0);
      }
      digests.finish(&whole, 1);
      digests.drain();
    }
    size_t at = 0;
    for (size_t i = 0; i < c.parts.size(); ++i) {
      ASSERT_TRUE(parts[i].has_value());
      EXPECT_EQ(*parts[i], one_shot(std::string_view(bytes).substr(at, c.parts[i])))
          << "buffer " << c.buffer_size << ", part " << i;
      at += c.parts[i];
    }
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(*whole, one_shot(prefix + bytes)) << "buffer " << c.buffer_size;
  }
}

}  // namespace
}  // namespace kw::storage::background_digest_test
