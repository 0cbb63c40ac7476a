/*
 * Collects the nodes, edges and properties of a write in memory and gives each new entity its
 * numeric id. Opening finds the largest stored node and edge ids, unless the caller supplies the
 * node one, and numbering goes on from there. Entities arrive singly or as whole column groups,
 * and both ways draw on the same two counters. An edge needs the ids of both endpoints, so its
 * nodes must be known first. Property records lie in lists per table, with an index of each
 * entity's positions beside them that has to change in step. The take methods hand the collected
 * lists over and leave them empty.
 */
#include "storage/topology/topology_builder.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <span>

#include <arrow/api.h>
#include <parquet/arrow/reader.h>

#include "contract/arrow_status.h"
#include "contract/reserve_more.h"
#include "storage/catalog/decoded_file_cache.h"
#include "storage/catalog/file_utils.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/catalog/topology_reads.h"

#include "storage/catalog/parquet_io.h"
#include "storage/properties/property_files.h"
#include "storage/topology/file_stem.h"
#include "storage/topology/generation_counters.h"
#include "storage/topology/workspace_integrity.h"

namespace kw::storage {

namespace fs = std::filesystem;

// Gives the usual 36 characters: 32 hex digits, high half of each byte first, and dashes before
// bytes 4, 6, 8 and 10. Bytes 00, 01, 02 up to 0f give 00010203-0405-0607-0809-0a0b0c0d0e0f.
std::string uuid_text(const EntityUuid& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[uuid[i] >> 4];
    out += kHex[uuid[i] & 0xF];
  }
  return out;
}

namespace {

// The largest value of a UInt64 column of a stored table; only that column is read. A file
// without the column (or of another type) contributes nothing; a missing file gives 0.
Result<uint64_t> read_max_uint64_column(const fs::path& path, const std::string& column) {
  KW_ASSIGN_OR_RETURN(std::optional<OpenedParquet> opened, open_parquet_if_exists(path));
  if (!opened) return uint64_t{0};
  // GetFieldIndex gives -1 for an absent name and also for one that occurs twice. The type is
  // checked before the cast to UInt64Array below, which does no check of its own.
  const int index = opened->schema->GetFieldIndex(column);
  if (index < 0 || opened->schema->field(index)->type()->id() != arrow::Type::UINT64) {
    return uint64_t{0};
  }
  arrow::Result<std::shared_ptr<arrow::Table>> read;
  // The Parquet library can report damage by throwing as well as by status. Both are turned into a
  // storage error here, so no exception leaves this function.
  try {
    read = opened->reader->ReadTable(std::vector<int>{index});
  } catch (const std::exception& e) {
    return fail(storage_error_from_exception(e));
  }
  if (!read.ok()) return fail(from_arrow(read.status(), &KwError::storage));
  // Has to pass before the maximum counts: a read that came up short could give too small a value,
  // and new ids would then repeat stored ones.
  KW_TRY(check_rows_read(*opened, (*read)->num_rows(), path));
  const std::shared_ptr<arrow::Table> table = *std::move(read);
  uint64_t max = 0;
  for (const auto& chunk : table->column(0)->chunks()) {
    const auto& values = static_cast<const arrow::UInt64Array&>(*chunk);
    for (int64_t i = 0; i < values.length(); ++i) {
      // Null slots hold no defined value and are passed over. A table without rows leaves 0, the
      // same answer as a missing file.
      if (values.IsValid(i)) max = std::max(max, values.Value(i));
    }
  }
  return max;
}

// The same over rows already decoded.
uint64_t largest_uint64(const BatchList& rows, const std::string& column) {
  uint64_t max = 0;
  for (const auto& batch : rows) {
    const int index = batch->schema()->GetFieldIndex(column);
    // Each batch is judged by its own schema, so one without the column is skipped and the others
    // still count.
    if (index < 0 || batch->column(index)->type_id() != arrow::Type::UINT64) continue;
    const auto& values = static_cast<const arrow::UInt64Array&>(*batch->column(index));
    for (int64_t i = 0; i < values.length(); ++i) {
      if (values.IsValid(i)) max = std::max(max, values.Value(i));
    }
  }
  return max;
}

// Gives the number a type of its own that the cache can hold by shared pointer. The cast on lookup
// is unchecked, so the key suffix used for it must not be shared with values of another type.
struct KeptMaximum {
  uint64_t value = 0;
};

// Files are replaced, never changed in place: a file whose identity is unchanged since its
// column's largest value was read still has it, so a write opens its tables once, not twice.
Result<uint64_t> max_uint64_column(const fs::path& path, const std::string& column) {
  auto& cache = DecodedFileCache::shared();
  const auto identity = regular_file_identity(path);
  std::optional<FileIdentity> before = identity;
  if (before) {
    // The suffix separates this entry from the decoded rows, which are kept under the plain
    // identity, and the maxima of different columns from each other. For node_id the key is the
    // path, then max, then node_id, with the control character 0x1f between them.
    before->path += "\x1fmax\x1f" + column;
    if (const auto kept = std::static_pointer_cast<const KeptMaximum>(cache.find_derived(*before))) {
      return kept->value;
    }
    // The table's rows are kept decoded (as a write of this process leaves a small one): its
    // largest value is a pass over them, not a read of the file. They are the rows of the
    // identity just looked at, so no second look is needed to keep what they give.
    if (const auto rows = cache.find(*identity)) {
      const uint64_t max = largest_uint64(*rows, column);
      cache.keep_derived(*before, std::make_shared<const KeptMaximum>(KeptMaximum{max}),
                         sizeof(KeptMaximum));
      return max;
    }
  }
  uint64_t max = 0;
  KW_ASSIGN_OR_RETURN(max, read_max_uint64_column(path, column));
  // The identity is taken again because the file may have been replaced during the read. The
  // maximum is kept only if both looks agree; otherwise it is still returned, but the next call
  // reads anew. Where there was no file at the first look, nothing is kept either.
  auto after = regular_file_identity(path);
  if (before && after) {
    after->path += "\x1fmax\x1f" + column;
    if (*after == *before) {
      cache.keep_derived(*before, std::make_shared<const KeptMaximum>(KeptMaximum{max}),
                         sizeof(KeptMaximum));
    }
  }
  return max;
}

}  // namespace

