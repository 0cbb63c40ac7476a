#include "storage/topology/columnar_input.h"

#include <bit>
#include <cstring>

#include <arrow/api.h>

#include "storage/catalog/topology_reads.h"

namespace kw::storage {

namespace {

uint64_t mix(const uint8_t* uuid) {
  uint64_t a = 0;
  uint64_t b = 0;
  std::memcpy(&a, uuid, 8);
  std::memcpy(&b, uuid + 8, 8);
  // Version-7 UUIDs share their leading bytes, so both halves go through a full mix.
  uint64_t h = a * 0x9E3779B97F4A7C15ull ^ std::rotl(b * 0xC2B2AE3D27D4EB4Full, 31);
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return h;
}

}  // namespace

NodeIdIndex::NodeIdIndex(size_t count) {
  slots_.resize(std::bit_ceil(std::max<size_t>(16, count * 2)));
}

size_t NodeIdIndex::slot_of(const uint8_t* uuid) const {
  const size_t mask = slots_.size() - 1;
  size_t i = mix(uuid) & mask;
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

uint64_t NodeIdIndex::find(const uint8_t* uuid) const {
  if (slots_.empty()) return 0;
  return slots_[slot_of(uuid)].id;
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
    for (int64_t i = 0; i < u.length(); ++i) {
      if (u.IsNull(i) || d.IsNull(i)) continue;
      EntityUuid key;
      std::memcpy(key.data(), u.GetValue(i), 16);
      index.insert(key, d.Value(i));
    }
  }
  return index;
}

}  // namespace kw::storage
