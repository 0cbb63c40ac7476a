#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <arrow/type_fwd.h>

#include "contract/error.h"
#include "storage/properties/property_value.h"
#include "storage/topology/staged_files.h"

namespace kw::exec {

using storage::EntityUuid;
using UuidSet = std::unordered_set<EntityUuid, storage::UuidHasher>;
using LabelChanges = std::unordered_map<EntityUuid, std::unordered_set<uint32_t>,
                                        storage::UuidHasher>;

// The tables of one folder below `root` as this write sees them: the committed files and the
// tables staged in it, a staged new table included, in path order.
Result<std::vector<std::filesystem::path>> staged_tables_of(const storage::StagedList& staged,
                                                            const std::filesystem::path& root,
                                                            const char* dir);

// Which rows of a batch survive a deletion: none when no row goes, else false at every row
// whose key is in the set.
Result<std::optional<std::shared_ptr<arrow::BooleanArray>>> uuid_keep_mask(
    const arrow::RecordBatch& batch, const std::string& column, const UuidSet& deleted);

// The relationships of the committed tables that touch any of the nodes, each listed once, in
// file then row order.
Result<std::vector<EntityUuid>> find_incident_edges(const std::filesystem::path& root,
                                                    const UuidSet& nodes);
// The same over the tables as a write sees them: its staged versions first.
Result<std::vector<EntityUuid>> find_incident_edges(const storage::StagedList& staged,
                                                    const std::filesystem::path& root,
                                                    const UuidSet& nodes);

// Drops the rows whose key is in the set from one table (this write's staged version when there
// is one) and stages the rest; returns the number dropped. Nothing is staged when none is.
Result<uint64_t> remove_rows_by_key(storage::StagedList& staged, const std::filesystem::path& table,
                                    const std::shared_ptr<arrow::Schema>& schema,
                                    const std::string& key, const UuidSet& keys);

// Edge rows and their property rows; returns the edge rows removed.
Result<uint64_t> delete_topology_edges(storage::StagedList& staged,
                                       const std::filesystem::path& root, const UuidSet& edges);
// Node rows and their property rows; returns the node rows removed.
Result<uint64_t> delete_topology_nodes(storage::StagedList& staged,
                                       const std::filesystem::path& root, const UuidSet& nodes);

struct LabelCounts {
  uint64_t added = 0;
  uint64_t removed = 0;
  bool operator==(const LabelCounts&) const = default;
};
Result<LabelCounts> apply_label_changes(storage::StagedList& staged,
                                        const std::filesystem::path& root,
                                        const LabelChanges& additions,
                                        const LabelChanges& removals);

}  // namespace kw::exec
