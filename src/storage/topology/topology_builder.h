#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <arrow/type_fwd.h>

#include "contract/error.h"
#include "storage/topology/columnar_input.h"
#include "storage/properties/property_value.h"
#include "storage/topology/uuid_table.h"

namespace kw::storage {

inline constexpr uint32_t kNoTypeId = 0xFFFFFFFFu;
inline constexpr std::string_view kExploratoryTableKey = "_exploratory";

struct PendingNode {
  std::vector<uint32_t> type_ids;
  EntityUuid node_uuid{};
  uint64_t node_id = 0;
  // The first label id given when the node was added; later label changes leave it.
  uint32_t type_id = kNoTypeId;
};

struct PendingEdge {
  // Present only under "_exploratory", where the table key does not name the relation type.
  std::optional<std::string> rel_type;
  EntityUuid edge_uuid{};
  EntityUuid src_uuid{};
  EntityUuid dst_uuid{};
  uint64_t edge_id = 0;
  uint64_t src_id = 0;
  uint64_t dst_id = 0;
};

struct PendingProperties {
  EntityUuid uuid{};
  PropertyMap properties;
};

// Pending property records by table key.
using PendingPropertyTables = std::map<std::string, std::vector<PendingProperties>>;
// The positions (ascending) of one entity's records in one table. Nearly every entity has one
// record there, kept inline so that a write of many new entities allocates no list per entity.
class RecordSlots final {
 public:
  bool empty() const { return count_ == 0; }
  size_t front() const { return first_; }
  void push_back(size_t position) {
    if (count_++ == 0) {
      first_ = position;
    } else {
      more_.push_back(position);
    }
  }
  template <typename F>
  void for_each(F&& f) const {
    if (count_ == 0) return;
    f(first_);
    for (const size_t position : more_) f(position);
  }

 private:
  size_t first_ = 0;
  size_t count_ = 0;
  std::vector<size_t> more_;
};

// Per table key, the positions of each entity's records in that table, so a property write finds
// its record without scanning the table.
using PendingPropertySlots =
    std::map<std::string, UuidTable<RecordSlots>, std::less<>>;

// One written edge, handed to the adjacency index.
struct EdgeDelta {
  std::string rel_type;
  uint64_t edge_id = 0;
  uint64_t src_id = 0;
  uint64_t dst_id = 0;
  bool operator==(const EdgeDelta&) const = default;
};

struct MergeNodeMatch {
  std::vector<uint32_t> type_ids;
  EntityUuid node_uuid{};
  uint64_t node_id = 0;
  uint32_t type_id = kNoTypeId;
  PropertyMap properties;
};

struct MergeEdgeMatch {
  EntityUuid edge_uuid{};
  EntityUuid src_uuid{};
  EntityUuid dst_uuid{};
  PropertyMap properties;
};

using RequiredProperties = std::vector<std::pair<std::string, PropertyValue>>;

// Collects the nodes, edges and property values of one write, gives new nodes and edges dense
// ids that continue the stored ones, and answers MERGE lookups over what it holds. Only the
// topology writer turns its contents into files.
class TopologyBuilder final {
 public:
  // Creates the root and scans the stored node and edge tables for the largest ids; a table
  // that exists but cannot be read fails the opening, so no id is ever handed out twice.
  static Result<TopologyBuilder> open(const std::filesystem::path& root, bool typed_tables,
                                      int64_t timestamp_micros);
  static Result<TopologyBuilder> open_now(const std::filesystem::path& root, bool typed_tables);
  // The same for a caller that has just read every stored node id itself (an edge load reads
  // them with the node identities): only the edge tables are scanned.
  static Result<TopologyBuilder> open_with_max_node_id(const std::filesystem::path& root,
                                                       bool typed_tables, int64_t timestamp_micros,
                                                       uint64_t max_node_id);

  const std::filesystem::path& root() const { return root_; }
  int64_t timestamp() const { return timestamp_; }
  bool typed_tables() const { return typed_tables_; }
  uint64_t next_node_id() const { return next_node_id_; }
  uint64_t next_edge_id() const { return next_edge_id_; }

