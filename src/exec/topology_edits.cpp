/*
 * Edits topology and property tables by rewriting them whole: a table is read into record batches,
 * rows are dropped or label lists rebuilt, and the result is staged in the caller's StagedList,
 * which nothing here commits. Reading prefers the version already staged, so successive edits
 * under one list build on each other. Deleting nodes leaves edge rows alone; a caller that wants
 * those gone collects them with find_incident_edges and passes them to delete_topology_edges. That
 * lookup must come before the nodes are deleted under the same list, because it finds them through
 * the node table.
 */
#include "exec/topology_edits.h"

#include "contract/arrow_status.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <algorithm>

#include "storage/catalog/file_utils.h"
#include "storage/catalog/parquet_io.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/catalog/topology_reads.h"
#include "storage/topology/table_schemas.h"

namespace kw::exec {
namespace {

namespace fs = std::filesystem;
using storage::BatchList;

KwError storage_text(const arrow::Status& status) { return from_arrow(status, &KwError::storage); }

// Copies no more than an EntityUuid holds; a narrower value leaves the remaining bytes zero.
EntityUuid uuid_of(const arrow::FixedSizeBinaryArray& array, int64_t row) {
  EntityUuid out{};
  const auto view = array.GetView(row);
  std::copy_n(view.data(), std::min<size_t>(view.size(), out.size()), out.begin());
  return out;
}

// Null stands for both a missing column and one of another type, and callers turn it into a
// storage error. The array is owned by the batch, so the pointer must not be kept beyond it.
const arrow::FixedSizeBinaryArray* fixed_binary(const arrow::RecordBatch& batch,
                                                const std::string& name) {
  const auto column = batch.GetColumnByName(name);
  if (column == nullptr || column->type_id() != arrow::Type::FIXED_SIZE_BINARY) return nullptr;
  return static_cast<const arrow::FixedSizeBinaryArray*>(column.get());
}

// The source of a table for this write: its staged version, else the file; none when neither
// exists.
Result<std::optional<BatchList>> read_source(const storage::StagedList& staged,
                                             const fs::path& table,
                                             const std::shared_ptr<arrow::Schema>& schema) {
  fs::path source = table;
  // A second edit of a table has to start from the first one's result; reading the committed file
  // instead would bring back rows already dropped.
  if (auto temp = storage::staged_path_of(staged, table)) source = *temp;
  std::error_code ec;
  if (!fs::exists(fs::status(source, ec))) return std::optional<BatchList>();
  // With a null schema the file's own schema decides which columns are read.
  auto file_schema = schema != nullptr ? schema : storage::read_parquet_schema(source);
  if (file_schema == nullptr) return std::optional<BatchList>();
  KW_ASSIGN_OR_RETURN(auto batches, storage::read_parquet_batches(source, file_schema));
  return std::optional<BatchList>(std::move(batches));
}

// Filters each batch by its keep mask; returns the kept batches and the number dropped.
Result<std::pair<BatchList, uint64_t>> drop_rows(const BatchList& batches, const std::string& key,
                                                 const UuidSet& keys) {
  BatchList kept;
  uint64_t dropped = 0;
  for (const auto& batch : batches) {
    KW_ASSIGN_OR_RETURN(auto mask, uuid_keep_mask(*batch, key, keys));
    // No mask means that no row of this batch goes, so the batch is passed on unfiltered. A batch
    // that loses all its rows still stays in the list, with zero rows.
    if (!mask) {
      kept.push_back(batch);
      continue;
    }
    dropped += static_cast<uint64_t>((*mask)->false_count());
    auto filtered = arrow::compute::Filter(batch, *mask);
    if (!filtered.ok()) return fail(storage_text(filtered.status()));
    kept.push_back(filtered->record_batch());
  }
  return std::pair{std::move(kept), dropped};
}

// Puts the batches under one schema and stages them as a single batch. Columns are matched by
// position, not by name, so they must already have the order and types of `schema`.
Status stage_batches(storage::StagedList& staged, const fs::path& target,
                     const std::shared_ptr<arrow::Schema>& schema, const BatchList& batches) {
  BatchList conformed;
  for (const auto& batch : batches) {
    // Table::FromRecordBatches rejects batches whose schema differs from the given one, hence the
    // relabelling first.
    conformed.push_back(arrow::RecordBatch::Make(schema, batch->num_rows(), batch->columns()));
  }
  auto table = arrow::Table::FromRecordBatches(schema, conformed);
  if (!table.ok()) return fail(storage_text(table.status()));
  // A table that lost all its rows is still staged, as a file without rows, and that file replaces
  // the old content.
  auto combined = (*table)->CombineChunksToBatch();
  if (!combined.ok()) return fail(storage_text(combined.status()));
  const std::vector<std::shared_ptr<arrow::RecordBatch>> one = {*combined};
  return storage::stage_parquet_file(staged, target, schema, one);
}

// The schema of a table as this write sees it; null only when the table is absent. A table that
// exists but cannot be opened fails: skipping it would report a deletion whose rows stay.
Result<std::shared_ptr<arrow::Schema>> schema_of(const storage::StagedList& staged,
                                                 const fs::path& file) {
  const auto temp = storage::staged_path_of(staged, file);
  const fs::path& path = temp ? *temp : file;
  KW_ASSIGN_OR_RETURN(auto opened, storage::open_parquet_if_exists(path));
  if (!opened) return std::shared_ptr<arrow::Schema>{};
  return opened->schema;
}

}  // namespace

// The tables of one folder as this write sees them: the committed files and the tables staged
// in it, a staged new table included, in path order.
Result<std::vector<fs::path>> staged_tables_of(const storage::StagedList& staged,
                                               const fs::path& root, const char* dir) {
  KW_ASSIGN_OR_RETURN(auto files, storage::list_parquet_files(root, fs::path(dir)));
  const fs::path folder = (root / dir).lexically_normal();
  for (const auto& entry : staged.entries()) {
    const fs::path target = entry.target.lexically_normal();
    // Only Parquet files directly in the folder count. Both sides are normalized because the
    // comparison is purely textual.
    if (target.parent_path() != folder || target.extension() != ".parquet") continue;
    // A staged rewrite of a committed table is already listed under its target. The result holds
    // target paths, never temporary ones; read_source and schema_of find the staged version from
    // them.
    const bool listed = std::any_of(files.begin(), files.end(), [&](const fs::path& file) {
      return storage::same_table_path(file, target);
    });
    if (!listed) files.push_back(entry.target);
  }
  std::sort(files.begin(), files.end());
  return files;
}

Result<std::optional<std::shared_ptr<arrow::BooleanArray>>> uuid_keep_mask(
    const arrow::RecordBatch& batch, const std::string& column, const UuidSet& deleted) {
  const auto* keys = fixed_binary(batch, column);
  // The column is checked before the early return, so a table without its key column fails even
  // when there is nothing to delete.
  if (keys == nullptr) return fail(KwError::storage("file missing " + column + " column"));
  if (deleted.empty() || batch.num_rows() == 0) {
    return std::optional<std::shared_ptr<arrow::BooleanArray>>();
  }
  arrow::BooleanBuilder builder;
  if (auto st = builder.Reserve(batch.num_rows()); !st.ok()) return fail(storage_text(st));
  bool any = false;
  for (int64_t row = 0; row < batch.num_rows(); ++row) {
    // For rows A, B, C and the set {B} the mask becomes true, false, true, and drop_rows counts
    // one false. Rows of a key column that is not 16 bytes wide are kept without a lookup.
    const bool keep = keys->byte_width() != 16 || !deleted.contains(uuid_of(*keys, row));
    any = any || !keep;
    // The unchecked append relies on the Reserve above for one slot per row.
    builder.UnsafeAppend(keep);
  }
  if (!any) return std::optional<std::shared_ptr<arrow::BooleanArray>>();
  std::shared_ptr<arrow::BooleanArray> mask;
  if (auto st = builder.Finish(&mask); !st.ok()) return fail(storage_text(st));
  return std::optional(std::move(mask));
}

Result<std::vector<EntityUuid>> find_incident_edges(const fs::path& root, const UuidSet& nodes) {
  // With an empty staged list every table is read from its committed file.
  return find_incident_edges(storage::StagedList{}, root, nodes);
}

Result<std::vector<EntityUuid>> find_incident_edges(const storage::StagedList& staged,
                                                    const fs::path& root, const UuidSet& nodes) {
  std::vector<EntityUuid> out;
  if (nodes.empty()) return out;
  KW_ASSIGN_OR_RETURN(auto node_source,
                      read_source(staged, storage::topology_nodes_path(root), nullptr));
  if (!node_source) return out;
  KW_ASSIGN_OR_RETURN(const auto node_batches, storage::upgrade_node_batches(*node_source));
  // Edge rows name their ends by numeric id, not by UUID, so the given nodes are first translated
  // through the node table. UUIDs without a node row are ignored; if none is found, no edge file
  // is opened.
  std::unordered_set<uint64_t> ids;
  for (const auto& batch : node_batches) {
    const auto* uuids = fixed_binary(*batch, "node_uuid");
    if (uuids == nullptr) return fail(KwError::storage("nodes file missing node_uuid"));
    KW_ASSIGN_OR_RETURN(auto node_ids, storage::uint64_column(*batch, "node_id"));
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      if (nodes.contains(uuid_of(*uuids, row))) ids.insert(node_ids->Value(row));
    }
  }
  if (ids.empty()) return out;
  KW_ASSIGN_OR_RETURN(auto files, staged_tables_of(staged, root, "topology/edges"));
  UuidSet listed;
  for (const auto& file : files) {
    KW_ASSIGN_OR_RETURN(auto source, read_source(staged, file, nullptr));
    if (!source) continue;
    for (const auto& batch : *source) {
      const auto* uuids = fixed_binary(*batch, "edge_uuid");
      if (uuids == nullptr) return fail(KwError::storage("edge file missing edge_uuid"));
      KW_ASSIGN_OR_RETURN(auto src, storage::uint64_column(*batch, "src_id"));
      KW_ASSIGN_OR_RETURN(auto dst, storage::uint64_column(*batch, "dst_id"));
      for (int64_t row = 0; row < batch->num_rows(); ++row) {
        // One matching end is enough, and an edge with both ends in the set, such as a self-loop,
        // still passes just once. `listed` catches a UUID that appears again in another row or
        // file, while `out` keeps the order of first sight.
        if (!ids.contains(src->Value(row)) && !ids.contains(dst->Value(row))) continue;
        const auto uuid = uuid_of(*uuids, row);
        if (listed.insert(uuid).second) out.push_back(uuid);
      }
    }
  }
  return out;
}

