#include "api/checkpoints/stored_graph_uuids.h"

#include "contract/arrow_status.h"

#include <arrow/api.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/checkpoints/checkpoint_graph_diff.h"
#include "api/checkpoints/sorted_runs.h"
#include "api/checkpoints/stored_graph_common.h"
#include "api/engine/engine.h"
#include "relational/parallel.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/catalog/topology_reads.h"
#include "storage/properties/property_files.h"
#include "storage/topology/table_schemas.h"

namespace kw::api {

namespace stored_graph {

// Whether a property table leaves a read of UUIDs only nothing to check in its cells, and the
// stored read would use it: every column of a handled type other than a list, one row per
// UUID. `columns` gets each batch's columns as the stored read takes them.
bool plain_property_rows(const storage::BatchList& batches, std::string_view key_column,
                         bool edge, size_t threads,
                         std::vector<std::vector<PropertyColumn>>& columns) {
  GraphUuidPieces keys;
  for (const auto& batch : batches) {
    if (batch->num_rows() == 0) {
      columns.emplace_back();
      continue;
    }
    const auto key = batch->GetColumnByName(std::string(key_column));
    const auto* uuids = dynamic_cast<const arrow::FixedSizeBinaryArray*>(key.get());
    if (uuids == nullptr || uuids->byte_width() != 16 || uuids->null_count() > 0) return false;
    std::vector<PropertyColumn> batch_columns;
    if (!property_columns(*batch, key_column, edge, batch_columns)) return false;
    for (const auto& column : batch_columns) {
      if (column.kind == ColumnKind::kList) return false;
    }
    columns.push_back(std::move(batch_columns));
    auto& piece = keys.emplace_back(static_cast<size_t>(uuids->length()));
    std::memcpy(piece.data(), uuids->GetValue(0), piece.size() * sizeof(GraphUuidKey));
  }
  // A UUID with two rows leaves the table to the query.
  return !uuids_repeat(keys, threads);
}

Result<std::optional<GraphUuidPieces>> stored_node_uuids(const KnotWright& engine,
                                                          const CancellationToken* cancellation,
                                                          size_t threads) {
  KW_TRY(check_token(cancellation));
  if (adopted_ontology(engine)) return std::nullopt;
  // The stored read looks at the catalog first; a failure there comes first here too.
  { KW_ASSIGN_OR_RETURN(auto catalog, engine.lock_runtime_catalog()); }
  const auto& root = engine.graph_workspace_path;
  KW_ASSIGN_OR_RETURN(const storage::BatchList properties,
                      storage::read_property_file(root, storage::kUntypedTableKey));
  std::vector<std::vector<PropertyColumn>> columns;
  if (!plain_property_rows(properties, "node_uuid", false, threads, columns)) {
    return std::nullopt;
  }
  KW_ASSIGN_OR_RETURN(const storage::BatchList nodes, storage::read_topology_nodes(root));
  std::vector<const arrow::FixedSizeBinaryArray*> uuids(nodes.size(), nullptr);
  for (size_t b = 0; b < nodes.size(); ++b) {
    const auto& batch = nodes[b];
    if (batch->num_rows() == 0) continue;
    uuids[b] =
        dynamic_cast<const arrow::FixedSizeBinaryArray*>(batch->GetColumnByName("node_uuid").get());
    const auto* type_ids =
        dynamic_cast<const arrow::ListArray*>(batch->GetColumnByName("type_ids").get());
    if (uuids[b] == nullptr || uuids[b]->byte_width() != 16 || type_ids == nullptr ||
        type_ids->values()->type_id() != arrow::Type::UINT32) {
      return fail(graph_mismatch("logical graph UUID column is incompatible"));
    }
  }
  GraphUuidPieces out(nodes.size());
  for (size_t b = 0; b < nodes.size(); ++b) {
    // Every node is an entity of the family; the first without a UUID is the failure.
    if (uuids[b] != nullptr && uuids[b]->null_count() > 0) {
      return fail(graph_mismatch("logical graph UUID is invalid"));
    }
  }
  KW_TRY(check_token(cancellation));
  (void)relational::parallel_for(nodes.size(), threads, [&](size_t b) -> relational::RelStatus {
    if (uuids[b] == nullptr) return {};
    out[b].resize(static_cast<size_t>(uuids[b]->length()));
    std::memcpy(out[b].data(), uuids[b]->GetValue(0), out[b].size() * sizeof(GraphUuidKey));
    return {};
  });
  return std::optional<GraphUuidPieces>(std::move(out));
}

// The bytes of relationship row groups read side by side at most, about.
constexpr int64_t kEdgeGroupBytesInFlight = int64_t{64} << 20;

// What reading one row group of a relationship file gave: its failure, or its rows and the
// UUIDs of the relationships between stored nodes, or the failure the first of them met.
struct EdgeGroupRead {
  std::optional<KwError> read_error;
  int64_t rows = 0;
  bool pending = false;  // a batch with rows, which the stored read would build
  bool incompatible = false;
  std::optional<KwError> build_error;
  std::vector<GraphUuidKey> uuids;
};

void take_edge_batch(const arrow::RecordBatch& batch, const NodeMembership& members,
                     EdgeGroupRead& group) {
  const auto column = [&batch](const char* name) {
    return dynamic_cast<const arrow::FixedSizeBinaryArray*>(batch.GetColumnByName(name).get());
  };
  const auto* edge_uuids = column("edge_uuid");
  const auto* src = column("src_uuid");
  const auto* dst = column("dst_uuid");
  const auto types = batch.GetColumnByName("rel_type_name");
  if (edge_uuids == nullptr || src == nullptr || dst == nullptr ||
      (types != nullptr && dynamic_cast<const arrow::StringArray*>(types.get()) == nullptr) ||
      edge_uuids->byte_width() != 16 || src->byte_width() != 16 || dst->byte_width() != 16) {
    group.incompatible = true;
    return;
  }
  if (group.incompatible || group.build_error) return;
  const auto ids = [&batch](const char* name) {
    return dynamic_cast<const arrow::UInt64Array*>(batch.GetColumnByName(name).get());
  };
  const auto* src_ids = ids("src_id");
  const auto* dst_ids = ids("dst_id");
  const bool by_id = members.by_id() && src_ids != nullptr && dst_ids != nullptr;
  // The UUID set is made from the file's schema before the groups are read; a batch unlike
  // that schema is not the file that was opened.
  if (!by_id && !members.has_uuids()) {
    group.incompatible = true;
    return;
  }
  const bool nulls = src->null_count() > 0 || dst->null_count() > 0 || edge_uuids->null_count() > 0;
  auto& out = group.uuids;
  const size_t start = out.size();
  out.resize(start + static_cast<size_t>(batch.num_rows()));
  size_t at = start;
  const uint8_t* values = edge_uuids->GetValue(0);
  for (int64_t row = 0; row < batch.num_rows(); ++row) {
    if (nulls) {
      if (src->IsNull(row) || dst->IsNull(row)) continue;
    }
    const bool matched = by_id ? members.has_id(*src_ids, row) && members.has_id(*dst_ids, row)
                               : members.has_uuid(src->GetValue(row)) &&
                                     members.has_uuid(dst->GetValue(row));
    if (!matched) continue;
    if (nulls && edge_uuids->IsNull(row)) {
      group.build_error = graph_mismatch("logical graph UUID is invalid");
      break;
    }
    std::memcpy(out[at++].data(), values + row * 16, sizeof(GraphUuidKey));
  }
  out.resize(at);
}

Result<std::optional<GraphUuidPieces>> stored_edge_uuids(const KnotWright& engine,
                                                          const CancellationToken* cancellation,
                                                          size_t threads) {
  KW_TRY(check_token(cancellation));
  if (adopted_ontology(engine)) return std::nullopt;
  const auto& root = engine.graph_workspace_path;
  KW_ASSIGN_OR_RETURN(const auto tables, storage::list_edge_property_tables(root));
  ColumnTypes column_types;
  const auto union_schema = storage::topology_union_edge_schema();
  for (const auto& table : tables) {
    KW_ASSIGN_OR_RETURN(const storage::BatchList batches,
                        storage::read_edge_property_file(root, table));
    std::vector<std::vector<PropertyColumn>> columns;
    if (!plain_property_rows(batches, "edge_uuid", true, threads, columns) ||
        !edge_columns_handled(columns, *union_schema, column_types)) {
      return std::nullopt;
    }
  }
  KW_ASSIGN_OR_RETURN(const storage::BatchList nodes, storage::read_topology_nodes(root));
  KW_ASSIGN_OR_RETURN(NodeMembership members, NodeMembership::of(nodes));
  GraphUuidPieces out;
  const auto edge_dir = storage::topology_edges_dir(root);
  KW_ASSIGN_OR_RETURN(const std::vector<std::string> stems, storage::list_parquet_stems(edge_dir));
  for (const auto& stem : stems) {
    KW_TRY(check_token(cancellation));
    const auto path = edge_dir / (stem + ".parquet");
    KW_ASSIGN_OR_RETURN(const storage::OpenedParquet opened, storage::open_parquet(path));
    const auto id_column = [&opened](const char* name) {
      const auto field = opened.schema->GetFieldByName(name);
      return field != nullptr && field->type()->id() == arrow::Type::UINT64;
    };
    // Made before the groups are read side by side, which only look it up.
    if (!members.by_id() || !id_column("src_id") || !id_column("dst_id")) members.need_uuids();
    const int groups = opened.reader->num_row_groups();
    std::vector<EdgeGroupRead> reads(static_cast<size_t>(std::max(groups, 0)));
    // Each worker decodes whole row groups with a reader of its own, so only one group's
    // batches per worker are held at a time. A group after one that failed to read is never
    // answered, so it is not read.
    std::atomic<int> next_group{0};
    std::atomic<int> failed_read{groups};
    // A worker holds a group's column chunks and what they decode to: the workers are as many
    // as keep that within a bound, whatever the number of cores.
    const auto metadata = opened.reader->parquet_reader()->metadata();
    int64_t group_bytes = 1;
    for (int g = 0; g < groups; ++g) {
      group_bytes = std::max(group_bytes, metadata->RowGroup(g)->total_byte_size());
    }
    const auto bounded = static_cast<size_t>(
        std::max<int64_t>(1, kEdgeGroupBytesInFlight / (2 * group_bytes)));
    const size_t workers = std::max<size_t>(1, std::min({threads, reads.size(), bounded}));
    (void)relational::parallel_for(workers, workers, [&](size_t) -> relational::RelStatus {
      std::optional<storage::OpenedParquet> own;
      for (int g = next_group++; g < groups; g = next_group++) {
        EdgeGroupRead& group = reads[static_cast<size_t>(g)];
        if (g > failed_read.load() || (cancellation != nullptr && cancellation->cancelled())) {
          continue;
        }
        const auto failed = [&](KwError error) {
          group.read_error = std::move(error);
          int seen = failed_read.load();
          while (g < seen && !failed_read.compare_exchange_weak(seen, g)) {
          }
        };
        if (!own) {
          auto reopened = storage::open_parquet(path, false, /*in_place=*/true);
          if (!reopened) {
            failed(reopened.error());
            continue;
          }
          own.emplace(std::move(*reopened));
          own->reader->set_use_threads(false);
        }
        auto reader = own->reader->GetRecordBatchReader(std::vector<int>{g});
        if (!reader.ok()) {
          failed(from_arrow(reader.status(), &KwError::storage));
          continue;
        }
        while (true) {
          std::shared_ptr<arrow::RecordBatch> batch;
          if (const auto read = (*reader)->ReadNext(&batch); !read.ok()) {
            failed(from_arrow(read, &KwError::storage));
            break;
          }
          if (batch == nullptr) break;
          group.rows += batch->num_rows();
          if (batch->num_rows() == 0) continue;
          group.pending = true;
          take_edge_batch(*batch, members, group);
        }
      }
      return {};
    });
    // The groups answered in the order of a read in turn: each group read, and the rows
    // pending built whenever they reach a flush's worth; a read failure comes before the
    // records of the groups pending when it was met.
    int64_t rows = 0;
    int64_t pending_rows = 0;
    std::vector<size_t> pending;
    const auto flush = [&]() -> Status {
      for (const size_t g : pending) {
        if (reads[g].incompatible) {
          return fail(graph_mismatch("logical graph UUID column is incompatible"));
        }
      }
      for (const size_t g : pending) {
        KW_TRY(check_token(cancellation));
        if (reads[g].build_error) return fail(*reads[g].build_error);
      }
      for (const size_t g : pending) out.push_back(std::move(reads[g].uuids));
      pending.clear();
      return ok();
    };
    for (size_t g = 0; g < reads.size(); ++g) {
      KW_TRY(check_token(cancellation));
      EdgeGroupRead& group = reads[g];
      if (group.read_error) return fail(std::move(*group.read_error));
      rows += group.rows;
      if (group.pending) {
        pending_rows += group.rows;
        pending.push_back(g);
      }
      if (pending_rows >= kPendingRows) {
        KW_TRY(flush());
        pending_rows = 0;
      }
    }
    KW_TRY(flush());
    KW_TRY(storage::check_rows_read(opened, rows, path));
  }
  return std::optional<GraphUuidPieces>(std::move(out));
}
}  // namespace stored_graph

Result<std::optional<GraphUuidPieces>> read_stored_graph_uuids(
    const KnotWright& engine, bool nodes, const CancellationToken* cancellation, size_t threads) {
  const size_t workers = threads == 0 ? logical_graph_threads() : threads;
  return nodes ? stored_graph::stored_node_uuids(engine, cancellation, workers)
               : stored_graph::stored_edge_uuids(engine, cancellation, workers);
}
}  // namespace kw::api