  uint64_t add_topology_node(const EntityUuid& uuid, uint32_t type_id);
  uint64_t add_topology_node_with_types(const EntityUuid& uuid, std::vector<uint32_t> type_ids);
  std::optional<uint64_t> register_topology_node_id(const EntityUuid& uuid, uint64_t node_id);
  std::optional<uint64_t> topology_node_id(const EntityUuid& uuid) const;
  bool contains_topology_node(const EntityUuid& uuid) const;
  size_t add_node_labels(const EntityUuid& uuid, const std::vector<uint32_t>& type_ids);
  size_t remove_node_labels(const EntityUuid& uuid, const std::vector<uint32_t>& type_ids);
  std::set<uint32_t> type_ids_of_nodes(const std::set<EntityUuid>& uuids) const;

  // Fails when an endpoint has no node id, or when the relation type would name an edge table
  // file but is not a plain file stem; a failed call uses no id.
  Result<uint64_t> add_topology_edge(const EntityUuid& edge_uuid, std::string_view rel_type,
                                     const EntityUuid& src_uuid, const EntityUuid& dst_uuid);
  // The same for endpoints whose ids the caller registered itself (`register_topology_node_id`
  // or `add_topology_node*`), so they are not looked up again.
  Result<uint64_t> add_topology_edge_between(const EntityUuid& edge_uuid, std::string_view rel_type,
                                             const EntityUuid& src_uuid, uint64_t src_id,
                                             const EntityUuid& dst_uuid, uint64_t dst_id);
  bool contains_topology_edge(const EntityUuid& uuid) const;

  // The table key is the label in typed table mode, else "_untyped"; for edges the relation
  // type whenever one is given. A key that is not a plain file stem is refused.
  Status add_node_properties(const EntityUuid& uuid, std::optional<std::string_view> label,
                             PropertyMap properties);
  Status set_node_properties(const EntityUuid& uuid, std::optional<std::string_view> label,
                             PropertyMap properties);
  Status add_edge_properties(const EntityUuid& uuid, std::optional<std::string_view> rel_type,
                             PropertyMap properties);
  Status set_edge_properties(const EntityUuid& uuid, std::optional<std::string_view> rel_type,
                             PropertyMap properties);
  // The records of entities this builder made and gave no property yet, in their order: what
  // `add_*_properties` would do record by record, with the table found once.
  Status add_properties_of_new_nodes(std::optional<std::string_view> label,
                                     std::vector<PendingProperties> records);
  Status add_properties_of_new_edges(std::optional<std::string_view> rel_type,
                                     std::vector<PendingProperties> records);
  void remove_node_property(const EntityUuid& uuid, std::string_view name);
  void remove_edge_property(const EntityUuid& uuid, std::string_view name);

  std::vector<MergeNodeMatch> find_merge_nodes(const std::vector<uint32_t>& required_type_ids,
                                               const RequiredProperties& required) const;
  std::optional<MergeEdgeMatch> find_merge_edge(std::string_view rel_type,
                                                const EntityUuid& src_uuid,
                                                const EntityUuid& dst_uuid, bool either_direction,
                                                const RequiredProperties& required) const;

  // Whole columns of new nodes of one label: ids continue the builder's count in chunk order.
  // A label that is not a user table name is refused before any id is used.
  Status add_columnar_nodes(ColumnarNodeGroup group);
  // Whole columns of new edges of one relation type. Endpoints resolve against `stored_nodes`
  // and then the nodes this builder knows one by one; the first unresolved endpoint fails the
  // call, which then uses no id. A chunk of `src_ids` / `dst_ids` already given (UInt64, aligned
  // with its endpoint chunk, no null and no 0) is taken as the ids the caller found in
  // `stored_nodes`.
  Status add_columnar_edges(ColumnarEdgeGroup group, const NodeIdIndex& stored_nodes);
  bool has_columnar_groups() const { return !columnar_nodes_.empty() || !columnar_edges_.empty(); }
  std::vector<ColumnarNodeGroup> take_columnar_nodes() { return std::exchange(columnar_nodes_, {}); }
  std::vector<ColumnarEdgeGroup> take_columnar_edges() { return std::exchange(columnar_edges_, {}); }

