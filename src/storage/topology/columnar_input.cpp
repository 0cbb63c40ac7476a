#include "storage/topology/columnar_input.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <arrow/api.h>

#include "storage/catalog/topology_reads.h"

namespace kw::storage {

namespace {

uint64_t fmix(uint64_t k) {
  k ^= k >> 33;
  k *= 0xFF51AFD7ED558CCDull;
  k ^= k >> 33;
  k *= 0xC4CEB9FE1A85EC53ull;
  k ^= k >> 33;
  return k;
}

// Version-7 UUIDs share their leading bytes and count in their last ones, so every byte must
// reach the low bits that pick the slot.
uint64_t mix(const uint8_t* uuid) {
  uint64_t a = 0;
  uint64_t b = 0;
  std::memcpy(&a, uuid, 8);
  std::memcpy(&b, uuid + 8, 8);
  return fmix(a ^ fmix(b));
}

using Key = unsigned __int128;

// The 16 bytes as one number, ordered as their bytes compare.
Key load_key(const uint8_t* uuid) {
  uint64_t hi = 0;
  uint64_t lo = 0;
  std::memcpy(&hi, uuid, 8);
  std::memcpy(&lo, uuid + 8, 8);
  return (static_cast<Key>(__builtin_bswap64(hi)) << 64) | __builtin_bswap64(lo);
}

int64_t total_length(std::span<const std::shared_ptr<arrow::Array>> chunks) {
  int64_t n = 0;
  for (const auto& c : chunks) n += c->length();
  return n;
}

}  // namespace

// Strictly ascending identities and their ids, side by side. Every identity shares the leading
// bits of the first and the last; the next `bits_` bits pick a guide entry, which bounds the
// identities to search, so a lookup touches a few cache lines instead of bisecting the table.
class NodeIdIndex::Ordered final {
 public:
  // None when the identities are not strictly ascending, or so unevenly spread that the guide
  // would leave long runs to search.
  static std::shared_ptr<const Ordered> build(std::span<const std::shared_ptr<arrow::Array>> uuids,
                                              std::span<const std::shared_ptr<arrow::Array>> ids,
                                              size_t* present) {
    const int64_t total = total_length(uuids);
    if (total == 0 || static_cast<uint64_t>(total) >= (uint64_t{1} << 32)) return nullptr;
    for (size_t k = 0; k < uuids.size(); ++k) {
      if (uuids[k]->null_count() != 0) return nullptr;
      if (!ids.empty() && ids[k]->null_count() != 0) return nullptr;
    }
    auto out = std::make_shared<Ordered>();
    out->count_ = static_cast<size_t>(total);
    if (uuids.size() == 1) {
      out->held_.push_back(uuids[0]);
      out->keys_ = static_cast<const arrow::FixedSizeBinaryArray&>(*uuids[0]).GetValue(0);
    } else {
      out->own_keys_.resize(out->count_ * 16);
      size_t at = 0;
      for (const auto& c : uuids) {
        const auto n = static_cast<size_t>(c->length());
        if (n > 0) {
          std::memcpy(out->own_keys_.data() + at * 16,
                      static_cast<const arrow::FixedSizeBinaryArray&>(*c).GetValue(0), n * 16);
        }
        at += n;
      }
      out->keys_ = out->own_keys_.data();
    }
    for (size_t i = 1; i < out->count_; ++i) {
      if (!(out->key(i - 1) < out->key(i))) return nullptr;
    }
    size_t absent = 0;
    if (ids.size() == 1) {
      out->held_.push_back(ids[0]);
      out->ids_ = static_cast<const arrow::UInt64Array&>(*ids[0]).raw_values();
    } else if (!ids.empty()) {
      out->own_ids_.reserve(out->count_);
      for (const auto& c : ids) {
        const uint64_t* v = static_cast<const arrow::UInt64Array&>(*c).raw_values();
        out->own_ids_.insert(out->own_ids_.end(), v, v + c->length());
      }
      out->ids_ = out->own_ids_.data();
    }
    if (out->ids_ != nullptr) {
      absent = static_cast<size_t>(std::count(out->ids_, out->ids_ + out->count_, uint64_t{0}));
      out->take_consecutive_ids();
    }
    if (!out->build_guide()) return nullptr;
    *present = out->count_ - absent;
    return out;
  }

