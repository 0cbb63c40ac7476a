#include "storage/topology/topology_writer.h"

#include <unordered_map>

#include <arrow/api.h>

#include "storage/project/legacy_node_upgrade.h"
#include "storage/topology/columnar_writer.h"
#include "storage/topology/file_stem.h"
#include "storage/topology/generation_counters.h"
#include "storage/topology/property_append.h"
#include "storage/topology/property_identities.h"
#include "storage/topology/property_files.h"
#include "storage/topology/property_table.h"
#include "storage/topology/property_updates.h"
#include "storage/topology/table_schemas.h"
#include "storage/topology/workspace_integrity.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

KwError storage_error(const arrow::Status& status) { return KwError::storage(status.ToString()); }

#define KW_STORAGE_TRY(expr)                                                   \
  do {                                                                         \
    ::arrow::Status kw_storage_status_ = (expr);                               \
    if (!kw_storage_status_.ok()) return fail(storage_error(kw_storage_status_)); \
  } while (false)

Status create_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(KwError::storage(ec.message() + ": " + dir.string()));
  return ok();
}

Result<std::shared_ptr<arrow::Array>> uuid_column(std::span<const EntityUuid* const> uuids) {
  arrow::FixedSizeBinaryBuilder builder(arrow::fixed_size_binary(16));
  KW_STORAGE_TRY(builder.Reserve(static_cast<int64_t>(uuids.size())));
  for (const EntityUuid* uuid : uuids) builder.UnsafeAppend(uuid->data());
  std::shared_ptr<arrow::Array> out;
  KW_STORAGE_TRY(builder.Finish(&out));
  return out;
}

Result<std::shared_ptr<arrow::Array>> uint64_column(std::span<const uint64_t> values) {
  arrow::UInt64Builder builder;
  KW_STORAGE_TRY(builder.AppendValues(values.data(), static_cast<int64_t>(values.size())));
  std::shared_ptr<arrow::Array> out;
  KW_STORAGE_TRY(builder.Finish(&out));
  return out;
}

// The stored rows of a topology table (staged version first) followed by the new batch, under
// the table's schema. A stored table that cannot be read fails the write.
Status append_and_stage(StagedList& staged, const fs::path& target,
                        const std::shared_ptr<arrow::Schema>& schema,
                        std::shared_ptr<arrow::RecordBatch> batch, bool node_table) {
  // The usual case: the new rows become a row group behind the stored ones, which are neither
  // decoded nor encoded again.
  const std::shared_ptr<arrow::RecordBatch> added[] = {
      arrow::RecordBatch::Make(schema, batch->num_rows(), batch->columns())};
  KW_ASSIGN_OR_RETURN(const bool appended, stage_appended_rows(staged, target, schema, added));
  if (appended) return ok();
  KW_ASSIGN_OR_RETURN(auto stored, read_staged_table(staged, target));
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  if (stored) {
    std::shared_ptr<arrow::RecordBatch> current = std::move(*stored);
    if (node_table) {
      KW_ASSIGN_OR_RETURN(current, upgrade_legacy_node_batch(current));
    }
    batches.push_back(std::move(current));
  }
  KW_ASSIGN_OR_RETURN(auto combined, append_batch_and_concat(schema, std::move(batches),
                                                             std::move(batch)));
  const std::shared_ptr<arrow::RecordBatch> out[] = {std::move(combined)};
  return stage_table_file(staged, target, schema, out);
}

Status write_nodes(TopologyBuilder& builder, StagedList& staged) {
  if (builder.pending_nodes().empty()) return ok();
  KW_TRY(create_dir(builder.root() / "topology"));
  KW_ASSIGN_OR_RETURN(auto batch, topology_nodes_batch(builder));
  KW_TRY(append_and_stage(staged, node_table_path(builder.root()), topology_node_schema(),
                          std::move(batch), true));
  builder.take_pending_nodes();
  return ok();
}