Result<uint64_t> table_column_max(const fs::path& path, const std::string& column) {
  return max_uint64_column(path, column);
}

// Spares the next write a read of the grown table: the stored rows are covered by stored_max, so
// only the added ones are scanned. With stored_max 41 and added ids 42 to 44, the value kept is
// 44. stored_max must be the maximum of the same column over the rows that were grown.
Status keep_grown_column_max(uint64_t stored_max, const fs::path& grown, const fs::path& target,
                             const std::string& column,
                             const std::shared_ptr<arrow::RecordBatch>& added) {
  const uint64_t max = std::max(stored_max, largest_uint64(BatchList{added}, column));
  // Kept under the name the file takes at the commit, which moves it there by a rename: the
  // file keeps its identity, and a commit that never happens leaves another file there.
  auto identity = regular_file_identity(grown);
  // Without an identity there is no key to keep the value under. That is no error, since a later
  // lookup that finds nothing kept reads the column itself.
  if (!identity) return ok();
  identity->path = target.string() + "\x1fmax\x1f" + column;
  DecodedFileCache::shared().keep_derived(
      *identity, std::make_shared<const KeptMaximum>(KeptMaximum{max}), sizeof(KeptMaximum));
  return ok();
}

Result<uint64_t> max_topology_node_id(const fs::path& root) {
  return max_uint64_column(node_table_path(root), "node_id");
}

// All relationship tables share one id sequence, so the maximum is taken over every edge file.
// Tables ending at 12 and 30 give 30. With no files the result is 0.
Result<uint64_t> max_topology_edge_id(const fs::path& root) {
  KW_ASSIGN_OR_RETURN(std::vector<fs::path> files,
                      list_parquet_files(root, topology_edges_relative()));
  // The order does not affect the maximum. It settles which file's error is returned when several
  // cannot be read.
  std::sort(files.begin(), files.end());
  uint64_t max = 0;
  for (const fs::path& file : files) {
    KW_ASSIGN_OR_RETURN(const uint64_t file_max, max_uint64_column(file, "edge_id"));
    max = std::max(max, file_max);
  }
  return max;
}

Result<TopologyBuilder> TopologyBuilder::open(const fs::path& root, bool typed_tables,
                                              int64_t timestamp_micros) {
  return open_with(root, typed_tables, timestamp_micros, std::nullopt);
}

// The given maximum replaces the look at the nodes table and is not compared with it. If it is
// lower than the largest stored id, new nodes get ids that are already in use. The edge maximum is
// still read.
Result<TopologyBuilder> TopologyBuilder::open_with_max_node_id(const fs::path& root,
                                                               bool typed_tables,
                                                               int64_t timestamp_micros,
                                                               uint64_t max_node_id) {
  return open_with(root, typed_tables, timestamp_micros, max_node_id);
}

Result<TopologyBuilder> TopologyBuilder::open_with(const fs::path& root, bool typed_tables,
                                                   int64_t timestamp_micros,
                                                   std::optional<uint64_t> max_node_id) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(KwError::system(ec, ec.message() + ": " + root.string()));
  // Comes before the maxima are read, so a workspace that fails this check yields no builder and
  // no counters.
  KW_TRY(require_untorn_workspace(root));
  uint64_t max_node = 0;
  if (max_node_id) {
    max_node = *max_node_id;
  } else {
    KW_ASSIGN_OR_RETURN(max_node, max_topology_node_id(root));
  }
  KW_ASSIGN_OR_RETURN(const uint64_t max_edge, max_topology_edge_id(root));
  TopologyBuilder builder;
  builder.root_ = root;
  builder.typed_tables_ = typed_tables;
  builder.timestamp_ = timestamp_micros;
  // Numbering starts one above the largest stored id: 41 gives 42, and an empty workspace gives 1.
  // Since 0 is not handed out, add_columnar_edges can read it as no id found.
  builder.next_node_id_ = max_node + 1;
  builder.next_edge_id_ = max_edge + 1;
  return builder;
}

