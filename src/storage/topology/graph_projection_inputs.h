#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <arrow/type_fwd.h>

#include "contract/error.h"
#include "storage/properties/property_value.h"

namespace kw::storage {

// Ordered by the 16 bytes compared as unsigned bytes.
using UuidSelection = std::set<EntityUuid>;
// The order of `UuidSelection` (bytes as unsigned, first to last), as two big-endian words.
inline bool uuid_less(const EntityUuid& a, const EntityUuid& b) {
  uint64_t x[2];
  uint64_t y[2];
  std::memcpy(x, a.data(), 16);
  std::memcpy(y, b.data(), 16);
  const uint64_t a0 = __builtin_bswap64(x[0]);
  const uint64_t b0 = __builtin_bswap64(y[0]);
  if (a0 != b0) return a0 < b0;
  return __builtin_bswap64(x[1]) < __builtin_bswap64(y[1]);
}

// Equality as two words: std::array's own calls memcmp for each probe.
inline bool uuid_equal(const EntityUuid& a, const EntityUuid& b) {
  uint64_t x[2];
  uint64_t y[2];
  std::memcpy(x, a.data(), 16);
  std::memcpy(y, b.data(), 16);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

// A hash of the 16 bytes, for lookups of a few identities among millions of rows.
struct EntityUuidHash {
  size_t operator()(const EntityUuid& uuid) const {
    uint64_t w[2];
    std::memcpy(w, uuid.data(), 16);
    uint64_t h = (w[0] * 0x9E3779B97F4A7C15ull) ^ w[1];
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return static_cast<size_t>(h ^ (h >> 32));
  }
};

// A set of identities probed by millions of rows, each entry with a count: open addressing
// in one flat array, so a probe is a cache line or two rather than a chain of nodes.
class UuidCountTable {
 public:
  static constexpr size_t kAbsent = SIZE_MAX;

  explicit UuidCountTable(size_t expected) {
    size_t capacity = 16;
    while (capacity < 2 * expected) capacity *= 2;
    mask_ = capacity - 1;
    slots_.resize(capacity);
    used_.assign(capacity, 0);
    counts_.assign(capacity, 0);
  }
  void insert(const EntityUuid& uuid) {
    size_t slot = EntityUuidHash{}(uuid) & mask_;
    while (used_[slot] != 0) {
      if (uuid_equal(slots_[slot], uuid)) return;
      slot = (slot + 1) & mask_;
    }
    used_[slot] = 1;
    slots_[slot] = uuid;
    ++size_;
  }
  size_t find(const EntityUuid& uuid) const {
    size_t slot = EntityUuidHash{}(uuid) & mask_;
    while (used_[slot] != 0) {
      if (uuid_equal(slots_[slot], uuid)) return slot;
      slot = (slot + 1) & mask_;
    }
    return kAbsent;
  }
  bool contains(const EntityUuid& uuid) const { return find(uuid) != kAbsent; }
  uint32_t& count(size_t slot) { return counts_[slot]; }
  uint32_t count_of(const EntityUuid& uuid) const {
    const size_t slot = find(uuid);
    return slot == kAbsent ? 0 : counts_[slot];
  }
  bool empty() const { return size_ == 0; }
  uint32_t max_count() const {
    uint32_t most = 0;
    for (size_t i = 0; i < counts_.size(); ++i) most = std::max(most, counts_[i]);
    return most;
  }

 private:
  std::vector<EntityUuid> slots_;
  std::vector<uint8_t> used_;
  std::vector<uint32_t> counts_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

// Appends the identities of a FixedSizeBinary(16) column in row order; a null fails.
Status append_graph_uuids(const arrow::Array& column, std::vector<EntityUuid>& out);

// A graph table file read whole, under its stored schema.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_graph_parquet(
    const std::filesystem::path& path);

// Only the named columns of a graph table file, each of which it must have.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_graph_columns(
    const std::filesystem::path& path, const std::vector<std::string>& names);

// The "*.parquet" files directly inside `dir`, sorted by name bytes; a missing directory gives
// none; a symbolic link anywhere in it fails.
Result<std::vector<std::filesystem::path>> list_graph_parquet_files(
    const std::filesystem::path& dir);

// Writes the batch in place with the Parquet writer's defaults and the Arrow schema stored.
Status write_graph_parquet(const std::filesystem::path& path,
                           const std::shared_ptr<arrow::RecordBatch>& batch);

// Copies the rows whose key UUID is selected, ordered by UUID then source position.
Status project_graph_table(const std::filesystem::path& source,
                           const std::filesystem::path& target, std::string_view key_column,
                           const UuidSelection& selection);
Status project_graph_table_dir(const std::filesystem::path& source_dir,
                               const std::filesystem::path& target_dir,
                               std::string_view key_column, const UuidSelection& selection);

Status require_empty_graph_table(const std::filesystem::path& path);
// Removes "topology", "properties", "edge_properties", "knotwright.yaml" and "ontology.yaml".
Status clear_projection_target(const std::filesystem::path& target);
KwError missing_endpoint_error();

// Registers Arrow's compute kernels (take) once per process.
Status ensure_compute();

}  // namespace kw::storage
