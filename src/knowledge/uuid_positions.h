// Positions of records by a UUID key, for validating and joining whole record families: an
// open-addressing table of 32-bit positions (the row limits keep a family far below 2^32), with
// part of each key's hash beside the position so most probes never touch the records.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "contract/uuid/uuid.h"

namespace kw::knowledge {

// `std::hash<Uuid>`, computed in line: the tables below hash every key of a family, and the
// library's hash is a call each time.
inline uint64_t uuid_hash(const Uuid& key) {
  uint64_t a;
  uint64_t b;
  std::memcpy(&a, key.bytes().data(), 8);
  std::memcpy(&b, key.bytes().data() + 8, 8);
  return a ^ (b * 0x9E3779B97F4A7C15ULL);
}

template <typename KeyOf>
class UuidPositions {
 public:
  // `key_of(i)` gives the key of position i; the table holds up to `capacity` positions.
  UuidPositions(size_t capacity, KeyOf key_of) : key_of_(std::move(key_of)) {
    size_t slots = 16;
    while (slots < capacity * 2) slots <<= 1;
    slots_.assign(slots, Slot{});
    mask_ = slots - 1;
  }

  // Adds `position`; false when a position with an equal key is present already.
  bool insert(uint32_t position) {
    const Uuid& key = key_of_(position);
    const uint64_t h = mix(key);
    const auto tag = static_cast<uint32_t>(h >> 32);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.position == kEmpty) {
        slot = Slot{position, tag};
        return true;
      }
      if (slot.tag == tag && key_of_(slot.position) == key) return false;
    }
  }

  // Starts loading the first slot `key` probes; inserting or finding keys a few calls after
  // their prefetch overlaps the cache misses of a large table.
  void prefetch(const Uuid& key) const { __builtin_prefetch(&slots_[mix(key) & mask_]); }

  std::optional<uint32_t> find(const Uuid& key) const {
    const uint64_t h = mix(key);
    const auto tag = static_cast<uint32_t>(h >> 32);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.position == kEmpty) return std::nullopt;
      if (slot.tag == tag && key_of_(slot.position) == key) return slot.position;
    }
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint32_t position = kEmpty;
    uint32_t tag = 0;
  };

  // UUIDv7 keys share their leading time bits, so the bits are spread before masking.
  static uint64_t mix(const Uuid& key) {
    uint64_t h = uuid_hash(key);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    return h;
  }

  KeyOf key_of_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

}  // namespace kw::knowledge