Result<TopologyBuilder> TopologyBuilder::open_now(const fs::path& root, bool typed_tables) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  // A system clock set before 1970 gives a negative count, which is raised to 0.
  return open(root, typed_tables, std::max<int64_t>(micros, 0));
}

Result<TopologyBuilder> open_topology_builder(const fs::path& root, bool typed_tables,
                                              int64_t timestamp_micros) {
  return TopologyBuilder::open(root, typed_tables, timestamp_micros);
}

Result<TopologyBuilder> open_topology_builder_now(const fs::path& root, bool typed_tables) {
  return TopologyBuilder::open_now(root, typed_tables);
}

uint64_t TopologyBuilder::add_topology_node(const EntityUuid& uuid, uint32_t type_id) {
  return add_topology_node_with_types(uuid, {type_id});
}

// Draws an id on each call, without looking whether the uuid is known. A second call for the same
// uuid queues a second row, and the lookup map then points to the later id.
uint64_t TopologyBuilder::add_topology_node_with_types(const EntityUuid& uuid,
                                                       std::vector<uint32_t> type_ids) {
  const uint64_t id = next_node_id_++;
  node_ids_.insert_or_assign(uuid, id);
  // The first type of the list as given is the primary one, and an empty list gets kNoTypeId. It
  // is read before the next line moves the list away.
  const uint32_t primary = type_ids.empty() ? kNoTypeId : type_ids.front();
  pending_nodes_.push_back(PendingNode{std::move(type_ids), uuid, id, primary});
  return id;
}

// Makes an id known for edge endpoints without queuing a node row. Returns nothing for a new uuid,
// else the id it replaces: registering 7 and then 9 for one uuid returns 7 the second time and
// leaves 9.
std::optional<uint64_t> TopologyBuilder::register_topology_node_id(const EntityUuid& uuid,
                                                                   uint64_t node_id) {
  // One probe: a node met on many rows is registered as often.
  const auto [known, added] = node_ids_.try_emplace(uuid, node_id);
  if (added) return std::nullopt;
  return std::exchange(*known, node_id);
}

// Knows nodes added singly and those registered. Nodes of a column group are not entered in this
// map.
std::optional<uint64_t> TopologyBuilder::topology_node_id(const EntityUuid& uuid) const {
  const uint64_t* known = node_ids_.find(uuid);
  if (known == nullptr) return std::nullopt;
  return *known;
}

// Asks whether a node row is waiting to be written, not whether the uuid has an id: a node that
// was merely registered gives false. Each call passes over the pending rows.
bool TopologyBuilder::contains_topology_node(const EntityUuid& uuid) const {
  return std::any_of(pending_nodes_.begin(), pending_nodes_.end(),
                     [&](const PendingNode& n) { return n.node_uuid == uuid; });
}

// Merges the types into the first pending row of the uuid and returns how many the list grew by; 0
// also when no such row is pending. Types {5, 2} with {2, 9} added become {2, 5, 9}, which returns
// 1.
size_t TopologyBuilder::add_node_labels(const EntityUuid& uuid,
                                        const std::vector<uint32_t>& type_ids) {
  for (PendingNode& node : pending_nodes_) {
    if (node.node_uuid != uuid) continue;
    const size_t before = node.type_ids.size();
    node.type_ids.insert(node.type_ids.end(), type_ids.begin(), type_ids.end());
    // Sorting brings equal ids together, as std::unique drops only neighbors. It also changes the
    // order, so the front of the list need not be the node's primary type_id any more.
    std::sort(node.type_ids.begin(), node.type_ids.end());
    node.type_ids.erase(std::unique(node.type_ids.begin(), node.type_ids.end()),
                        node.type_ids.end());
    // The list can shrink if it already held duplicates: {3, 3} with 3 added becomes {3}. Without
    // the comparison, 1 - 2 would wrap to a huge unsigned count.
    return node.type_ids.size() > before ? node.type_ids.size() - before : 0;
  }
  return 0;
}

size_t TopologyBuilder::remove_node_labels(const EntityUuid& uuid,
                                           const std::vector<uint32_t>& type_ids) {
  for (PendingNode& node : pending_nodes_) {
    if (node.node_uuid != uuid) continue;
    const size_t before = node.type_ids.size();
    std::erase_if(node.type_ids, [&](uint32_t id) {
      return std::find(type_ids.begin(), type_ids.end(), id) != type_ids.end();
    });
    return before - node.type_ids.size();
  }
  return 0;
}

std::set<uint32_t> TopologyBuilder::type_ids_of_nodes(const std::set<EntityUuid>& uuids) const {
  std::set<uint32_t> out;
  for (const PendingNode& node : pending_nodes_) {
    if (uuids.contains(node.node_uuid)) out.insert(node.type_ids.begin(), node.type_ids.end());
  }
  return out;
}

