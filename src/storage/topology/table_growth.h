// How a write grows a stored table by rows of new entities: the new rows become row groups
// behind the stored ones where the table keeps its schema, else the table is written whole. Both
// roads of a write (entity by entity and whole columns) grow their tables through these, so a
// later reader and the next write meet the same files whichever road made them.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include <arrow/type_fwd.h>

#include "contract/error.h"
#include "storage/properties/property_append.h"
#include "storage/topology/staged_files.h"

namespace kw::storage {

// Stages a topology table (the nodes table, or one relationship table) as its stored rows (this
// write's staged version first) followed by `batch`, under the table's schema. A stored table
// that cannot be read fails the write.
Status stage_grown_topology_table(StagedList& staged, const std::filesystem::path& target,
                                  const std::shared_ptr<arrow::Schema>& schema,
                                  std::shared_ptr<arrow::RecordBatch> batch, bool node_table);

// What the identity cache knows of the identities of the current version of a property table
// (this write's staged one first); nothing when it does not know that version.
KnownIdentities known_property_identities(
    const StagedList& staged, const std::filesystem::path& target);

// Stages the property table `target` of `key` grown as `append` describes over its `stored`
// batches, and keeps the grown table's identities for the next write.
Status stage_grown_property_table(StagedList& staged, const std::filesystem::path& root, bool edge,
                                  std::string_view key, const std::filesystem::path& target,
                                  std::span<const std::shared_ptr<arrow::RecordBatch>> stored,
                                  PropertyAppend append);

}  // namespace kw::storage
