/*
 * Applies property updates and removals to a table by rewriting it whole. The merge and removal
 * functions share one path: find the table, read its rows through the caller's staged list, index
 * them by UUID, change them in memory, then rebuild the columns and stage the result. Because
 * later steps read through the same list that earlier ones staged into, callers should pass one
 * `StagedList` through a whole write. `append_batch_and_concat` stands apart from this path and
 * joins Arrow batches without decoding them.
 */
#include "storage/properties/property_updates.h"

#include "contract/arrow_status.h"

#include <arrow/api.h>

#include <algorithm>
#include <unordered_map>

#include "contract/cancellation.h"
#include "storage/catalog/topology_reads.h"
#include "storage/properties/property_files.h"
#include "storage/properties/property_table.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

struct TableRef {
  bool edge = false;
  fs::path path;
};

Result<TableRef> table_ref(const fs::path& workspace, std::string_view table, bool edge) {
  KW_ASSIGN_OR_RETURN(fs::path path, edge ? edge_property_table_path(workspace, table)
                                          : node_property_table_path(workspace, table));
  return TableRef{edge, std::move(path)};
}

// Collapsing here gives each UUID a single row, which `index_rows` and the edits that follow rely
// on.
Result<std::vector<PropertyRow>> read_rows(const StagedList& staged, const TableRef& ref) {
  KW_ASSIGN_OR_RETURN(const auto batches, read_property_table(staged, ref.path));
  KW_ASSIGN_OR_RETURN(auto rows, ref.edge ? decode_edge_property_rows(batches)
                                          : decode_node_property_rows(batches));
  return collapse_property_rows(std::move(rows));
}

// Column types are derived again from all the rows, so a change to one value can change its
// column's type, and a property that no row holds any more loses its column. `rows` must not be
// empty, since the table builders refuse that.
Status rebuild_and_stage(StagedList& staged, const fs::path& workspace, std::string_view table,
                         const TableRef& ref, const std::vector<PropertyRow>& rows) {
  KW_ASSIGN_OR_RETURN(const PropertyTableColumns built, ref.edge ? build_edge_property_table(table, rows)
                                                          : build_node_property_table(table, rows));
  return write_property_table(staged, workspace, ref.edge ? kEdgePropertyDir : kNodePropertyDir,
                              table, built);
}

// Looked up only, never walked: a hash index keeps a SET over every row of a large table from
// paying an ordered comparison per lookup.
using RowIndex = std::unordered_map<EntityUuid, size_t, UuidHasher>;

// The index holds positions, not pointers, so it does not depend on where the vector keeps its
// rows. It does not cover rows appended later.
RowIndex index_rows(const std::vector<PropertyRow>& rows) {
  RowIndex index;
  index.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) index.try_emplace(rows[i].uuid, i);
  return index;
}

// Takes the names out of the rows that hold them; whether anything was taken.
bool take_out(std::vector<PropertyRow>& rows, const RowIndex& index,
              const PropertyRemovalSet& removals, RemovedPropertyValues* removed = nullptr) {
  // Removing a name that a row does not hold, or naming an entity that is not in the table, is no
  // error and does not count as a change. An entity that loses its last property keeps its row,
  // with an empty map.
  bool any = false;
  for (const auto& [uuid, names] : removals) {
    const auto it = index.find(uuid);
    if (it == index.end()) continue;
    for (const std::string& name : names) {
      if (rows[it->second].properties.erase(name) == 0) continue;
      any = true;
      if (removed != nullptr) removed->emplace(uuid, name);
    }
  }
  return any;
}

// With `removals`, their names are taken out of the rows in the same rebuild, and a table that
// neither gains a value nor loses one is not staged.
template <typename Updates>
Result<size_t> merge_updates(StagedList& staged, const fs::path& workspace,
                             std::string_view table, const Updates& updates, bool edge,
                             const PropertyRemovalSet* removals = nullptr) {
  KW_ASSIGN_OR_RETURN(const TableRef ref, table_ref(workspace, table, edge));
  KW_ASSIGN_OR_RETURN(std::vector<PropertyRow> rows, read_rows(staged, ref));
  // Between its stages a cancelled call stops; nothing staged here is committed yet.
  if (CallCancellationScope::requested()) return fail(call_cancelled_error());
  const RowIndex index = index_rows(rows);
  // Removals come before the updates, so a name found in both ends with its new value. With A{x:1}
  // stored, removing x and setting x to 2 leaves A{x:2}.
  const bool removed = removals != nullptr && take_out(rows, index, *removals);
  size_t count = 0;
  // Holds pointers into `updates`, which is const here and outlives the vector. New entities wait
  // here until the lookups are done, as the index knows nothing of them.
  std::vector<const typename Updates::value_type*> added;
  for (const auto& update : updates) {
    const auto& [uuid, values] = update;
    // An entity with no values is neither counted nor given a row. The count is of entities with
    // values to set, stored or new, not of the values themselves.
    if (values.empty()) continue;
    ++count;
    const auto it = index.find(uuid);
    if (it == index.end()) {
      added.push_back(&update);
      continue;
    }
    PropertyMap& stored = rows[it->second].properties;
    for (const auto& [name, value] : values) stored.insert_or_assign(name, value);
  }
  // Sorting by UUID gives new rows the same order whichever container the updates came in, even
  // one whose iteration order is not fixed. Stored rows keep their places ahead of them.
  std::sort(added.begin(), added.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* update : added) rows.push_back(PropertyRow{update->first, update->second});
  // Without `removals`, a table that has rows is rebuilt and staged even when the count is 0. The
  // check for no rows also keeps an empty set from the builders, which would fail on it.
  if (rows.empty() || (removals != nullptr && count == 0 && !removed)) return count;
  // Asked once more before the rebuild, which goes over every row and value again.
  if (CallCancellationScope::requested()) return fail(call_cancelled_error());
  KW_TRY(rebuild_and_stage(staged, workspace, table, ref, rows));
  return count;
}

