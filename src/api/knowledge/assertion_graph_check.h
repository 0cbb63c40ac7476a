// The check that every node and edge an assertion refers to exists in the engine's graph.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <set>
#include <span>
#include <string_view>

#include "api/engine/engine.h"
#include "contract/error.h"
#include "contract/uuid.h"
#include "knowledge/assertion_records.h"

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

// Removes from `uuids` every UUID of the batch's `column` (16-byte binary, no nulls), stopping
// once `uuids` is empty.
Status remove_present_uuids(const arrow::RecordBatch& batch, std::string_view column,
                            std::set<Uuid>& uuids);

}  // namespace kw::api
