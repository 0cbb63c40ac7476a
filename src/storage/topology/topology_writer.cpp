#include "storage/topology/topology_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <unordered_map>

#include <arrow/api.h>

#include "contract/cancellation.h"
#include "runtime/overlapped.h"
#include "storage/project/io_fault_state.h"
#include "storage/project/storage_errors.h"
#include "storage/properties/property_append.h"
#include "storage/properties/property_files.h"
#include "storage/properties/property_table.h"
#include "storage/properties/property_updates.h"
#include "storage/topology/columnar_writer.h"
#include "storage/topology/file_stem.h"
#include "storage/topology/generation_counters.h"
#include "storage/topology/table_growth.h"
#include "storage/topology/table_schemas.h"
#include "storage/topology/workspace_integrity.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

#define KW_STORAGE_TRY(expr)                                                                 \
  do {                                                                                       \
    ::arrow::Status kw_storage_status_ = (expr);                                             \
    if (!kw_storage_status_.ok()) return fail(storage_error_from_arrow(kw_storage_status_)); \
  } while (false)

Result<std::shared_ptr<arrow::Array>> uuid_array(std::span<const EntityUuid* const> uuids) {
  arrow::FixedSizeBinaryBuilder builder(arrow::fixed_size_binary(16));
  KW_STORAGE_TRY(builder.Reserve(static_cast<int64_t>(uuids.size())));
  for (const EntityUuid* uuid : uuids) builder.UnsafeAppend(uuid->data());
  std::shared_ptr<arrow::Array> out;
  KW_STORAGE_TRY(builder.Finish(&out));
  return out;
}

Result<std::shared_ptr<arrow::Array>> uint64_array(std::span<const uint64_t> values) {
  arrow::UInt64Builder builder;
  KW_STORAGE_TRY(builder.AppendValues(values.data(), static_cast<int64_t>(values.size())));
  std::shared_ptr<arrow::Array> out;
  KW_STORAGE_TRY(builder.Finish(&out));
  return out;
}

Status write_nodes(TopologyBuilder& builder, StagedList& staged) {
  if (builder.pending_nodes().empty()) return ok();
  KW_TRY(create_dir(builder.root() / "topology"));
  KW_ASSIGN_OR_RETURN(auto batch, topology_nodes_batch(builder));
  KW_TRY(stage_grown_topology_table(staged, node_table_path(builder.root()), topology_node_schema(),
                          std::move(batch), true));
  builder.take_pending_nodes();
  return ok();
}

// Column buffers filled in place: one pass over the pending edges and no per-row allocation.
template <typename T>
Result<std::shared_ptr<arrow::Buffer>> allocate_values(int64_t count) {
  auto buffer = arrow::AllocateBuffer(count * static_cast<int64_t>(sizeof(T)));
  if (!buffer.ok()) return fail(storage_error_from_arrow(buffer.status()));
  return std::shared_ptr<arrow::Buffer>(*std::move(buffer));
}

Result<std::shared_ptr<arrow::RecordBatch>> edges_batch(const std::vector<PendingEdge>& edges,
                                                        bool exploratory, int64_t timestamp) {
  const auto n = static_cast<int64_t>(edges.size());
  std::array<std::shared_ptr<arrow::Buffer>, 3> uuids;
  std::array<std::shared_ptr<arrow::Buffer>, 3> ids;
  for (auto& buffer : uuids) {
    KW_ASSIGN_OR_RETURN(buffer, allocate_values<EntityUuid>(n));
  }
  for (auto& buffer : ids) {
    KW_ASSIGN_OR_RETURN(buffer, allocate_values<uint64_t>(n));
  }
  uint8_t* edge_uuid = uuids[0]->mutable_data();
  uint8_t* src_uuid = uuids[1]->mutable_data();
  uint8_t* dst_uuid = uuids[2]->mutable_data();
  auto* edge_id = reinterpret_cast<uint64_t*>(ids[0]->mutable_data());
  auto* src_id = reinterpret_cast<uint64_t*>(ids[1]->mutable_data());
  auto* dst_id = reinterpret_cast<uint64_t*>(ids[2]->mutable_data());
  arrow::StringBuilder rel_types;
  if (exploratory) KW_STORAGE_TRY(rel_types.Reserve(n));
  for (size_t i = 0; i < edges.size(); ++i) {
    const PendingEdge& edge = edges[i];
    std::memcpy(edge_uuid + 16 * i, edge.edge_uuid.data(), 16);
    std::memcpy(src_uuid + 16 * i, edge.src_uuid.data(), 16);
    std::memcpy(dst_uuid + 16 * i, edge.dst_uuid.data(), 16);
    edge_id[i] = edge.edge_id;
    src_id[i] = edge.src_id;
    dst_id[i] = edge.dst_id;
    if (exploratory) KW_STORAGE_TRY(rel_types.Append(edge.rel_type.value_or("")));
  }
  std::vector<std::shared_ptr<arrow::Array>> columns;
  for (auto& buffer : uuids) {
    columns.push_back(std::make_shared<arrow::FixedSizeBinaryArray>(arrow::fixed_size_binary(16),
                                                                    n, std::move(buffer)));
  }
  for (auto& buffer : ids) {
    columns.push_back(std::make_shared<arrow::UInt64Array>(n, std::move(buffer)));
  }
  KW_ASSIGN_OR_RETURN(auto created, repeated_timestamp_column(timestamp, n));
  columns.push_back(std::move(created));
  const auto& schema = exploratory ? topology_union_edge_schema() : topology_edge_schema();
  if (exploratory) {
    std::shared_ptr<arrow::Array> names;
    KW_STORAGE_TRY(rel_types.Finish(&names));
    columns.push_back(std::move(names));
  }
  auto batch = arrow::RecordBatch::Make(schema, n, columns);
  KW_STORAGE_TRY(batch->Validate());
  return batch;
}

