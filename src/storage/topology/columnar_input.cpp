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

}  // namespace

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

void NodeIdIndex::insert(const EntityUuid& uuid, uint64_t id) {
  if (id == 0) return;
  if (slots_.empty() || (size_ + 1) * 2 > slots_.size()) grow();
  Slot& slot = slots_[slot_of(uuid.data())];
  if (slot.id == 0) ++size_;
  slot = Slot{uuid, id};
}

void NodeIdIndex::prefetch(const uint8_t* uuid) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[mix(uuid) & (slots_.size() - 1)]);
}

uint64_t NodeIdIndex::find(const uint8_t* uuid) const {
  if (slots_.empty()) return 0;
  return slots_[slot_of(uuid)].id;
}

void NodeIdIndex::find_many(const uint8_t* uuids, size_t count, size_t stride,
                            uint64_t* out) const {
  if (slots_.empty()) {
    std::fill(out, out + count, uint64_t{0});
    return;
  }
  constexpr size_t kAhead = 16;
  const size_t mask = slots_.size() - 1;
  size_t home[kAhead];
  for (size_t i = 0; i < count + kAhead; ++i) {
    // Row i - kAhead leaves the ring before row i takes its place.
    if (i >= kAhead) {
      const size_t j = i - kAhead;
      out[j] = slots_[probe_from(home[j % kAhead], uuids + j * stride)].id;
    }
    if (i < count) {
      const size_t h = mix(uuids + i * stride) & mask;
      home[i % kAhead] = h;
      __builtin_prefetch(&slots_[h]);
    }
  }
}

Result<NodeIdIndex> read_node_id_index(const std::filesystem::path& root) {
  KW_ASSIGN_OR_RETURN(auto batches, read_topology_nodes(root));
  int64_t rows = 0;
  for (const auto& batch : batches) rows += batch->num_rows();
  NodeIdIndex index(static_cast<size_t>(rows));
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
    const auto& u = static_cast<const arrow::FixedSizeBinaryArray&>(*uuids);
    const auto& d = static_cast<const arrow::UInt64Array&>(*ids);
    constexpr int64_t kAhead = 16;
    for (int64_t i = 0; i < u.length(); ++i) {
      if (i + kAhead < u.length()) index.prefetch(u.GetValue(i + kAhead));
      if (u.IsNull(i) || d.IsNull(i)) continue;
      EntityUuid key;
      std::memcpy(key.data(), u.GetValue(i), 16);
      index.insert(key, d.Value(i));
    }
  }
  return index;
}

}  // namespace kw::storage