Result<uint64_t> remove_rows_by_key(storage::StagedList& staged, const fs::path& table,
                                    const std::shared_ptr<arrow::Schema>& schema,
                                    const std::string& key, const UuidSet& keys) {
  KW_ASSIGN_OR_RETURN(auto source, read_source(staged, table, schema));
  if (!source) return uint64_t{0};
  KW_ASSIGN_OR_RETURN(auto result, drop_rows(*source, key, keys));
  // Returning before the staging step avoids rewriting a table in which no key matched.
  if (result.second == 0) return uint64_t{0};
  // front() is valid here: a nonzero drop count means that at least one batch was read, and
  // drop_rows keeps every batch.
  const auto out_schema = schema != nullptr ? schema : result.first.front()->schema();
  KW_TRY(stage_batches(staged, table, out_schema, result.first));
  return result.second;
}

Result<uint64_t> delete_topology_edges(storage::StagedList& staged, const fs::path& root,
                                       const UuidSet& edges) {
  if (edges.empty()) return uint64_t{0};
  uint64_t total = 0;
  KW_ASSIGN_OR_RETURN(auto files, staged_tables_of(staged, root, "topology/edges"));
  for (const auto& file : files) {
    // The schema is looked up per file and passed on, so the rewritten table keeps its own
    // columns.
    KW_ASSIGN_OR_RETURN(const auto schema, schema_of(staged, file));
    if (schema == nullptr) continue;
    KW_ASSIGN_OR_RETURN(auto n, remove_rows_by_key(staged, file, schema, "edge_uuid", edges));
    total += n;
  }
  KW_ASSIGN_OR_RETURN(auto props, staged_tables_of(staged, root, "edge_properties"));
  for (const auto& file : props) {
    KW_ASSIGN_OR_RETURN(const auto schema, schema_of(staged, file));
    if (schema == nullptr) continue;
    // The property rows dropped are left out of the total, which counts edges and not rows across
    // tables.
    KW_TRY(remove_rows_by_key(staged, file, schema, "edge_uuid", edges));
  }
  return total;
}

