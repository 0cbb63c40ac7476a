// The record a checkpoint comparison keeps of each logical record, in memory and in spill
// files alike, and the orders its families pair in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "contract/hashing/sha256.h"

namespace kw::api {

// One record as a comparison keeps it, in memory and in spill files alike.
struct KeptRecord {
  std::array<uint8_t, 16> uuid{};
  uint8_t has_uuid = 0;
  Sha256Digest identity{};
  Sha256Digest fingerprint{};
};

// How a family's records pair across endpoints. Where the identity is the UUID alone (the
// graph, and tables whose one identity field is their UUID column), UUID order pairs records
// exactly as identity order does and is already the order of the diff's rows.
enum class RecordOrder : uint8_t { kUuid, kIdentity };

// Byte-wise order of two keys of `words` 64-bit words, compared a word at a time (the sort and
// the merges compare every record many times; a library compare per key costs more).
template <size_t words>
bool bytes_less(const uint8_t* a, const uint8_t* b) {
  for (size_t i = 0; i < words; ++i) {
    uint64_t x = 0;
    uint64_t y = 0;
    std::memcpy(&x, a + 8 * i, 8);
    std::memcpy(&y, b + 8 * i, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
  }
  return false;
}

struct KeptRecordLess {
  RecordOrder order = RecordOrder::kIdentity;
  bool operator()(const KeptRecord& a, const KeptRecord& b) const {
    if (order == RecordOrder::kUuid) return bytes_less<2>(a.uuid.data(), b.uuid.data());
    return bytes_less<4>(a.identity.data(), b.identity.data());
  }
};

}  // namespace kw::api