// Reports which names were taken from which entities, so a caller can tell real removals from
// requests that matched nothing.
Result<RemovedPropertyValues> remove_keys(StagedList& staged, const fs::path& workspace,
                                          std::string_view table,
                                          const PropertyRemovalSet& removals, bool edge) {
  KW_ASSIGN_OR_RETURN(const TableRef ref, table_ref(workspace, table, edge));
  KW_ASSIGN_OR_RETURN(std::vector<PropertyRow> rows, read_rows(staged, ref));
  const RowIndex index = index_rows(rows);
  RemovedPropertyValues removed;
  // The returned flag is not needed, because `removed` is empty exactly when nothing was taken. A
  // non-empty `removed` also proves that there are rows to rebuild.
  take_out(rows, index, removals, &removed);
  // A table nothing was taken out of stays as it is.
  if (removed.empty()) return removed;
  KW_TRY(rebuild_and_stage(staged, workspace, table, ref, rows));
  return removed;
}

}  // namespace

Result<size_t> merge_node_property_updates(StagedList& staged, const fs::path& workspace,
                                           std::string_view table,
                                           const PropertyUpdateSet& updates) {
  return merge_updates(staged, workspace, table, updates, false);
}

Result<size_t> merge_edge_property_updates(StagedList& staged, const fs::path& workspace,
                                           std::string_view table,
                                           const PropertyUpdateSet& updates) {
  return merge_updates(staged, workspace, table, updates, true);
}

// Differs from `merge_node_property_updates` in the container the updates come in; the template
// gives both the same result for the same entries.
Result<size_t> merge_node_property_index(StagedList& staged, const fs::path& workspace,
                                           std::string_view table,
                                           const PropertyUpdateIndex& updates) {
  return merge_updates(staged, workspace, table, updates, false);
}

Result<size_t> merge_edge_property_index(StagedList& staged, const fs::path& workspace,
                                           std::string_view table,
                                           const PropertyUpdateIndex& updates) {
  return merge_updates(staged, workspace, table, updates, true);
}

// Does both changes in one rebuild, where a removal followed by a merge would read and write the
// table twice.
Result<size_t> rewrite_node_property_table(StagedList& staged, const fs::path& workspace,
                                           std::string_view table,
                                           const PropertyUpdateSet& updates,
                                           const PropertyRemovalSet& removals) {
  return merge_updates(staged, workspace, table, updates, false, &removals);
}

Result<RemovedPropertyValues> remove_node_property_keys(StagedList& staged,
                                                        const fs::path& workspace,
                                                        std::string_view table,
                                                        const PropertyRemovalSet& removals) {
  return remove_keys(staged, workspace, table, removals, false);
}

// Takes the names out of the node tables that `other_node_property_tables` lists for `table`, one
// table at a time. A failure stops the loop and leaves any rewrites of earlier tables in `staged`,
// so the caller must not commit that list after an error.
Result<RemovedPropertyValues> remove_node_property_keys_elsewhere(
    StagedList& staged, const std::filesystem::path& workspace, std::string_view table,
    const PropertyRemovalSet& removals) {
  KW_ASSIGN_OR_RETURN(const std::vector<std::string> others,
                      other_node_property_tables(workspace, table));
  RemovedPropertyValues removed;
  for (const auto& other : others) {
    KW_ASSIGN_OR_RETURN(auto out, remove_node_property_keys(staged, workspace, other, removals));
    removed.merge(out);
  }
  return removed;
}

Result<RemovedPropertyValues> remove_edge_property_keys(StagedList& staged,
                                                        const fs::path& workspace,
                                                        std::string_view table,
                                                        const PropertyRemovalSet& removals) {
  return remove_keys(staged, workspace, table, removals, true);
}

// Stored batches come first and the new one last, so row order is kept. The result is a single
// batch with each column in one piece.
Result<std::shared_ptr<arrow::RecordBatch>> append_batch_and_concat(
    const std::shared_ptr<arrow::Schema>& schema,
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches,
    std::shared_ptr<arrow::RecordBatch> batch) {
  // A table's first write has nothing stored to append to: the batch is the table.
  if (batches.empty() && batch->schema()->Equals(*schema, false)) return batch;
  batches.push_back(std::move(batch));
  // Arrow refuses a batch whose fields differ from `schema`, and that comes back as a storage
  // error. This also catches a first write that did not match above.
  auto table = arrow::Table::FromRecordBatches(schema, batches);
  if (!table.ok()) return fail(from_arrow(table.status(), &KwError::storage));
  auto combined = (*table)->CombineChunksToBatch(arrow::default_memory_pool());
  if (!combined.ok()) return fail(from_arrow(combined.status(), &KwError::storage));
  return *combined;
}

}  // namespace kw::storage