// Edge deltas feed only an adjacency index that exists; without one, holding a delta per edge
// would cost as much memory as the edges themselves.
bool has_adjacency_index(const fs::path& root) {
  std::error_code ec;
  return fs::is_directory(root / "indexes" / "adjacency", ec);
}

Status write_edges(TopologyBuilder& builder, StagedList& staged, bool indexed) {
  if (!builder.has_pending_edges()) return ok();
  const fs::path dir = edge_table_dir(builder.root());
  KW_TRY(create_dir(dir));
  auto tables = builder.take_pending_edges();
  for (auto& [key, edges] : tables) {
    KW_TRY(require_plain_file_stem(key));
    const bool exploratory = key == kExploratoryTableKey;
    if (indexed) {
      for (const PendingEdge& edge : edges) {
        builder.record_edge_delta(
            EdgeDelta{edge.rel_type.value_or(key), edge.edge_id, edge.src_id, edge.dst_id});
      }
    }
    KW_ASSIGN_OR_RETURN(auto batch, edges_batch(edges, exploratory, builder.timestamp()));
    // The pending rows are in the batch now; free them before the table is read and written.
    std::vector<PendingEdge>().swap(edges);
    KW_TRY(stage_grown_topology_table(staged, dir / (key + ".parquet"),
                            exploratory ? topology_union_edge_schema() : topology_edge_schema(),
                            std::move(batch), false));
  }
  return ok();
}

// Lays the pending records over the stored rows: a record of an entity met before (stored, or
// earlier in `pending`) merges into that entity's row, value by value in record order; the others
// follow the stored rows in record order. Identities are matched through one sorted vector, so a
// write of a million entities allocates nothing per entity.
void merge_pending_rows(std::vector<PropertyRow>& rows, std::vector<PropertyRow>& pending) {
  const size_t stored = rows.size();
  std::vector<std::pair<EntityUuid, size_t>> keys;
  keys.reserve(stored + pending.size());
  for (size_t i = 0; i < stored; ++i) keys.emplace_back(rows[i].uuid, i);
  for (size_t j = 0; j < pending.size(); ++j) keys.emplace_back(pending[j].uuid, stored + j);
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second < b.second;
  });
  std::vector<bool> merged(pending.size(), false);
  for (size_t a = 0; a < keys.size();) {
    size_t b = a + 1;
    while (b < keys.size() && keys[b].first == keys[a].first) ++b;
    const size_t target = keys[a].second;
    PropertyMap& kept = target < stored ? rows[target].properties
                                        : pending[target - stored].properties;
    for (size_t c = a + 1; c < b; ++c) {
      if (keys[c].second < stored) continue;  // stored rows are collapsed already
      const size_t from = keys[c].second - stored;
      for (auto& [name, value] : pending[from].properties) {
        kept.insert_or_assign(name, std::move(value));
      }
      merged[from] = true;
    }
    a = b;
  }
  std::vector<std::pair<EntityUuid, size_t>>().swap(keys);
  rows.reserve(stored + pending.size());
  for (size_t j = 0; j < pending.size(); ++j) {
    if (!merged[j]) rows.push_back(std::move(pending[j]));
  }
}