Result<uint64_t> delete_topology_nodes(storage::StagedList& staged, const fs::path& root,
                                       const UuidSet& nodes) {
  if (nodes.empty()) return uint64_t{0};
  // Property rows go first and independently of the node table: they are staged for removal even
  // when the node table is absent or holds none of the nodes and the result is 0.
  KW_ASSIGN_OR_RETURN(auto props, staged_tables_of(staged, root, "properties"));
  for (const auto& file : props) {
    KW_ASSIGN_OR_RETURN(const auto schema, schema_of(staged, file));
    if (schema == nullptr) continue;
    KW_TRY(remove_rows_by_key(staged, file, schema, "node_uuid", nodes));
  }
  const fs::path table = storage::topology_nodes_path(root);
  KW_ASSIGN_OR_RETURN(auto source, read_source(staged, table, nullptr));
  if (!source) return uint64_t{0};
  KW_ASSIGN_OR_RETURN(auto upgraded, storage::upgrade_node_batches(*source));
  KW_ASSIGN_OR_RETURN(auto result, drop_rows(upgraded, "node_uuid", nodes));
  if (result.second == 0) return uint64_t{0};
  // The rows come from the upgraded batches, so they are staged under the current node schema and
  // not under the one the file was read with.
  KW_TRY(stage_batches(staged, table, storage::topology_node_schema(), result.first));
  return result.second;
}