Result<std::shared_ptr<arrow::RecordBatch>> edges_batch(const std::vector<PendingEdge>& edges,
                                                        bool exploratory, int64_t timestamp) {
  std::vector<const EntityUuid*> edge_uuids, src_uuids, dst_uuids;
  std::vector<uint64_t> edge_ids, src_ids, dst_ids;
  arrow::StringBuilder rel_types;
  for (const PendingEdge& edge : edges) {
    edge_uuids.push_back(&edge.edge_uuid);
    src_uuids.push_back(&edge.src_uuid);
    dst_uuids.push_back(&edge.dst_uuid);
    edge_ids.push_back(edge.edge_id);
    src_ids.push_back(edge.src_id);
    dst_ids.push_back(edge.dst_id);
    if (exploratory) KW_STORAGE_TRY(rel_types.Append(edge.rel_type.value_or("")));
  }
  std::vector<std::shared_ptr<arrow::Array>> columns;
  for (const auto* uuids : {&edge_uuids, &src_uuids, &dst_uuids}) {
    KW_ASSIGN_OR_RETURN(auto column, uuid_column(*uuids));
    columns.push_back(std::move(column));
  }
  for (const auto* ids : {&edge_ids, &src_ids, &dst_ids}) {
    KW_ASSIGN_OR_RETURN(auto column, uint64_column(*ids));
    columns.push_back(std::move(column));
  }
  KW_ASSIGN_OR_RETURN(auto created, repeated_timestamp_column(timestamp,
                                                              static_cast<int64_t>(edges.size())));
  columns.push_back(std::move(created));
  const auto& schema = exploratory ? topology_union_edge_schema() : topology_edge_schema();
  if (exploratory) {
    std::shared_ptr<arrow::Array> names;
    KW_STORAGE_TRY(rel_types.Finish(&names));
    columns.push_back(std::move(names));
  }
  auto batch = arrow::RecordBatch::Make(schema, static_cast<int64_t>(edges.size()), columns);
  KW_STORAGE_TRY(batch->Validate());
  return batch;
}

Status write_edges(TopologyBuilder& builder, StagedList& staged) {
  if (!builder.has_pending_edges()) return ok();
  const fs::path dir = edge_table_dir(builder.root());
  KW_TRY(create_dir(dir));
  auto tables = builder.take_pending_edges();
  for (auto& [key, edges] : tables) {
    KW_TRY(require_plain_file_stem(key));
    const bool exploratory = key == kExploratoryTableKey;
    for (const PendingEdge& edge : edges) {
      builder.record_edge_delta(
          EdgeDelta{edge.rel_type.value_or(key), edge.edge_id, edge.src_id, edge.dst_id});
    }
    KW_ASSIGN_OR_RETURN(auto batch, edges_batch(edges, exploratory, builder.timestamp()));
    // The pending rows are in the batch now; free them before the table is read and written.
    std::vector<PendingEdge>().swap(edges);
    KW_TRY(append_and_stage(staged, dir / (key + ".parquet"),
                            exploratory ? topology_union_edge_schema() : topology_edge_schema(),
                            std::move(batch), false));
  }
  return ok();
}