Status write_property_tables(const fs::path& root, StagedList& staged, bool edge,
                             std::map<std::string, std::vector<PendingProperties>> tables) {
  for (auto& [key, records] : tables) {
    KW_ASSIGN_OR_RETURN(const fs::path target, edge ? edge_property_table_path(root, key)
                                                    : node_property_table_path(root, key));
    // As the parts earlier appends kept: the append below reads them batch by batch.
    KW_ASSIGN_OR_RETURN(const auto batches, read_staged_table_parts(staged, target));
    std::vector<PropertyRow> pending;
    pending.reserve(records.size());
    for (PendingProperties& record : records) {
      pending.push_back(PropertyRow{record.uuid, std::move(record.properties)});
    }
    // New entities, one record each: their rows are appended column by column, the stored rows
    // untouched, and the stored identities come from the cache when it knows this version.
    KW_ASSIGN_OR_RETURN(auto appended,
                        plan_property_append(edge, key, batches, pending,
                                             known_property_identities(staged, target)));
    if (appended) {
      KW_TRY(stage_grown_property_table(staged, root, edge, key, target, batches,
                                        std::move(*appended)));
      continue;
    }
    KW_ASSIGN_OR_RETURN(auto decoded, edge ? decode_edge_property_rows(batches)
                                           : decode_node_property_rows(batches));
    std::vector<PropertyRow> rows = collapse_property_rows(std::move(decoded));
    merge_pending_rows(rows, pending);
    if (rows.empty()) continue;
    KW_ASSIGN_OR_RETURN(const PropertyTableColumns table, edge ? build_edge_property_table(key, rows)
                                                        : build_node_property_table(key, rows));
    KW_TRY(write_property_table(staged, root, edge ? kEdgePropertyDir : kNodePropertyDir, key,
                                table));
  }
  return ok();
}

}  // namespace

Status create_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(KwError::system(ec, ec.message() + ": " + dir.string()));
  return ok();
}

Result<std::shared_ptr<arrow::Array>> repeated_timestamp_column(int64_t timestamp, int64_t count) {
  arrow::TimestampBuilder builder(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"),
                                  arrow::default_memory_pool());
  KW_STORAGE_TRY(builder.Reserve(count));
  for (int64_t i = 0; i < count; ++i) builder.UnsafeAppend(timestamp);
  std::shared_ptr<arrow::Array> out;
  KW_STORAGE_TRY(builder.Finish(&out));
  return out;
}

Result<std::shared_ptr<arrow::RecordBatch>> topology_nodes_batch(const TopologyBuilder& builder) {
  const auto& nodes = builder.pending_nodes();
  std::vector<const EntityUuid*> uuids;
  std::vector<uint64_t> ids;
  arrow::UInt32Builder type_id;
  arrow::ListBuilder type_ids(arrow::default_memory_pool(),
                              std::make_shared<arrow::UInt32Builder>(),
                              topology_node_schema()->field(3)->type());
  auto& type_id_items = static_cast<arrow::UInt32Builder&>(*type_ids.value_builder());
  for (const PendingNode& node : nodes) {
    uuids.push_back(&node.node_uuid);
    ids.push_back(node.node_id);
    KW_STORAGE_TRY(type_id.Append(node.type_id));
    KW_STORAGE_TRY(type_ids.Append(true));
    KW_STORAGE_TRY(type_id_items.AppendValues(node.type_ids.data(),
                                              static_cast<int64_t>(node.type_ids.size())));
  }
  std::vector<std::shared_ptr<arrow::Array>> columns;
  KW_ASSIGN_OR_RETURN(auto uuid_array, uuid_array(uuids));
  columns.push_back(std::move(uuid_array));
  KW_ASSIGN_OR_RETURN(auto id_array, uint64_array(ids));
  columns.push_back(std::move(id_array));
  std::shared_ptr<arrow::Array> array;
  KW_STORAGE_TRY(type_id.Finish(&array));
  columns.push_back(array);
  KW_STORAGE_TRY(type_ids.Finish(&array));
  columns.push_back(array);
  KW_ASSIGN_OR_RETURN(auto stamps, repeated_timestamp_column(builder.timestamp(),
                                                             static_cast<int64_t>(nodes.size())));
  columns.push_back(stamps);
  columns.push_back(stamps);
  auto batch = arrow::RecordBatch::Make(topology_node_schema(), static_cast<int64_t>(nodes.size()),
                                        std::move(columns));
  KW_STORAGE_TRY(batch->Validate());
  return batch;
}

