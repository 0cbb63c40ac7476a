// Whole Arrow columns handed to the topology writer at once: the road of bulk loads, where every
// row is a new entity and no row needs a property map of its own. Cypher writes keep the
// builder's per-entity calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "contract/error.h"
#include "storage/properties/property_value.h"

namespace kw::storage {

// One property column, as chunks aligned with the identity chunks of its group. Integer columns
// are stored as Int64, floating ones as Float64 and text as Utf8 (one cast at most); a column
// that holds no value at all is stored as Utf8, as the per-entity road stores it.
struct ColumnarProperty {
  std::string name;
  std::vector<std::shared_ptr<arrow::Array>> chunks;
  // When given, the chunks are already this column type's stored form, built from the values
  // the per-entity road would store, and are written as they are.
  std::optional<PropertyColumnType> stored_type = std::nullopt;
};

// New nodes of one label. `uuids` are FixedSizeBinary(16) chunks without nulls.
struct ColumnarNodeGroup {
  std::string label;
  uint32_t type_id = 0;
  std::vector<std::shared_ptr<arrow::Array>> uuids;
  std::vector<ColumnarProperty> properties;
  uint64_t first_node_id = 0;  // given by the builder
  // The properties go to the untyped table in either table mode, as a write of a label known
  // only by its id stores them.
  bool untyped_properties = false;
  // Stored tables grow as the per-entity road grows them by the same nodes (see
  // `storage/topology/table_growth.h`), so the files are the ones that road writes; otherwise a
  // stored table is written whole again with the new rows.
  bool grown_as_rows = false;
  // The properties come in the column order of the per-entity road's table (by each name's
  // first row), not by name.
  bool properties_in_order = false;
};

// New edges of one relation type; every endpoint is a node the builder can resolve.
struct ColumnarEdgeGroup {
  std::string rel_type;
  std::vector<std::shared_ptr<arrow::Array>> edge_uuids;
  std::vector<std::shared_ptr<arrow::Array>> src_uuids;
  std::vector<std::shared_ptr<arrow::Array>> dst_uuids;
  std::vector<ColumnarProperty> properties;
  // One UInt64 chunk per identity chunk: resolved by the builder, unless the caller gives them.
  std::vector<std::shared_ptr<arrow::Array>> src_ids;
  std::vector<std::shared_ptr<arrow::Array>> dst_ids;
  uint64_t first_edge_id = 0;
  // As for nodes: stored tables grow as the per-entity road grows them by the same edges, and
  // the properties come in that road's column order.
  bool grown_as_rows = false;
  bool properties_in_order = false;
};

// Node ids by UUID in one flat open-addressing table: edge loads look up two endpoints per row,
// and a node-based map of a million entries costs more than the lookups themselves.
class NodeIdIndex final {
 public:
  NodeIdIndex() = default;
  // Room for `count` entries without growing.
  explicit NodeIdIndex(size_t count);

  // The rows of aligned FixedSizeBinary(16) identity chunks and UInt64 id chunks, as inserting
  // them in order would give (rows with a null identity or id are left out); without id chunks
  // every identity maps to 1, for a test of membership. Identities that already lie in strictly
  // ascending order without nulls, as a load of time-ordered UUIDs leaves them, are searched
  // where they lie through a small guide of their leading bits; any others are hashed.
  static NodeIdIndex of_columns(std::span<const std::shared_ptr<arrow::Array>> uuids,
                                std::span<const std::shared_ptr<arrow::Array>> ids = {});

  // A later insertion of the same UUID replaces the id.
  void insert(const EntityUuid& uuid, uint64_t id);
  // 0 when absent (node ids start at 1).
  uint64_t find(const uint8_t* uuid) const;
  // `find` of `count` UUIDs laid out `stride` bytes apart; slots are fetched ahead, since
  // a large table answers at memory speed otherwise.
  void find_many(const uint8_t* uuids, size_t count, size_t stride, uint64_t* out) const;
  size_t size() const { return size_; }
  // Fetches the home slot of `uuid` ahead of its `insert` or `find`, so a loop over many rows
  // waits on memory less; it changes nothing.
  void prefetch(const uint8_t* uuid) const;
  // Whether lookups search ordered identities rather than the hash table.
  bool ordered() const { return ordered_ != nullptr; }

 private:
  struct Slot {
    EntityUuid uuid{};
    uint64_t id = 0;  // 0 marks an empty slot
  };
  class Ordered;
  void grow();
  void unorder();
  size_t slot_of(const uint8_t* uuid) const;
  size_t probe_from(size_t start, const uint8_t* uuid) const;
  bool within_range(const uint8_t* uuid) const;

  std::vector<Slot> slots_;
  size_t size_ = 0;
  // The smallest and largest identity inserted, as their bytes compare: a lookup of one outside
  // them, as a new load's time-ordered identities usually are, answers without touching a slot.
  unsigned __int128 lowest_ = ~static_cast<unsigned __int128>(0);
  unsigned __int128 highest_ = 0;
  std::shared_ptr<const Ordered> ordered_;
};

// Every stored node of a workspace (nodes table only; missing table: empty index).
Result<NodeIdIndex> read_node_id_index(const std::filesystem::path& root);

}  // namespace kw::storage
