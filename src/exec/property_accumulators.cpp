/*
 * Collects property sets and removals in memory per table and entity, then stages them as
 * rewritten property tables. Recording and discarding touch only the maps; the write and flush
 * functions walk the tables in name order and add to a StagedList whose commit is left to the
 * caller. The apply functions and write_pending_removals use a list of their own and commit it
 * only after every table was staged without error. Node properties are also removed from tables
 * other than the one named, while edge properties are handled in their own table only.
 */
#include "exec/property_accumulators.h"

#include <algorithm>
#include <map>
#include <vector>

#include "storage/catalog/topology_reads.h"
#include "storage/properties/property_files.h"
#include "storage/properties/property_updates.h"
#include "storage/topology/generation_counters.h"

namespace kw::exec {
namespace {

namespace fs = std::filesystem;

// Tables in name order so that staging is deterministic.
template <typename Map>
std::vector<typename Map::const_iterator> sorted(const Map& map) {
  // Holds iterators rather than copies, so the map must outlive the result and stay unmodified
  // while it is used.
  std::vector<typename Map::const_iterator> out;
  for (auto it = map.begin(); it != map.end(); ++it) out.push_back(it);
  std::sort(out.begin(), out.end(), [](const auto& a,
      const auto& b) { return a->first < b->first; });
  return out;
}

storage::PropertyRemovalSet names_of(const EntityPropertyNames& entities) {
  return storage::PropertyRemovalSet(entities.begin(), entities.end());
}

// Takes every name that was set, including those set to null, because the value is not looked at.
storage::PropertyRemovalSet names_of(const EntityPropertyValues& entities) {
  storage::PropertyRemovalSet out;
  for (const auto& [uuid, values] : entities) {
    auto& names = out[uuid];
    for (const auto& [name, value] : values) names.insert(name);
  }
  return out;
}

}  // namespace

void record_property_set(PropertySetAccumulators& acc, bool is_edge, std::string table,
                         const storage::EntityUuid& uuid, std::string name,
                         storage::PropertyValue value) {
  auto& map = is_edge ? acc.edges : acc.nodes;
  map[std::move(table)][uuid].insert_or_assign(std::move(name), std::move(value));
}

// Forgets a recorded set; an unknown table, entity or name is no error. Empty levels are pruned
// from the inside out, so a table whose last set is discarded disappears from the map and
// write_property_sets does not rewrite it for nothing.
void discard_property_set(PropertySetAccumulators& acc, bool is_edge, std::string_view table,
                          const storage::EntityUuid& uuid, std::string_view name) {
  auto& map = is_edge ? acc.edges : acc.nodes;
  const auto t = map.find(std::string(table));
  if (t == map.end()) return;
  const auto e = t->second.find(uuid);
  if (e == t->second.end()) return;
  if (const auto p = e->second.find(name); p != e->second.end()) e->second.erase(p);
  if (e->second.empty()) t->second.erase(e);
  if (t->second.empty()) map.erase(t);
}

uint64_t count_set_values(const PropertySetAccumulators& acc, CountedValues* counted,
                          const CountedValues* skip) {
  uint64_t added = 0;
  for (const bool edge : {false, true}) {
    for (const auto& [table, entities] : edge ? acc.edges : acc.nodes) {
      for (const auto& [uuid, values] : entities) {
        for (const auto& [name, value] : values) {
          if (value.is_null()) continue;
          // Without `counted` and with nothing to skip no key is needed, and each non-null entry
          // counts. The table is not part of the key: "age" of one node recorded under two tables
          // gives 2 here, but 1 when `counted` is passed, because the second insert fails.
          if (counted == nullptr && (skip == nullptr || skip->empty())) {
            ++added;
            continue;
          }
          auto key = std::make_tuple(edge, uuid, name);
          // Skipped values are not added to `counted` either. The test has to precede the insert,
          // which moves the key away.
          if (skip != nullptr && skip->contains(key)) continue;
          if (counted == nullptr || counted->insert(std::move(key)).second) ++added;
        }
      }
    }
  }
  return added;
}

Result<uint64_t> write_property_sets(const PropertySetAccumulators& acc,
                                     storage::StagedList& staged, const fs::path& root) {
  uint64_t total = 0;
  for (const auto& it : sorted(acc.nodes)) {
    KW_ASSIGN_OR_RETURN(auto n, storage::merge_node_property_index(staged, root, it->first,
                                                                   it->second));
    // The values are merged into the named table first, then the same names are dropped for these
    // nodes from the other tables, so no older value stays behind there. The total covers the
    // merges only.
    KW_TRY(storage::remove_node_property_keys_elsewhere(staged, root, it->first, names_of(it->second)));
    total += n;
  }
  for (const auto& it : sorted(acc.edges)) {
    KW_ASSIGN_OR_RETURN(auto n, storage::merge_edge_property_index(staged, root, it->first,
                                                                   it->second));
    total += n;
  }
  return total;
}

Result<uint64_t> apply_property_sets(const PropertySetAccumulators& acc, const fs::path& root) {
  storage::StagedList staged;
  KW_ASSIGN_OR_RETURN(auto total, write_property_sets(acc, staged, root));
  // Reached only when every table was staged; an earlier error returns before anything is
  // committed.
  KW_TRY(storage::commit_staged_files(std::move(staged)));
  return total;
}

void mark_property_removal(PendingPropertyRemovals& removals, bool is_edge, std::string table,
                           const storage::EntityUuid& uuid, std::string name) {
  auto& map = is_edge ? removals.edges : removals.nodes;
  map[std::move(table)][uuid].insert(std::move(name));
}

// Undoes mark_property_removal and prunes empty entities and tables, so that a removal taken back
// does not cause a flush of its table.
void unmark_property_removal(PendingPropertyRemovals& removals, bool is_edge,
                             std::string_view table, const storage::EntityUuid& uuid,
                             std::string_view name) {
  auto& map = is_edge ? removals.edges : removals.nodes;
  const auto t = map.find(std::string(table));
  if (t == map.end()) return;
  if (const auto e = t->second.find(uuid); e != t->second.end()) {
    if (const auto p = e->second.find(name); p != e->second.end()) e->second.erase(p);
    if (e->second.empty()) t->second.erase(e);
  }
  if (t->second.empty()) map.erase(t);
}

Result<uint64_t> flush_pending_removals(const PendingPropertyRemovals& removals,
                                        storage::StagedList& staged, const fs::path& root) {
  // Each value counts once, whichever tables held it.
  storage::RemovedPropertyValues nodes;
  for (const auto& it : sorted(removals.nodes)) {
    const auto names = names_of(it->second);
    KW_ASSIGN_OR_RETURN(auto removed,
                        storage::remove_node_property_keys(staged, root, it->first, names));
    // The results are united instead of their sizes added: a node's "age" removed from its named
    // table and from another one is a single entry and adds 1 to the total.
    nodes.merge(removed);
    KW_ASSIGN_OR_RETURN(auto elsewhere, storage::remove_node_property_keys_elsewhere(staged, root, it->first, names));
    nodes.merge(elsewhere);
  }
  uint64_t total = nodes.size();
  for (const auto& it : sorted(removals.edges)) {
    KW_ASSIGN_OR_RETURN(auto removed, storage::remove_edge_property_keys(staged, root, it->first,
                                                                         names_of(it->second)));
    // Edge removals have no such union; the counts of the tables are simply summed.
    total += removed.size();
  }
  return total;
}

Result<uint64_t> write_pending_removals(const PendingPropertyRemovals& removals,
                                        const fs::path& root) {
  storage::StagedList staged;
  KW_ASSIGN_OR_RETURN(auto total, flush_pending_removals(removals, staged, root));
  // Differs from apply_property_removals only in the commit call, which here also receives the
  // root.
  KW_TRY(storage::commit_topology_files(std::move(staged), root));
  return total;
}

Result<uint64_t> apply_property_removals(const PendingPropertyRemovals& removals,
                                         const fs::path& root) {
  storage::StagedList staged;
  KW_ASSIGN_OR_RETURN(auto total, flush_pending_removals(removals, staged, root));
  KW_TRY(storage::commit_staged_files(std::move(staged)));
  return total;
}

}  // namespace kw::exec
