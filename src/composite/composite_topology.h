// The graph mutations of a composite request written into the graph workspace, in list order:
// per entity and property the last mutation wins, an entity created and deleted in one request
// does not exist, and a property change reaches a node the request creates wherever it stands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "composite/composite_base_state.h"
#include "composite/composite_request.h"
#include "composite/composite_validation.h"
#include "contract/error.h"
#include "ir/runtime_catalog.h"

namespace kw::composite {

// The relation type of each stored edge in `wanted` (the table its properties live in).
Result<std::unordered_map<Uuid, std::string>> stored_edge_types(
    const std::filesystem::path& root, const IdentitySet& wanted);

// Interns the names it meets into `catalog`. Refuses, before any table is written, a request
// that leaves a stored or created relationship with a deleted endpoint. With no mutations it
// touches neither the workspace nor the catalog.
Status build_composite_node_topology(const EngineView& engine,
                                     const CompositeTransactionRequest& request,
                                     ir::RuntimeCatalog& catalog, int64_t now);

}  // namespace kw::composite
