// A hash table keyed by entity UUID, open addressed: a write of many entities probes one array
// instead of chasing one allocated node per entity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "storage/properties/property_value.h"

namespace kw::storage {

template <typename V>
class UuidTable final {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  V* find(const EntityUuid& uuid) {
    const size_t at = locate(uuid);
    return at == kAbsent ? nullptr : &slots_[at].value;
  }
  const V* find(const EntityUuid& uuid) const {
    const size_t at = locate(uuid);
    return at == kAbsent ? nullptr : &slots_[at].value;
  }

  // The value of `uuid`, inserted as `value` when absent; the flag tells whether it was.
  std::pair<V*, bool> try_emplace(const EntityUuid& uuid, V value = V()) {
    if (2 * (size_ + tombstones_ + 1) > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    size_t reuse = kAbsent;
    for (size_t at = UuidHasher()(uuid) & mask;; at = (at + 1) & mask) {
      Slot& slot = slots_[at];
      if (slot.state == kEmpty) {
        Slot& target = reuse == kAbsent ? slot : slots_[reuse];
        if (reuse != kAbsent) --tombstones_;
        target.state = kFull;
        target.uuid = uuid;
        target.value = std::move(value);
        ++size_;
        return {&target.value, true};
      }
      if (slot.state == kDeleted) {
        if (reuse == kAbsent) reuse = at;
      } else if (slot.uuid == uuid) {
        return {&slot.value, false};
      }
    }
  }

  V& operator[](const EntityUuid& uuid) { return *try_emplace(uuid).first; }

  void insert_or_assign(const EntityUuid& uuid, V value) {
    auto [slot, added] = try_emplace(uuid, value);
    if (!added) *slot = std::move(value);
  }

  size_t erase(const EntityUuid& uuid) {
    const size_t at = locate(uuid);
    if (at == kAbsent) return 0;
    slots_[at].state = kDeleted;
    slots_[at].value = V();
    --size_;
    ++tombstones_;
    return 1;
  }

  void clear() { *this = UuidTable(); }

  // Room for `expected` entries without growing, so a table filled once and then only read,
  // from several threads at once, is never resized under its readers.
  void reserve(size_t expected) {
    size_t capacity = slots_.empty() ? 16 : slots_.size();
    while (2 * (expected + 1) > capacity) capacity *= 2;
    if (capacity != slots_.size()) rehash(capacity);
  }

 private:
  enum State : uint8_t { kEmpty, kFull, kDeleted };
  struct Slot {
    EntityUuid uuid{};
    State state = kEmpty;
    V value{};
  };
  static constexpr size_t kAbsent = ~size_t{0};

  size_t locate(const EntityUuid& uuid) const {
    if (slots_.empty()) return kAbsent;
    const size_t mask = slots_.size() - 1;
    for (size_t at = UuidHasher()(uuid) & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.state == kEmpty) return kAbsent;
      if (slot.state == kFull && slot.uuid == uuid) return at;
    }
  }

  // Doubles while more than a quarter is live, so the table stays at most half full and a run
  // of erasures is swept out rather than doubling the table again.
  void grow() {
    size_t capacity = slots_.empty() ? 16 : slots_.size();
    while (4 * (size_ + 1) > capacity) capacity *= 2;
    rehash(capacity);
  }

  void rehash(size_t capacity) {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
    size_ = 0;
    tombstones_ = 0;
    const size_t mask = capacity - 1;
    for (Slot& slot : old) {
      if (slot.state != kFull) continue;
      size_t at = UuidHasher()(slot.uuid) & mask;
      while (slots_[at].state != kEmpty) at = (at + 1) & mask;
      slots_[at] = std::move(slot);
      ++size_;
    }
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
  size_t tombstones_ = 0;
};

}  // namespace kw::storage
