// Node selectors resolved a batch at a time: every selector answers as it would alone, but the
// stored nodes, each label's live nodes and each label/property column are read once per batch.
#pragma once

#include <span>
#include <vector>

#include "api/analyst/paths_verb.h"
#include "api/engine/verb_helpers.h"

namespace kw::api {

// The UUID each selector names, in selector order; the first selector that fails, in that order,
// gives the error it would give alone. UUIDs and handles must name a stored node.
Result<std::vector<Uuid>> resolve_node_selectors(const KnotWright& engine,
                                                 std::span<const NodeSelector* const> selectors);

// Fails with "node selector matched no nodes" unless every key, in ascending order, names one
// of the stored nodes already collected: UUID selectors without the selector form.
Status check_node_keys_among(const SortedNodeUuids& stored,
                             std::span<const SortedNodeUuids::Key> sorted);

// The one node a property selector names (the batch of one).
Result<Uuid> resolve_property_selector(const KnotWright& engine,
                                       const NodePropertySelector& selector);

}  // namespace kw::api