namespace {

// The staged entry of `target` taken out of `staged` (its place noted), or none.
struct TakenEntry {
  std::optional<StagedFile> entry;
  size_t at = 0;
};

TakenEntry take_staged_entry(StagedList& staged, const fs::path& target) {
  auto& entries = staged.mutable_entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (same_table_path(entries[i].target, target)) {
      TakenEntry taken{std::move(entries[i]), i};
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
      return taken;
    }
  }
  return TakenEntry{std::nullopt, entries.size()};
}

// The node table and the property tables are files of their own, each grown by a copy of its
// stored rows and an encoding of the new ones: the node table's runs on a helper thread while
// this one grows the others. Its staged file goes back where `write_nodes` would have put it, so
// the commit replaces the files in the same order either way.
Status write_nodes_beside(TopologyBuilder& builder, StagedList& staged,
                          const std::function<Status()>& others) {
  KW_TRY(create_dir(builder.root() / "topology"));
  KW_ASSIGN_OR_RETURN(auto batch, topology_nodes_batch(builder));
  const fs::path target = node_table_path(builder.root());
  TakenEntry taken = take_staged_entry(staged, target);
  StagedList own;
  if (taken.entry) own.push_back(std::move(*taken.entry));
  Status nodes = ok();
  Status rest = ok();
  {
    runtime::Overlapped growing([&] {
      nodes = stage_grown_topology_table(own, target, topology_node_schema(), std::move(batch),
                                         true);
    });
    rest = others();
    growing.join();
  }
  std::vector<StagedFile> grown = own.release();
  auto& entries = staged.mutable_entries();
  entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(taken.at),
                 std::make_move_iterator(grown.begin()), std::make_move_iterator(grown.end()));
  KW_TRY(nodes);
  builder.take_pending_nodes();
  return rest;
}

Status write_other_tables(TopologyBuilder& builder, StagedList& staged) {
  const bool indexed = has_adjacency_index(builder.root());
  KW_TRY(write_edges(builder, staged, indexed));
  if (builder.has_columnar_groups()) {
    KW_TRY(write_columnar_nodes(builder.root(), builder.typed_tables(), builder.timestamp(),
                                builder.take_columnar_nodes(), staged));
    std::vector<EdgeDelta> deltas;
    KW_TRY(write_columnar_edges(builder.root(), builder.typed_tables(), builder.timestamp(),
                                builder.take_columnar_edges(), staged,
                                indexed ? &deltas : nullptr));
    for (EdgeDelta& delta : deltas) builder.record_edge_delta(std::move(delta));
  }
  if (builder.has_pending_node_properties()) {
    KW_TRY(write_property_tables(builder.root(), staged, false,
                                 builder.take_pending_node_properties()));
  }
  if (builder.has_pending_edge_properties()) {
    KW_TRY(write_property_tables(builder.root(), staged, true,
                                 builder.take_pending_edge_properties()));
  }
  return ok();
}

}  // namespace

Status write_topology_generation(TopologyBuilder& builder, StagedList& staged) {
  // The builder found the workspace untorn when it opened, and the commit of what is staged here
  // looks again before it replaces anything. A thread with an I/O fault hook keeps every step on
  // itself, so the hook sees them all in order. Columnar node groups grow the node table too:
  // they must meet the row-by-row nodes staged first, so those writes go one after the other.
  if (builder.pending_nodes().empty() || !builder.has_pending_node_properties() ||
      builder.has_columnar_groups() || io_fault_hook_installed()) {
    KW_TRY(write_nodes(builder, staged));
    return write_other_tables(builder, staged);
  }
  return write_nodes_beside(builder, staged, [&] { return write_other_tables(builder, staged); });
}

void update_adjacency_after_write(const fs::path& root, uint64_t topology_generation,
                                  std::span<const EdgeDelta> deltas,
                                  const AdjacencyDeltaAppender& append_deltas) {
  if (!append_deltas) return;
  if (!has_adjacency_index(root)) return;
  (void)append_deltas(root, topology_generation, deltas);
}

Status flush_topology_builder(TopologyBuilder& builder, const AdjacencyDeltaAppender& append_deltas,
                              TopologyFileOps& ops) {
  StagedList staged;
  KW_TRY(write_topology_generation(builder, staged));
  // A cancelled call stops before its files replace the workspace's.
  if (CallCancellationScope::requested()) return fail(call_cancelled_error());
  const std::vector<EdgeDelta> deltas = builder.take_edge_deltas();
  KW_ASSIGN_OR_RETURN(const std::optional<uint64_t> generation,
                      commit_topology_files(std::move(staged), builder.root(), ops));
  if (generation) update_adjacency_after_write(builder.root(), *generation, deltas, append_deltas);
  return ok();
}

#undef KW_STORAGE_TRY

}  // namespace kw::storage