// Looks up both endpoints before anything is changed, so a failed call uses up no edge id. The
// source is looked at first and is the one named when both are unknown.
Result<uint64_t> TopologyBuilder::add_topology_edge(const EntityUuid& edge_uuid,
                                                    std::string_view rel_type,
                                                    const EntityUuid& src_uuid,
                                                    const EntityUuid& dst_uuid) {
  const std::optional<uint64_t> src_id = topology_node_id(src_uuid);
  if (!src_id) {
    return fail(KwError::storage("create_edge: source " + uuid_text(src_uuid) +
                                 " has no node_id; call create_node first"));
  }
  const std::optional<uint64_t> dst_id = topology_node_id(dst_uuid);
  if (!dst_id) {
    return fail(KwError::storage("create_edge: destination " + uuid_text(dst_uuid) +
                                 " has no node_id; call create_node first"));
  }
  return add_topology_edge_between(edge_uuid, rel_type, src_uuid, *src_id, dst_uuid, *dst_id);
}

// For callers that already hold the node ids. They are stored as given and not compared with the
// map, so each must belong to the uuid beside it.
Result<uint64_t> TopologyBuilder::add_topology_edge_between(const EntityUuid& edge_uuid,
                                                            std::string_view rel_type,
                                                            const EntityUuid& src_uuid,
                                                            uint64_t src_id,
                                                            const EntityUuid& dst_uuid,
                                                            uint64_t dst_id) {
  // With typed tables the relation type becomes a table key, so it has to pass the name check.
  // Otherwise it is just a value in the shared table, and only reserved keys are put through the
  // check.
  if (typed_tables_) {
    KW_TRY(require_user_table_name(rel_type, "relation type"));
  } else if (is_reserved_table_key(rel_type)) {
    KW_TRY(require_user_table_name(rel_type, "relation type"));
  }
  const uint64_t id = next_edge_id_++;
  PendingEdge edge{std::nullopt, edge_uuid, src_uuid, dst_uuid, id, src_id, dst_id};
  // In the shared table the key says nothing about the relation type, so the edge carries it. In a
  // typed table the key is the type and the field stays empty; find_merge_edge reads the type back
  // by the same rule.
  std::string key = typed_tables_ ? std::string(rel_type) : std::string(kExploratoryTableKey);
  if (!typed_tables_) edge.rel_type = std::string(rel_type);
  edges_[std::move(key)].push_back(std::move(edge));
  return id;
}

bool TopologyBuilder::contains_topology_edge(const EntityUuid& uuid) const {
  for (const auto& [key, list] : edges_) {
    for (const PendingEdge& edge : list) {
      if (edge.edge_uuid == uuid) return true;
    }
  }
  return false;
}

Result<std::string> TopologyBuilder::node_table_key(std::optional<std::string_view> label) const {
  // A reserved key is put through the check even where the label would not choose the table. Other
  // labels are checked only when they become the key.
  if (label && is_reserved_table_key(*label)) KW_TRY(require_user_table_name(*label, "label"));
  if (!typed_tables_ || !label) return std::string(kUntypedTableKey);
  KW_TRY(require_user_table_name(*label, "label"));
  return std::string(*label);
}

// Does not look at typed_tables_: edge properties go to a table per relation type in both modes,
// even when the edge rows themselves share one table.
Result<std::string> TopologyBuilder::edge_table_key(std::optional<std::string_view> rel_type) {
  if (!rel_type) return std::string(kUntypedTableKey);
  KW_TRY(require_user_table_name(*rel_type, "relation type"));
  return std::string(*rel_type);
}

