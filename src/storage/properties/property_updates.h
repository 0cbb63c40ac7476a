#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <arrow/type_fwd.h>

#include "contract/error.h"
#include "storage/properties/property_value.h"
#include <unordered_map>

#include "storage/topology/staged_files.h"

namespace kw::storage {

using PropertyUpdateSet = std::map<EntityUuid, PropertyMap>;
using PropertyRemovalSet = std::map<EntityUuid, std::set<std::string, std::less<>>>;

// Reads the table as this write sees it, lays the new values over each entity's one row (or
// appends a row for a new entity), rebuilds the whole table and stages it. Returns the number
// of entities with a non-empty update; a table left without rows is not staged.
Result<size_t> merge_node_property_updates(StagedList& staged,
                                           const std::filesystem::path& workspace,
                                           std::string_view table,
                                           const PropertyUpdateSet& updates);
Result<size_t> merge_edge_property_updates(StagedList& staged,
                                           const std::filesystem::path& workspace,
                                           std::string_view table,
                                           const PropertyUpdateSet& updates);

// The same over updates held by entity in no order: rows for new entities are still appended
// in identity order, so the result equals that of the ordered form.
using PropertyUpdateIndex = std::unordered_map<EntityUuid, PropertyMap, UuidHasher>;
Result<size_t> merge_node_property_index(StagedList& staged,
                                           const std::filesystem::path& workspace,
                                           std::string_view table,
                                           const PropertyUpdateIndex& updates);
Result<size_t> merge_edge_property_index(StagedList& staged,
                                           const std::filesystem::path& workspace,
                                           std::string_view table,
                                           const PropertyUpdateIndex& updates);

// A write that files values in several node tables changes each in one rebuild: `updates`
// laid over its rows as `merge_node_property_updates` lays them, and the names of `removals`
// taken out as `remove_node_property_keys` takes them. A table that neither gains a value nor
// loses one is not staged. Returns the number of nodes with a non-empty update.
Result<size_t> rewrite_node_property_table(StagedList& staged,
                                           const std::filesystem::path& workspace,
                                           std::string_view table,
                                           const PropertyUpdateSet& updates,
                                           const PropertyRemovalSet& removals);

// The (entity, name) pairs a removal took out of a table: what was there to remove.
using RemovedPropertyValues = std::set<std::pair<EntityUuid, std::string>>;

// Takes names out of the rows, as the table holds them for this write; rows themselves are
// never dropped, and a table nothing was taken out of is not staged again.
Result<RemovedPropertyValues> remove_node_property_keys(StagedList& staged,
                                                        const std::filesystem::path& workspace,
                                                        std::string_view table,
                                                        const PropertyRemovalSet& removals);
// A node keeps its properties in the table of the label it was created with, or in "_untyped"
// when no ontology typed the tables then; adopting or clearing an ontology later leaves one node
// with rows in both. What a write sets or removes in `table` is taken out of the node's other
// tables, so that no read meets an older value in a table it reads first.
Result<RemovedPropertyValues> remove_node_property_keys_elsewhere(
    StagedList& staged, const std::filesystem::path& workspace, std::string_view table,
    const PropertyRemovalSet& removals);
Result<RemovedPropertyValues> remove_edge_property_keys(StagedList& staged,
                                                        const std::filesystem::path& workspace,
                                                        std::string_view table,
                                                        const PropertyRemovalSet& removals);

// The stored batches followed by one more, concatenated under `schema`.
Result<std::shared_ptr<arrow::RecordBatch>> append_batch_and_concat(
    const std::shared_ptr<arrow::Schema>& schema,
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches,
    std::shared_ptr<arrow::RecordBatch> batch);

}  // namespace kw::storage