  uint64_t find(const uint8_t* uuid) const {
    const Key x = load_key(uuid);
    if (!shares_prefix(x)) return 0;
    const size_t b = bucket(x);
    return search(guide_[b], guide_[b + 1], x);
  }

  void find_many(const uint8_t* uuids, size_t count, size_t stride, uint64_t* out) const {
    // Three steps a row, each a distance apart: the guide entry is fetched, then the first
    // identity and id it names, then the row is searched.
    constexpr size_t kAhead = 16;
    constexpr size_t kNone = SIZE_MAX;
    size_t bucket_ring[kAhead];
    std::pair<uint32_t, uint32_t> range_ring[kAhead];
    for (size_t i = 0; i < count + 2 * kAhead; ++i) {
      if (i >= 2 * kAhead) {
        const size_t j = i - 2 * kAhead;
        const auto [lo, hi] = range_ring[j % kAhead];
        out[j] = lo == hi ? 0 : search(lo, hi, load_key(uuids + j * stride));
      }
      if (i >= kAhead && i - kAhead < count) {
        const size_t j = i - kAhead;
        const size_t b = bucket_ring[j % kAhead];
        std::pair<uint32_t, uint32_t> range{0, 0};
        if (b != kNone) {
          range = {guide_[b], guide_[b + 1]};
          __builtin_prefetch(keys_ + static_cast<size_t>(range.first) * 16);
          if (ids_ != nullptr) __builtin_prefetch(ids_ + range.first);
        }
        range_ring[j % kAhead] = range;
      }
      if (i < count) {
        const Key x = load_key(uuids + i * stride);
        size_t b = kNone;
        if (shares_prefix(x)) {
          b = bucket(x);
          __builtin_prefetch(&guide_[b]);
        }
        bucket_ring[i % kAhead] = b;
      }
    }
  }

  size_t count() const { return count_; }
  const uint8_t* key_bytes(size_t i) const { return keys_ + i * 16; }
  uint64_t id(size_t i) const {
    if (consecutive_) return first_id_ + i;
    return ids_ != nullptr ? ids_[i] : 1;
  }

 private:
  // Average run a lookup of a stored identity searches, beyond which hashing is cheaper.
  static constexpr size_t kLongestMeanRun = 32;
  static constexpr int kMostGuideBits = 24;
  // About four identities (one cache line) per guide entry: a guide a quarter of the
  // identities' count stays in the cache, where one entry per identity would not.
  static constexpr int kKeysPerEntryBits = 2;

  Key key(size_t i) const { return load_key(keys_ + i * 16); }

  // Ids that count up by one from the first, as one load of ordered identities leaves them, are
  // worked out from the position instead of read: a lookup then waits on one fewer cache line.
  void take_consecutive_ids() {
    const uint64_t first = ids_[0];
    if (first == 0 || first > UINT64_MAX - (count_ - 1)) return;
    for (size_t i = 1; i < count_; ++i) {
      if (ids_[i] != first + i) return;
    }
    consecutive_ = true;
    first_id_ = first;
    ids_ = nullptr;
    std::vector<uint64_t>().swap(own_ids_);
  }

  bool shares_prefix(Key x) const {
    return prefix_ == 0 || ((x ^ first_) >> (128 - prefix_)) == 0;
  }
  size_t bucket(Key x) const {
    if (bits_ == 0) return 0;
    return static_cast<size_t>((x << prefix_) >> (128 - bits_));
  }

  uint64_t search(size_t lo, size_t hi, Key x) const {
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      const Key k = key(mid);
      if (k == x) return id(mid);
      if (k < x) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return 0;
  }