namespace {

// The positions of an entity's records in one table; null when it has none there.
const RecordSlots* slots_of(const PendingPropertySlots& slots,
                                    std::string_view key, const EntityUuid& uuid) {
  const auto table = slots.find(key);
  if (table == slots.end()) return nullptr;
  return table->second.find(uuid);
}

void append_properties(PendingPropertyTables& tables, PendingPropertySlots& slots,
                       std::string key, const EntityUuid& uuid, PropertyMap properties) {
  std::vector<PendingProperties>& records = tables[key];
  // The position is taken before the push, so it is the index the new record is about to get. The
  // key is moved only here, after its last use in the line above.
  slots[std::move(key)][uuid].push_back(records.size());
  records.push_back(PendingProperties{uuid, std::move(properties)});
}

// Records of entities that have none yet: the table and its slots are found once for all.
void append_new_entities(PendingPropertyTables& tables, PendingPropertySlots& slots,
                         std::string key, std::vector<PendingProperties> added) {
  std::vector<PendingProperties>& records = tables[key];
  auto& positions = slots[std::move(key)];
  // A pattern of two property-holding nodes hands its records over one at a time, in turns.
  reserve_more(records, added.size());
  for (PendingProperties& record : added) {
    positions[record.uuid].push_back(records.size());
    records.push_back(std::move(record));
  }
}

// Folds into the entity's first record of the table, later values winning, or starts one.
void set_properties(PendingPropertyTables& tables, PendingPropertySlots& slots,
                    std::string key, const EntityUuid& uuid, PropertyMap properties) {
  std::vector<PendingProperties>& records = tables[key];
  // Creates an empty position list for an entity without a record, and the two lines at the end of
  // the function fill it. Returning in between without a record would leave the entity indexed
  // with no position.
  RecordSlots& positions = slots[std::move(key)][uuid];
  if (!positions.empty()) {
    PendingProperties& record = records[positions.front()];
    for (auto& [name, value] : properties) {
      // Names not mentioned in the new map stay: a record {age: 1, name: x} set with {age: 2}
      // becomes {age: 2, name: x}.
      record.properties.insert_or_assign(name, std::move(value));
    }
    return;
  }
  positions.push_back(records.size());
  records.push_back(PendingProperties{uuid, std::move(properties)});
}

void remove_property(PendingPropertyTables& tables, const PendingPropertySlots& slots,
                     const EntityUuid& uuid, std::string_view name) {
  // An entity can have records in several tables, one per label used, and more than one in a
  // table, so all of them are visited. A record left without properties stays in its list, because
  // removing it would shift the positions of those behind it.
  for (auto& [key, records] : tables) {
    const RecordSlots* positions = slots_of(slots, key, uuid);
    if (positions == nullptr) continue;
    positions->for_each([&](size_t position) {
      PropertyMap& properties = records[position].properties;
      if (const auto it = properties.find(name); it != properties.end()) properties.erase(it);
    });
  }
}

// Refused when collected rather than at the flush, where the whole write would be lost.
Status check_property_names(const PropertyMap& properties, std::string_view key_column) {
  // The table has its key column under this name already, and Arrow's lookup by name finds neither
  // of two fields with equal names.
  if (properties.find(key_column) == properties.end()) return ok();
  return fail(KwError::validation("property `" + std::string(key_column) +
                                  "` has the name of the key column"));
}

// A required property that is absent counts as unequal. With nothing required, each entity
// satisfies.
bool satisfies(const PropertyMap& properties, const RequiredProperties& required) {
  for (const auto& [name, value] : required) {
    const auto it = properties.find(name);
    if (it == properties.end() || !(it->second == value)) return false;
  }
  return true;
}

}  // namespace

// Starts a new record on each call, where set_node_properties folds into the first one. Name and
// label are checked before the append, so a refused call leaves the collected records as they
// were.
Status TopologyBuilder::add_node_properties(const EntityUuid& uuid,
                                            std::optional<std::string_view> label,
                                            PropertyMap properties) {
  KW_TRY(check_property_names(properties, "node_uuid"));
  KW_ASSIGN_OR_RETURN(std::string key, node_table_key(label));
  append_properties(node_properties_, node_property_slots_, std::move(key), uuid,
                    std::move(properties));
  return ok();
}

Status TopologyBuilder::set_node_properties(const EntityUuid& uuid,
                                            std::optional<std::string_view> label,
                                            PropertyMap properties) {
  KW_TRY(check_property_names(properties, "node_uuid"));
  KW_ASSIGN_OR_RETURN(std::string key, node_table_key(label));
  set_properties(node_properties_, node_property_slots_, std::move(key), uuid,
                 std::move(properties));
  return ok();
}

// For edges the name kept free is edge_uuid, so this check lets a property called node_uuid pass.
Status TopologyBuilder::add_edge_properties(const EntityUuid& uuid,
                                            std::optional<std::string_view> rel_type,
                                            PropertyMap properties) {
  KW_TRY(check_property_names(properties, "edge_uuid"));
  KW_ASSIGN_OR_RETURN(std::string key, edge_table_key(rel_type));
  append_properties(edge_properties_, edge_property_slots_, std::move(key), uuid,
                    std::move(properties));
  return ok();
}

Status TopologyBuilder::set_edge_properties(const EntityUuid& uuid,
                                            std::optional<std::string_view> rel_type,
                                            PropertyMap properties) {
  KW_TRY(check_property_names(properties, "edge_uuid"));
  KW_ASSIGN_OR_RETURN(std::string key, edge_table_key(rel_type));
  set_properties(edge_properties_, edge_property_slots_, std::move(key), uuid,
                 std::move(properties));
  return ok();
}

Status TopologyBuilder::add_properties_of_new_nodes(std::optional<std::string_view> label,
                                                    std::vector<PendingProperties> records) {
  // The records are all checked before the first is appended, so one bad name refuses the whole
  // group and leaves none of it behind.
  for (const PendingProperties& record : records) {
    KW_TRY(check_property_names(record.properties, "node_uuid"));
  }
  KW_ASSIGN_OR_RETURN(std::string key, node_table_key(label));
  append_new_entities(node_properties_, node_property_slots_, std::move(key), std::move(records));
  return ok();
}

Status TopologyBuilder::add_properties_of_new_edges(std::optional<std::string_view> rel_type,
                                                    std::vector<PendingProperties> records) {
  for (const PendingProperties& record : records) {
    KW_TRY(check_property_names(record.properties, "edge_uuid"));
  }
  KW_ASSIGN_OR_RETURN(std::string key, edge_table_key(rel_type));
  append_new_entities(edge_properties_, edge_property_slots_, std::move(key), std::move(records));
  return ok();
}

void TopologyBuilder::remove_node_property(const EntityUuid& uuid, std::string_view name) {
  remove_property(node_properties_, node_property_slots_, uuid, name);
}