// Rebuilds the type_ids list of every node row, removals before additions. With labels 1 and 2,
// removing {2} and adding {2, 3} first leaves 1 and then gives 1, 2, 3, counted as one removed and
// two added. A label in both sets therefore ends up present. UUIDs without a node row change
// nothing and are not reported.
Result<LabelCounts> apply_label_changes(storage::StagedList& staged, const fs::path& root,
                                        const LabelChanges& additions,
                                        const LabelChanges& removals) {
  LabelCounts counts;
  if (additions.empty() && removals.empty()) return counts;
  const fs::path table = storage::topology_nodes_path(root);
  KW_ASSIGN_OR_RETURN(auto source, read_source(staged, table, storage::topology_node_schema()));
  if (!source) return counts;
  KW_ASSIGN_OR_RETURN(auto upgraded, storage::upgrade_node_batches(*source));
  BatchList out;
  for (const auto& batch : upgraded) {
    const auto* uuids = fixed_binary(*batch, "node_uuid");
    if (uuids == nullptr) return fail(KwError::storage("node topology missing node_uuid"));
    const int index = batch->schema()->GetFieldIndex("type_ids");
    if (index < 0 || batch->column(index)->type_id() != arrow::Type::LIST) {
      return fail(KwError::storage("node topology missing type_ids"));
    }
    const auto& lists = static_cast<const arrow::ListArray&>(*batch->column(index));
    if (lists.value_type()->id() != arrow::Type::UINT32) {
      return fail(KwError::storage("node type_ids are not UInt32"));
    }
    // The child array is read with absolute positions: value_offset already accounts for a sliced
    // list array, so no further offset may be added.
    const auto& values = static_cast<const arrow::UInt32Array&>(*lists.values());
    // The list type is spelled out because the builder's default would declare the items nullable.
    auto item = arrow::field("item", arrow::uint32(), false);
    arrow::ListBuilder builder(arrow::default_memory_pool(),
        std::make_shared<arrow::UInt32Builder>(),
                               arrow::list(item));
    auto& ids = static_cast<arrow::UInt32Builder&>(*builder.value_builder());
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      std::vector<uint32_t> labels;
      // A null list is read as no labels and written back as an empty list, since every row gets a
      // valid entry below.
      if (!lists.IsNull(row)) {
        for (int64_t i = lists.value_offset(row); i < lists.value_offset(row + 1); ++i) {
          labels.push_back(values.Value(i));
        }
      }
      const auto uuid = uuid_of(*uuids, row);
      if (!removals.empty()) {
        if (const auto it = removals.find(uuid); it != removals.end()) {
          const auto before = labels.size();
          std::erase_if(labels, [&](uint32_t id) { return it->second.contains(id); });
          counts.removed += before - labels.size();
        }
      }
      if (!additions.empty()) {
        if (const auto it = additions.find(uuid); it != additions.end()) {
          const auto before = labels.size();
          labels.insert(labels.end(), it->second.begin(), it->second.end());
          std::sort(labels.begin(), labels.end());
          // Sorting has to precede unique, which removes only neighbouring duplicates. Rows
          // without additions keep their label order.
          labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
          // Duplicates already stored collapse here too, so the list can shrink: 5, 5 plus {5}
          // becomes a single 5. The check keeps the unsigned subtraction from wrapping.
          if (labels.size() > before) counts.added += labels.size() - before;
        }
      }
      // Opens the list entry of this row; the values appended next belong to it, so the two calls
      // must stay in this order.
      if (auto st = builder.Append(); !st.ok()) return fail(storage_text(st));
      if (auto st = ids.AppendValues(labels); !st.ok()) return fail(storage_text(st));
    }
    std::shared_ptr<arrow::Array> column;
    if (auto st = builder.Finish(&column); !st.ok()) return fail(storage_text(st));
    // The column is replaced in its old position with its old nullability, because stage_batches
    // matches columns by position.
    auto replaced = batch->SetColumn(index, arrow::field("type_ids", column->type(),
                                                         batch->schema()->field(index)->nullable()),
                                     column);
    if (!replaced.ok()) return fail(storage_text(replaced.status()));
    out.push_back(std::move(replaced).ValueUnsafe());
  }
  // Adding labels a node already has, or removing ones it lacks, counts nothing, and then the node
  // table is not staged at all.
  if (counts.added == 0 && counts.removed == 0) return counts;
  KW_TRY(stage_batches(staged, table, storage::topology_node_schema(), out));
  return counts;
}

}  // namespace kw::exec