  // Drops the pending relationships of `deleted` and their property records, keeping the order
  // of the rest; returns how many items went.
  size_t purge_deleted_edges(const std::unordered_set<EntityUuid, UuidHasher>& deleted);
  // Drops the pending nodes of `deleted`, their property records and their known ids.
  size_t purge_deleted_nodes(const std::unordered_set<EntityUuid, UuidHasher>& deleted);

  // The writer's side.
  const std::vector<PendingNode>& pending_nodes() const { return pending_nodes_; }
  std::vector<PendingNode> take_pending_nodes();
  std::map<std::string, std::vector<PendingEdge>> take_pending_edges();
  std::map<std::string, std::vector<PendingProperties>> take_pending_node_properties();
  std::map<std::string, std::vector<PendingProperties>> take_pending_edge_properties();
  bool has_pending_node_properties() const { return !node_properties_.empty(); }
  bool has_pending_edge_properties() const { return !edge_properties_.empty(); }
  bool has_pending_edges() const { return !edges_.empty(); }
  void record_edge_delta(EdgeDelta delta) { edge_deltas_.push_back(std::move(delta)); }
  // The deltas, sorted by edge id (stable), moved out of the builder.
  std::vector<EdgeDelta> take_edge_deltas();

 private:
  static Result<TopologyBuilder> open_with(const std::filesystem::path& root, bool typed_tables,
                                           int64_t timestamp_micros,
                                           std::optional<uint64_t> max_node_id);
  TopologyBuilder() = default;
  Result<std::string> node_table_key(std::optional<std::string_view> label) const;
  static Result<std::string> edge_table_key(std::optional<std::string_view> rel_type);
  static PropertyMap pending_properties_of(const PendingPropertyTables& tables,
                                           const PendingPropertySlots& slots,
                                           const EntityUuid& uuid);

  std::filesystem::path root_;
  std::vector<PendingNode> pending_nodes_;
  std::vector<EdgeDelta> edge_deltas_;
  UuidTable<uint64_t> node_ids_;
  std::map<std::string, std::vector<PendingEdge>> edges_;
  PendingPropertyTables node_properties_;
  PendingPropertyTables edge_properties_;
  PendingPropertySlots node_property_slots_;
  PendingPropertySlots edge_property_slots_;
  std::vector<ColumnarNodeGroup> columnar_nodes_;
  std::vector<ColumnarEdgeGroup> columnar_edges_;
  int64_t timestamp_ = 0;
  uint64_t next_node_id_ = 1;
  uint64_t next_edge_id_ = 1;
  bool typed_tables_ = false;
};

Result<TopologyBuilder> open_topology_builder(const std::filesystem::path& root, bool typed_tables,
                                              int64_t timestamp_micros);
// The timestamp is the system clock in whole microseconds since the epoch (0 before it).
Result<TopologyBuilder> open_topology_builder_now(const std::filesystem::path& root,
                                                  bool typed_tables);

// The canonical lower-case hyphenated text of a UUID.
std::string uuid_text(const EntityUuid& uuid);

// The largest stored node id and edge id of a workspace (0 when there are none). Only a missing
// table counts as empty; any other failure to read is an error.
Result<uint64_t> max_topology_node_id(const std::filesystem::path& root);
Result<uint64_t> max_topology_edge_id(const std::filesystem::path& root);

// The largest value of the UInt64 `column` of the table at `path` (0 for a missing file).
Result<uint64_t> table_column_max(const std::filesystem::path& path, const std::string& column);

// Keeps the largest value of the UInt64 `column` of `grown`, a table written as rows whose
// largest value was `stored_max` followed by `added` that a commit will rename to `target`: the
// next write that asks finds it without reading the whole column again.
Status keep_grown_column_max(uint64_t stored_max, const std::filesystem::path& grown,
                             const std::filesystem::path& target, const std::string& column,
                             const std::shared_ptr<arrow::RecordBatch>& added);

}  // namespace kw::storage