void TopologyBuilder::remove_edge_property(const EntityUuid& uuid, std::string_view name) {
  remove_property(edge_properties_, edge_property_slots_, uuid, name);
}

// Folds the records of an entity into one map, tables in key order and records in the order they
// were added, with later values winning. If table Admin holds age 1 and table User holds age 2,
// the result has age 2.
PropertyMap TopologyBuilder::pending_properties_of(const PendingPropertyTables& tables,
                                                   const PendingPropertySlots& slots,
                                                   const EntityUuid& uuid) {
  PropertyMap out;
  for (const auto& [key, records] : tables) {
    const RecordSlots* positions = slots_of(slots, key, uuid);
    if (positions == nullptr) continue;
    positions->for_each([&](size_t position) {
      for (const auto& [name, value] : records[position].properties) {
        out.insert_or_assign(name, value);
      }
    });
  }
  return out;
}

// Returns each pending node that has all the required types and property values, in the order of
// adding. An empty type list is met by any node. Types are compared first, so the property map is
// built only for nodes that pass.
std::vector<MergeNodeMatch> TopologyBuilder::find_merge_nodes(
    const std::vector<uint32_t>& required_type_ids, const RequiredProperties& required) const {
  std::vector<MergeNodeMatch> matches;
  for (const PendingNode& node : pending_nodes_) {
    const bool has_types = std::all_of(
        required_type_ids.begin(), required_type_ids.end(), [&](uint32_t id) {
          return std::find(node.type_ids.begin(), node.type_ids.end(), id) != node.type_ids.end();
        });
    if (!has_types) continue;
    PropertyMap properties =
        pending_properties_of(node_properties_, node_property_slots_, node.node_uuid);
    if (!satisfies(properties, required)) continue;
    matches.push_back(MergeNodeMatch{node.type_ids, node.node_uuid, node.node_id, node.type_id,
                                     std::move(properties)});
  }
  return matches;
}

// Returns the first match, by table key and then by order of adding, or nothing. The endpoints in
// the result are the edge's own: if A to B is found by asking for B to A in either direction, the
// source is still A.
std::optional<MergeEdgeMatch> TopologyBuilder::find_merge_edge(
    std::string_view rel_type, const EntityUuid& src_uuid, const EntityUuid& dst_uuid,
    bool either_direction, const RequiredProperties& required) const {
  for (const auto& [key, list] : edges_) {
    for (const PendingEdge& edge : list) {
      const std::string_view type = edge.rel_type ? std::string_view(*edge.rel_type) : key;
      if (type != rel_type) continue;
      const bool forward = edge.src_uuid == src_uuid && edge.dst_uuid == dst_uuid;
      const bool backward =
          either_direction && edge.src_uuid == dst_uuid && edge.dst_uuid == src_uuid;
      if (!forward && !backward) continue;
      PropertyMap properties =
          pending_properties_of(edge_properties_, edge_property_slots_, edge.edge_uuid);
      if (!satisfies(properties, required)) continue;
      return MergeEdgeMatch{edge.edge_uuid, edge.src_uuid, edge.dst_uuid, std::move(properties)};
    }
  }
  return std::nullopt;
}

namespace {

// Every chunk of each column has the length of the identity chunk beside it.
Status check_aligned(const std::vector<std::shared_ptr<arrow::Array>>& uuids,
                     std::span<const std::vector<std::shared_ptr<arrow::Array>>* const> others,
                     const std::vector<ColumnarProperty>& properties) {
  // Compares chunk by chunk, not by total rows: identities in chunks of 100 and 50 refuse a
  // property held as one chunk of 150.
  const auto aligned = [&](const std::vector<std::shared_ptr<arrow::Array>>& chunks) {
    if (chunks.size() != uuids.size()) return false;
    for (size_t k = 0; k < uuids.size(); ++k) {
      if (chunks[k]->length() != uuids[k]->length()) return false;
    }
    return true;
  };
  for (const auto* chunks : others) {
    if (!aligned(*chunks)) return fail(KwError::storage("columnar input is not aligned"));
  }
  for (const auto& p : properties) {
    if (!aligned(p.chunks)) {
      return fail(KwError::storage("property `" + p.name + "` is not chunked like its identities"));
    }
  }
  for (const auto& chunk : uuids) {
    // The order of the tests matters: the width may be read only once the type is known to be
    // fixed-size binary. Only the identity chunks are examined here; edge endpoints get the same
    // test when add_columnar_edges resolves them.
    if (chunk->type_id() != arrow::Type::FIXED_SIZE_BINARY ||
        static_cast<const arrow::FixedSizeBinaryType&>(*chunk->type()).byte_width() != 16 ||
        chunk->null_count() != 0) {
      return fail(KwError::storage("columnar identities must be FixedSizeBinary(16) without nulls"));
    }
  }
  return ok();
}

uint64_t row_count(const std::vector<std::shared_ptr<arrow::Array>>& chunks) {
  uint64_t n = 0;
  for (const auto& c : chunks) n += static_cast<uint64_t>(c->length());
  return n;
}

}  // namespace