  bool build_guide() {
    first_ = key(0);
    const Key diff = first_ ^ key(count_ - 1);
    const uint64_t high = static_cast<uint64_t>(diff >> 64);
    const uint64_t low = static_cast<uint64_t>(diff);
    prefix_ = high != 0 ? std::countl_zero(high) : 64 + std::countl_zero(low);  // 128 when equal
    const int entries_bits = static_cast<int>(std::bit_width(count_)) - kKeysPerEntryBits;
    bits_ = std::min({std::max(0, entries_bits), 128 - prefix_, kMostGuideBits});
    const size_t buckets = size_t{1} << bits_;
    guide_.assign(buckets + 1, static_cast<uint32_t>(count_));
    size_t next = 0;
    for (size_t i = 0; i < count_; ++i) {
      const size_t b = bucket(key(i));
      while (next <= b) guide_[next++] = static_cast<uint32_t>(i);
    }
    // The mean run a stored identity's lookup searches: sum of squared run lengths over count.
    uint64_t squares = 0;
    for (size_t b = 0; b < buckets; ++b) {
      const uint64_t run = guide_[b + 1] - guide_[b];
      squares += run * run;
    }
    return squares <= kLongestMeanRun * count_;
  }

  std::vector<std::shared_ptr<arrow::Array>> held_;
  std::vector<uint8_t> own_keys_;
  std::vector<uint64_t> own_ids_;
  const uint8_t* keys_ = nullptr;
  const uint64_t* ids_ = nullptr;  // none: every identity maps to 1, unless `consecutive_`
  bool consecutive_ = false;       // identity i maps to `first_id_` + i
  uint64_t first_id_ = 0;
  size_t count_ = 0;
  Key first_ = 0;
  int prefix_ = 0;
  int bits_ = 0;
  std::vector<uint32_t> guide_;
};

NodeIdIndex NodeIdIndex::of_columns(std::span<const std::shared_ptr<arrow::Array>> uuids,
                                    std::span<const std::shared_ptr<arrow::Array>> ids) {
  NodeIdIndex index;
  size_t present = 0;
  if ((index.ordered_ = Ordered::build(uuids, ids, &present))) {
    index.size_ = present;
    return index;
  }
  index = NodeIdIndex(static_cast<size_t>(total_length(uuids)));
  for (size_t k = 0; k < uuids.size(); ++k) {
    const auto& u = static_cast<const arrow::FixedSizeBinaryArray&>(*uuids[k]);
    const auto* d = ids.empty() ? nullptr : static_cast<const arrow::UInt64Array*>(ids[k].get());
    constexpr int64_t kAhead = 16;
    for (int64_t i = 0; i < u.length(); ++i) {
      if (i + kAhead < u.length()) index.prefetch(u.GetValue(i + kAhead));
      if (u.IsNull(i) || (d != nullptr && d->IsNull(i))) continue;
      EntityUuid key;
      std::memcpy(key.data(), u.GetValue(i), 16);
      index.insert(key, d != nullptr ? d->Value(i) : 1);
    }
  }
  return index;
}

void NodeIdIndex::unorder() {
  const std::shared_ptr<const Ordered> ordered = std::move(ordered_);
  ordered_.reset();
  slots_.clear();
  size_ = 0;
  lowest_ = ~Key{0};
  highest_ = 0;
  slots_.resize(std::bit_ceil(std::max<size_t>(16, ordered->count() * 2)));
  for (size_t i = 0; i < ordered->count(); ++i) {
    EntityUuid key;
    std::memcpy(key.data(), ordered->key_bytes(i), 16);
    insert(key, ordered->id(i));
  }
}

NodeIdIndex::NodeIdIndex(size_t count) {
  slots_.resize(std::bit_ceil(std::max<size_t>(16, count * 2)));
}

size_t NodeIdIndex::slot_of(const uint8_t* uuid) const {
  return probe_from(mix(uuid) & (slots_.size() - 1), uuid);
}

size_t NodeIdIndex::probe_from(size_t i, const uint8_t* uuid) const {
  const size_t mask = slots_.size() - 1;
  while (slots_[i].id != 0 && std::memcmp(slots_[i].uuid.data(), uuid, 16) != 0) {
    i = (i + 1) & mask;
  }
  return i;
}

void NodeIdIndex::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(std::max<size_t>(16, old.size() * 2), Slot{});
  for (const Slot& s : old) {
    if (s.id != 0) slots_[slot_of(s.uuid.data())] = s;
  }
}

