/*
 * Reads property tables from a workspace and returns values by entity. Each lookup goes through
 * one loader that picks the node or edge table, decodes it whole and collapses its rows, so a
 * lookup for a single entity costs a full table read.
 */
#include "storage/topology/property_reads.h"

#include "storage/topology/property_files.h"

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
  // The list holds no staged files, so the read is given only the path inside the workspace passed
  // in.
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
    // The rows are local to this call, so the map can be moved out instead of copied.
    if (row.uuid == uuid) return std::move(row.properties);
  }
  // An entity without a row gives an empty map, not an error; callers cannot tell it from an
  // entity whose row has no properties.
  return PropertyMap{};
}

Result<std::set<std::string, std::less<>>> load_entity_property_names(const fs::path& workspace,
                                                                      std::string_view table,
                                                                      const EntityUuid& uuid,
                                                                      bool edge_table) {
  // An entity without a row therefore yields an empty set of names.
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
  // Moving the properties leaves the uuid intact for the key. If a uuid came twice, the later row
  // would win.
  for (PropertyRow& row : rows) out.insert_or_assign(row.uuid, std::move(row.properties));
  return out;
}

}  // namespace kw::storage