Status TopologyBuilder::add_columnar_nodes(ColumnarNodeGroup group) {
  // The key is computed only for its name check and then dropped. Untyped properties ask without a
  // label, so the group's label is not checked in that case.
  if (group.untyped_properties) {
    KW_TRY(node_table_key(std::nullopt));
  } else {
    KW_TRY(node_table_key(group.label));
  }
  KW_TRY(check_aligned(group.uuids, {}, group.properties));
  // The group gets one unbroken range of ids, of which just the first is stored. With the counter
  // at 42 and chunks of 3 and 2 rows, the nodes are 42 to 46 and the counter moves to 47.
  group.first_node_id = next_node_id_;
  next_node_id_ += row_count(group.uuids);
  columnar_nodes_.push_back(std::move(group));
  return ok();
}

// Fills in the endpoint ids of each row, then takes a range of edge ids. The group is the
// function's own copy and the counter moves last, so a failure leaves the builder unchanged.
Status TopologyBuilder::add_columnar_edges(ColumnarEdgeGroup group,
                                           const NodeIdIndex& stored_nodes) {
  if (typed_tables_ || is_reserved_table_key(group.rel_type)) {
    KW_TRY(require_user_table_name(group.rel_type, "relation type"));
  }
  KW_TRY(edge_table_key(group.rel_type));
  const std::vector<std::shared_ptr<arrow::Array>>* endpoints[] = {&group.src_uuids,
                                                                   &group.dst_uuids};
  KW_TRY(check_aligned(group.edge_uuids, endpoints, group.properties));
  // Ids the caller already looked up in `stored_nodes` are taken per chunk as they are, when
  // the chunk holds one for every row.
  const auto given_id = [](const std::vector<std::shared_ptr<arrow::Array>>& given, size_t k,
                           int64_t length) -> std::shared_ptr<arrow::Array> {
    // Type, length and nulls are tested before the cast and the raw read below. A chunk that fails
    // any test, or is not there, is looked up like one without given ids.
    if (k >= given.size() || given[k]->type_id() != arrow::Type::UINT64 ||
        given[k]->length() != length || given[k]->null_count() != 0) {
      return nullptr;
    }
    const auto& ids = static_cast<const arrow::UInt64Array&>(*given[k]);
    const uint64_t* values = ids.raw_values();
    // A 0 marks a row the caller found no id for. One such row sends the whole chunk through the
    // lookup.
    if (std::find(values, values + length, uint64_t{0}) != values + length) return nullptr;
    return given[k];
  };
  const auto resolve = [&](const std::vector<std::shared_ptr<arrow::Array>>& chunks,
                           std::string_view role,
                           std::vector<std::shared_ptr<arrow::Array>>& out) -> Status {
    // Takes the caller's ids out and leaves the output empty, so the loop can append one chunk per
    // uuid chunk and index k stays the same in both.
    const std::vector<std::shared_ptr<arrow::Array>> given = std::exchange(out, {});
    for (size_t k = 0; k < chunks.size(); ++k) {
      const auto& chunk = chunks[k];
      if (chunk->type_id() != arrow::Type::FIXED_SIZE_BINARY || chunk->null_count() != 0 ||
          static_cast<const arrow::FixedSizeBinaryType&>(*chunk->type()).byte_width() != 16) {
        return fail(KwError::storage("columnar endpoints must be FixedSizeBinary(16) without nulls"));
      }
      if (auto taken = given_id(given, k, chunk->length())) {
        out.push_back(std::move(taken));
        continue;
      }
      const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(*chunk);
      const auto n = static_cast<size_t>(uuids.length());
      // The ids are looked up straight into the column's buffer.
      auto buffer = arrow::AllocateBuffer(static_cast<int64_t>(n * sizeof(uint64_t)));
      if (!buffer.ok()) return fail(from_arrow(buffer.status(), &KwError::storage));
      // Arrow does not clear a new buffer, so the loop below depends on find_many writing every
      // slot, with 0 for a uuid it does not know.
      auto* found = reinterpret_cast<uint64_t*>((*buffer)->mutable_data());
      // An empty chunk has no first value to point at. Otherwise the values lie back to back, 16
      // bytes apart, and GetValue(0) takes the start of a sliced array into account.
      if (n > 0) stored_nodes.find_many(uuids.GetValue(0), n, 16, found);
      for (size_t r = 0; r < n; ++r) {
        if (found[r] != 0) continue;
        EntityUuid key;
        std::memcpy(key.data(), uuids.GetValue(static_cast<int64_t>(r)), 16);
        // Rows the stored index does not know may be nodes added or registered in this builder.
        // The index is asked first, so its id is the one used where both know the uuid.
        const auto known = topology_node_id(key);
        if (!known) {
          return fail(KwError::storage("create_edge: " + std::string(role) + " " +
                                       uuid_text(key) + " has no node_id; call create_node first"));
        }
        found[r] = *known;
      }
      // Built without a null bitmap, which holds because each row has an id by now or the function
      // has returned an error.
      out.push_back(std::make_shared<arrow::UInt64Array>(
          static_cast<int64_t>(n), std::shared_ptr<arrow::Buffer>(*std::move(buffer))));
    }
    return ok();
  };
  KW_TRY(resolve(group.src_uuids, "source", group.src_ids));
  KW_TRY(resolve(group.dst_uuids, "destination", group.dst_ids));
  group.first_edge_id = next_edge_id_;
  next_edge_id_ += row_count(group.edge_uuids);
  columnar_edges_.push_back(std::move(group));
  return ok();
}

