// What the record family tests share: UUIDs of a chosen version, and the canonical bytes and
// fingerprint preimages written out by hand, so goldens do not go through the code under test.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "contract/hashing/sha256.h"
#include "contract/uuid/uuid.h"

namespace kw::knowledge::testing {

inline Uuid with_version(const Uuid& uuid, uint8_t version) {
  auto b = uuid.bytes();
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | (version << 4));
  return Uuid(b);
}

inline void append_be(std::vector<uint8_t>& out, uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
inline void append(std::vector<uint8_t>& out, const Uuid& uuid) {
  out.insert(out.end(), uuid.bytes().begin(), uuid.bytes().end());
}
inline void append(std::vector<uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}
// A text with its u64 length before it.
inline void append_text(std::vector<uint8_t>& out, std::string_view text) {
  append_be(out, text.size(), 8);
  append(out, text);
}

// "KWFP", 1, the domain's length (u16) and text, version 1 (u32), the payload's length (u64)
// and bytes, hashed.
inline Sha256Digest expected_fingerprint(std::string_view domain,
                                         const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> preimage;
  append(preimage, "KWFP");
  preimage.push_back(1);
  append_be(preimage, domain.size(), 2);
  append(preimage, domain);
  append_be(preimage, 1, 4);
  append_be(preimage, payload.size(), 8);
  preimage.insert(preimage.end(), payload.begin(), payload.end());
  return sha256(std::span<const uint8_t>(preimage));
}

}  // namespace kw::knowledge::testing
