#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/error.h"
#include "storage/properties/property_value.h"

namespace kw::storage {

// The committed properties of one node (or edge, with `edge_table`) in the table `table`:
// empty when the table or the entity is absent. A table that exists but cannot be read fails.
Result<PropertyMap> load_entity_properties(const std::filesystem::path& workspace,
                                           std::string_view table, const EntityUuid& uuid,
                                           bool edge_table);

Result<std::set<std::string, std::less<>>> load_entity_property_names(
    const std::filesystem::path& workspace, std::string_view table, const EntityUuid& uuid,
    bool edge_table);

// Every node of a node property table, keyed by UUID.
Result<std::map<EntityUuid, PropertyMap>> load_node_property_map(
    const std::filesystem::path& workspace, std::string_view table);

// One property of every node of a node property table, keyed by UUID; nodes without it are
// absent. Only that column is decoded, with the same rules as the whole-table read.
Result<std::map<EntityUuid, PropertyValue>> load_node_property_values(
    const std::filesystem::path& workspace, std::string_view table, std::string_view property);

// The same values as `load_node_property_values` (each node's last stored value, each node
// once), read from the node UUID and property columns alone, in no order to rely on.
// The read is kept in the decoded-file cache, so resolving again against an unchanged table
// decodes nothing. With `repeated`, the nodes holding a value on more than one row.
Result<std::vector<std::pair<EntityUuid, PropertyValue>>> load_node_property_column(
    const std::filesystem::path& workspace, std::string_view table, std::string_view property,
    std::vector<EntityUuid>* repeated = nullptr);

}  // namespace kw::storage
