// The check that every node and edge an assertion refers to exists in the engine's graph.
#pragma once

#include <cstdint>
#include <set>
#include <span>

#include "api/engine/engine.h"
#include "contract/error.h"
#include "contract/uuid/uuid.h"
#include "knowledge/assertion/assertion_records.h"

namespace kw::api {

// One graph reference as a create request gives it.
struct GraphRefInput {
  Uuid graph_uuid;
  knowledge::GraphRefKind graph_kind = knowledge::GraphRefKind::kNode;
  knowledge::GraphRefRole role = knowledge::GraphRefRole::kSubject;
  uint32_t ordinal = 0;
};

// Fails unless there is at least one reference and each names a node (or edge, by its kind)
// of the engine's graph workspace: "assertion graph UUID was not found" (KW_NOT_FOUND).
Status check_assertion_graph_refs(const KnotWright& engine, std::span<const GraphRefInput> refs);

// Remove from `uuids` every UUID that is the `node_uuid` of a node (or the `edge_uuid` of an
// edge, of any relation type) in the engine's graph workspace; nothing is read for an empty set.
// The check of assertion references and of evidence sources alike.
Status remove_found_node_uuids(const KnotWright& engine, std::set<Uuid>& uuids);
Status remove_found_edge_uuids(const KnotWright& engine, std::set<Uuid>& uuids);

}  // namespace kw::api