bool NodeIdIndex::within_range(const uint8_t* uuid) const {
  const Key x = load_key(uuid);
  return x >= lowest_ && x <= highest_;
}

void NodeIdIndex::insert(const EntityUuid& uuid, uint64_t id) {
  if (ordered_) unorder();
  if (id == 0) return;
  if (slots_.empty() || (size_ + 1) * 2 > slots_.size()) grow();
  const Key x = load_key(uuid.data());
  lowest_ = std::min(lowest_, x);
  highest_ = std::max(highest_, x);
  Slot& slot = slots_[slot_of(uuid.data())];
  if (slot.id == 0) ++size_;
  slot = Slot{uuid, id};
}

void NodeIdIndex::prefetch(const uint8_t* uuid) const {
  if (ordered_) return;
  if (!slots_.empty()) __builtin_prefetch(&slots_[mix(uuid) & (slots_.size() - 1)]);
}

uint64_t NodeIdIndex::find(const uint8_t* uuid) const {
  if (ordered_) return ordered_->find(uuid);
  if (slots_.empty() || !within_range(uuid)) return 0;
  return slots_[slot_of(uuid)].id;
}

void NodeIdIndex::find_many(const uint8_t* uuids, size_t count, size_t stride,
                            uint64_t* out) const {
  if (ordered_) {
    ordered_->find_many(uuids, count, stride, out);
    return;
  }
  if (slots_.empty()) {
    std::fill(out, out + count, uint64_t{0});
    return;
  }
  constexpr size_t kAhead = 16;
  constexpr size_t kOutside = SIZE_MAX;
  const size_t mask = slots_.size() - 1;
  size_t home[kAhead];
  for (size_t i = 0; i < count + kAhead; ++i) {
    // Row i - kAhead leaves the ring before row i takes its place.
    if (i >= kAhead) {
      const size_t j = i - kAhead;
      const size_t h = home[j % kAhead];
      out[j] = h == kOutside ? 0 : slots_[probe_from(h, uuids + j * stride)].id;
    }
    if (i < count) {
      const uint8_t* uuid = uuids + i * stride;
      size_t h = kOutside;
      if (within_range(uuid)) {
        h = mix(uuid) & mask;
        __builtin_prefetch(&slots_[h]);
      }
      home[i % kAhead] = h;
    }
  }
}

Result<NodeIdIndex> read_node_id_index(const std::filesystem::path& root) {
  KW_ASSIGN_OR_RETURN(auto batches, read_topology_nodes(root));
  std::vector<std::shared_ptr<arrow::Array>> uuid_chunks;
  std::vector<std::shared_ptr<arrow::Array>> id_chunks;
  for (const auto& batch : batches) {
    const auto uuids = batch->GetColumnByName("node_uuid");
    const auto ids = batch->GetColumnByName("node_id");
    if (!uuids || uuids->type_id() != arrow::Type::FIXED_SIZE_BINARY ||
        static_cast<const arrow::FixedSizeBinaryType&>(*uuids->type()).byte_width() != 16) {
      return fail(KwError::storage("node topology has malformed UUID column"));
    }
    if (!ids || ids->type_id() != arrow::Type::UINT64) {
      return fail(KwError::storage("node topology has malformed ID column"));
    }
    uuid_chunks.push_back(uuids);
    id_chunks.push_back(ids);
  }
  return NodeIdIndex::of_columns(uuid_chunks, id_chunks);
}

}  // namespace kw::storage
