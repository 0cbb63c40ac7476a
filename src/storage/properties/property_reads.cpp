#include "storage/properties/property_reads.h"

#include "storage/properties/property_files.h"

#include <arrow/api.h>

#include "storage/properties/property_table.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

// Readers all see one row per entity (`collapse_property_rows`), so MERGE, SET and the
// whole-table reads agree on an entity's values.
Result<std::vector<PropertyRow>> load_rows(const fs::path& workspace, std::string_view table,
                                           bool edge_table) {
  KW_ASSIGN_OR_RETURN(const fs::path path, edge_table
                                               ? edge_property_table_path(workspace, table)
                                               : node_property_table_path(workspace, table));
  const StagedList none;
  KW_ASSIGN_OR_RETURN(const auto batches, read_property_table(none, path));
  KW_ASSIGN_OR_RETURN(auto rows, edge_table ? decode_edge_property_rows(batches)
                                            : decode_node_property_rows(batches));
  return collapse_property_rows(std::move(rows));
}

}  // namespace

Result<PropertyMap> load_entity_properties(const fs::path& workspace, std::string_view table,
                                           const EntityUuid& uuid, bool edge_table) {
  KW_ASSIGN_OR_RETURN(auto rows, load_rows(workspace, table, edge_table));
  for (PropertyRow& row : rows) {
    if (row.uuid == uuid) return std::move(row.properties);
  }
  return PropertyMap{};
}

Result<std::set<std::string, std::less<>>> load_entity_property_names(const fs::path& workspace,
                                                                      std::string_view table,
                                                                      const EntityUuid& uuid,
                                                                      bool edge_table) {
  KW_ASSIGN_OR_RETURN(const PropertyMap map,
                      load_entity_properties(workspace, table, uuid, edge_table));
  std::set<std::string, std::less<>> names;
  for (const auto& entry : map) names.insert(entry.first);
  return names;
}

Result<std::map<EntityUuid, PropertyMap>> load_node_property_map(const fs::path& workspace,
                                                                 std::string_view table) {
  KW_ASSIGN_OR_RETURN(auto rows, load_rows(workspace, table, false));
  std::map<EntityUuid, PropertyMap> out;
  for (PropertyRow& row : rows) out.insert_or_assign(row.uuid, std::move(row.properties));
  return out;
}

Result<std::map<EntityUuid, PropertyValue>> load_node_property_values(
    const fs::path& workspace, std::string_view table, std::string_view property) {
  KW_ASSIGN_OR_RETURN(const fs::path path, node_property_table_path(workspace, table));
  const StagedList none;
  KW_ASSIGN_OR_RETURN(const auto batches, read_property_table(none, path));
  std::vector<std::shared_ptr<arrow::RecordBatch>> narrowed;
  narrowed.reserve(batches.size());
  for (const auto& batch : batches) {
    const int uuid = batch->schema()->GetFieldIndex(std::string(kNodeUuidColumn));
    const int value = batch->schema()->GetFieldIndex(std::string(property));
    if (value < 0) continue;
    std::vector<int> keep{value};
    if (uuid >= 0) keep.insert(keep.begin(), uuid);
    auto selected = batch->SelectColumns(keep);
    if (!selected.ok()) return fail(KwError::storage(selected.status().ToString()));
    narrowed.push_back(std::move(*selected));
  }
  KW_ASSIGN_OR_RETURN(auto rows, decode_node_property_rows(narrowed));
  std::map<EntityUuid, PropertyValue> out;
  for (PropertyRow& row : collapse_property_rows(std::move(rows))) {
    const auto it = row.properties.find(property);
    if (it != row.properties.end()) out.insert_or_assign(row.uuid, std::move(it->second));
  }
  return out;
}

}  // namespace kw::storage