namespace {

using DeletedSet = std::unordered_set<EntityUuid, UuidHasher>;

// Removes the items of deleted entities from every list, drops lists left empty and counts what
// went.
template <typename Item, typename KeyOf>
size_t purge_lists(std::map<std::string, std::vector<Item>>& lists, const DeletedSet& deleted,
                   KeyOf key_of) {
  size_t removed = 0;
  for (auto it = lists.begin(); it != lists.end();) {
    auto& items = it->second;
    // remove_if moves the kept items to the front in their old order, so the count of removed ones
    // has to be taken before the erase cuts the tail off.
    const auto kept = std::remove_if(items.begin(), items.end(),
                                     [&](const Item& item) { return deleted.contains(key_of(item)); });
    removed += static_cast<size_t>(items.end() - kept);
    items.erase(kept, items.end());
    // Map erase returns the following entry, so the loop does not step on an iterator that has
    // just become invalid.
    it = items.empty() ? lists.erase(it) : std::next(it);
  }
  return removed;
}

// The record positions of each entity, after records were removed.
PendingPropertySlots slots_for(const PendingPropertyTables& tables) {
  PendingPropertySlots slots;
  for (const auto& [key, records] : tables) {
    auto& table = slots[key];
    for (size_t i = 0; i < records.size(); ++i) table[records[i].uuid].push_back(i);
  }
  return slots;
}

size_t purge_properties(PendingPropertyTables& tables, PendingPropertySlots& slots,
                        const DeletedSet& deleted) {
  const size_t removed =
      purge_lists(tables, deleted, [](const PendingProperties& p) { return p.uuid; });
  // Removal shifts the records behind it: of a, b and c, purging b moves c from position 2 to 1.
  // The index is therefore rebuilt from the lists, and left alone when nothing went.
  if (removed > 0) slots = slots_for(tables);
  return removed;
}

}  // namespace

// Counts rows and property records together: an edge with one row and two records adds 3.
size_t TopologyBuilder::purge_deleted_edges(const DeletedSet& deleted) {
  if (deleted.empty()) return 0;
  return purge_lists(edges_, deleted, [](const PendingEdge& e) { return e.edge_uuid; }) +
         purge_properties(edge_properties_, edge_property_slots_, deleted);
}

// The count covers node rows, property records and forgotten ids, so it can exceed the number of
// nodes. Since the id is forgotten too, add_topology_edge refuses these nodes as endpoints until
// they are added or registered again.
size_t TopologyBuilder::purge_deleted_nodes(const DeletedSet& deleted) {
  if (deleted.empty()) return 0;
  const auto kept = std::remove_if(pending_nodes_.begin(), pending_nodes_.end(),
                                   [&](const PendingNode& n) { return deleted.contains(n.node_uuid); });
  size_t removed = static_cast<size_t>(pending_nodes_.end() - kept);
  pending_nodes_.erase(kept, pending_nodes_.end());
  removed += purge_properties(node_properties_, node_property_slots_, deleted);
  for (const EntityUuid& uuid : deleted) removed += node_ids_.erase(uuid);
  return removed;
}

// Empties the pending list but keeps the id map and the counters, so later edges can still name
// the nodes taken and new ids go on from where they were.
std::vector<PendingNode> TopologyBuilder::take_pending_nodes() {
  return std::exchange(pending_nodes_, {});
}

std::map<std::string, std::vector<PendingEdge>> TopologyBuilder::take_pending_edges() {
  return std::exchange(edges_, {});
}

std::map<std::string, std::vector<PendingProperties>>
TopologyBuilder::take_pending_node_properties() {
  // The positions point into the records handed over on the next line. Kept, they would make
  // set_properties write to a record that is no longer there.
  node_property_slots_.clear();
  return std::exchange(node_properties_, {});
}

std::map<std::string, std::vector<PendingProperties>>
TopologyBuilder::take_pending_edge_properties() {
  edge_property_slots_.clear();
  return std::exchange(edge_properties_, {});
}

std::vector<EdgeDelta> TopologyBuilder::take_edge_deltas() {
  std::vector<EdgeDelta> deltas = std::exchange(edge_deltas_, {});
  const auto by_id = [](const EdgeDelta& a, const EdgeDelta& b) { return a.edge_id < b.edge_id; };
  // Ids are handed out in order, so the deltas of one typed table are sorted already.
  if (std::is_sorted(deltas.begin(), deltas.end(), by_id)) return deltas;
  // With several tables the deltas can come in runs, such as ids 1, 3 and then 2, and leave as 1,
  // 2, 3. The stable sort keeps deltas with equal ids in their former order.
  std::stable_sort(deltas.begin(), deltas.end(), by_id);
  return deltas;
}

}  // namespace kw::storage