Status write_property_tables(const fs::path& root, StagedList& staged, bool edge,
                             std::map<std::string, std::vector<PendingProperties>> tables) {
  for (auto& [key, records] : tables) {
    KW_ASSIGN_OR_RETURN(const fs::path target, edge ? edge_property_table_path(root, key)
                                                    : node_property_table_path(root, key));
    KW_ASSIGN_OR_RETURN(const auto batches, read_property_table(staged, target));
    std::vector<PropertyRow> pending;
    pending.reserve(records.size());
    for (PendingProperties& record : records) {
      pending.push_back(PropertyRow{record.uuid, std::move(record.properties)});
    }
    // New entities, one record each: their rows are appended column by column, the stored rows
    // untouched, and the stored identities come from the cache when it knows this version.
    const auto staged_temp = staged_path_of(staged, target);
    const auto stamp = table_file_stamp(staged_temp ? *staged_temp : target);
    auto& identities = PropertyIdentityCache::shared();
    KW_ASSIGN_OR_RETURN(auto appended,
                        plan_property_append(edge, key, batches, pending,
                                             stamp ? identities.find(target, *stamp) : nullptr));
    if (appended) {
      // When the table keeps its columns, only the new rows are encoded, as one more row group.
      const int64_t rows = appended->tail.empty() ? 0 : appended->tail.front()->length();
      const std::shared_ptr<arrow::RecordBatch> added[] = {
          arrow::RecordBatch::Make(appended->schema, rows, appended->tail)};
      KW_ASSIGN_OR_RETURN(const bool grown,
                          stage_appended_rows(staged, target, appended->schema, added));
      if (!grown) {
        KW_ASSIGN_OR_RETURN(const auto table, appended_table(*appended, batches));
        KW_TRY(write_property_table(staged, root, edge ? kEdgePropertyDir : kNodePropertyDir, key,
                                    table));
      }
      if (const auto written = staged_path_of(staged, target)) {
        if (const auto written_stamp = table_file_stamp(*written)) {
          identities.keep(target, *written_stamp, std::move(appended->identities));
        }
      }
      continue;
    }
    KW_ASSIGN_OR_RETURN(auto decoded, edge ? decode_edge_property_rows(batches)
                                           : decode_node_property_rows(batches));
    std::vector<PropertyRow> rows = collapse_property_rows(std::move(decoded));
    std::unordered_map<EntityUuid, size_t, UuidHasher> index;
    index.reserve(rows.size() + pending.size());
    for (size_t i = 0; i < rows.size(); ++i) index.try_emplace(rows[i].uuid, i);
    for (PropertyRow& record : pending) {
      const auto [it, inserted] = index.try_emplace(record.uuid, rows.size());
      if (inserted) {
        rows.push_back(std::move(record));
        continue;
      }
      for (auto& [name, value] : record.properties) {
        rows[it->second].properties.insert_or_assign(name, std::move(value));
      }
    }
    if (rows.empty()) continue;
    KW_ASSIGN_OR_RETURN(const PropertyTableColumns table, edge ? build_edge_property_table(key, rows)
                                                        : build_node_property_table(key, rows));
    KW_TRY(write_property_table(staged, root, edge ? kEdgePropertyDir : kNodePropertyDir, key,
                                table));
  }
  return ok();
}

}  // namespace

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
  KW_ASSIGN_OR_RETURN(auto uuid_array, uuid_column(uuids));
  columns.push_back(std::move(uuid_array));
  KW_ASSIGN_OR_RETURN(auto id_array, uint64_column(ids));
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

Status write_topology_generation(TopologyBuilder& builder, StagedList& staged) {
  KW_TRY(require_untorn_workspace(builder.root()));
  KW_TRY(write_nodes(builder, staged));
  KW_TRY(write_edges(builder, staged));
  if (builder.has_columnar_groups()) {
    KW_TRY(write_columnar_nodes(builder.root(), builder.typed_tables(), builder.timestamp(),
                                builder.take_columnar_nodes(), staged));
    // Edge deltas feed only an adjacency index that exists; a bulk load of millions of edges
    // should not hold one per edge otherwise.
    std::error_code ec;
    std::vector<EdgeDelta> deltas;
    const bool indexed = fs::is_directory(builder.root() / "indexes" / "adjacency", ec);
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

void update_adjacency_after_write(const fs::path& root, uint64_t topology_generation,
                                  std::span<const EdgeDelta> deltas,
                                  const AdjacencyDeltaAppender& append_deltas) {
  if (!append_deltas) return;
  std::error_code ec;
  if (!fs::is_directory(root / "indexes" / "adjacency", ec)) return;
  (void)append_deltas(root, topology_generation, deltas);
}

Status flush_topology_builder(TopologyBuilder& builder, const AdjacencyDeltaAppender& append_deltas,
                              TopologyFileOps& ops) {
  StagedList staged;
  KW_TRY(write_topology_generation(builder, staged));
  const std::vector<EdgeDelta> deltas = builder.take_edge_deltas();
  KW_ASSIGN_OR_RETURN(const std::optional<uint64_t> generation,
                      commit_topology_files(std::move(staged), builder.root(), ops));
  if (generation) update_adjacency_after_write(builder.root(), *generation, deltas, append_deltas);
  return ok();
}

}  // namespace kw::storage
