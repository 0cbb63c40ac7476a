#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "contract/error.h"
#include "storage/properties/property_value.h"
#include "storage/topology/staged_files.h"

namespace kw::exec {

// table name -> entity -> property name -> value; a later value replaces an earlier one.
using EntityPropertyValues =
    std::unordered_map<storage::EntityUuid, storage::PropertyMap, storage::UuidHasher>;
using PropertySetMap = std::unordered_map<std::string, EntityPropertyValues>;

struct PropertySetAccumulators {
  PropertySetMap nodes;
  PropertySetMap edges;
};

void record_property_set(PropertySetAccumulators& acc, bool is_edge, std::string table,
                         const storage::EntityUuid& uuid, std::string name,
                         storage::PropertyValue value);
void discard_property_set(PropertySetAccumulators& acc, bool is_edge, std::string_view table,
                          const storage::EntityUuid& uuid, std::string_view name);
// The property values a statement has counted, by kind (edge or not), entity and name: a value
// counts once a statement, however many clauses, runs or parts set it.
using CountedValues = std::set<std::tuple<bool, storage::EntityUuid, std::string>>;
// The non-null values `acc` gives, less those `skip` holds and those `counted` holds already;
// the counted ones are added to `counted` when it is given.
uint64_t count_set_values(const PropertySetAccumulators& acc, CountedValues* counted,
                          const CountedValues* skip = nullptr);
// Stages every affected table once, node tables first; returns the writers' counts summed.
Result<uint64_t> write_property_sets(const PropertySetAccumulators& acc,
                                     storage::StagedList& staged,
                                     const std::filesystem::path& root);
// Stages and moves the tables into place; the generation counters are left alone.
Result<uint64_t> apply_property_sets(const PropertySetAccumulators& acc,
                                     const std::filesystem::path& root);

// table name -> entity -> property names.
using EntityPropertyNames = std::unordered_map<storage::EntityUuid,
                                               std::set<std::string, std::less<>>,
                                               storage::UuidHasher>;
using PropertyRemovalMap = std::unordered_map<std::string, EntityPropertyNames>;

struct PendingPropertyRemovals {
  PropertyRemovalMap nodes;
  PropertyRemovalMap edges;
};

void mark_property_removal(PendingPropertyRemovals& removals, bool is_edge, std::string table,
                           const storage::EntityUuid& uuid, std::string name);
void unmark_property_removal(PendingPropertyRemovals& removals, bool is_edge,
                             std::string_view table, const storage::EntityUuid& uuid,
                             std::string_view name);
Result<uint64_t> flush_pending_removals(const PendingPropertyRemovals& removals,
                                        storage::StagedList& staged,
                                        const std::filesystem::path& root);
// Flushes into a fresh list and commits it; a failed flush publishes nothing.
Result<uint64_t> write_pending_removals(const PendingPropertyRemovals& removals,
                                        const std::filesystem::path& root);
// The same, moving the files into place without touching the generation counters.
Result<uint64_t> apply_property_removals(const PendingPropertyRemovals& removals,
                                         const std::filesystem::path& root);

}  // namespace kw::exec
