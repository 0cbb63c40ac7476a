#pragma once

#include <arrow/type_fwd.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ir/expr_arena.h"
#include "rel/expr/lower_context.h"
#include "rel/functions/graph_functions.h"
#include "relational/error.h"
#include "rel/expr/lower_error.h"
#include "relational/functions/function.h"

// Path nodes with their labels and properties, read from the graph directory's node tables.
namespace kw::rel {

// Settings for the context's graph directory; none without one. An unreadable property
// directory fails rather than hydrating nodes without their properties.
LowerResult<std::optional<PathNodeHydration>> path_node_hydration_settings(const LowerContext& ctx);

using NodeUuid = std::array<uint8_t, 16>;

// The labels column (every label a node carries, in type id order) and one column per
// hydrated property, each aligned with `uuids`.
relational::RelResult<arrow::ArrayVector> hydrate_path_nodes(
    const PathNodeHydration& settings, const std::shared_ptr<arrow::Array>& node_uuids);

// `hydrate_path_nodes` for the batches of one call site: in each run of the statement the node
// tables are read and indexed once, and again only after one of their files was replaced; they
// go when the run ends.
PathNodeHydrator kept_path_node_hydrator();

// Whether an expression of the arena may read nodes by their identities from the node tables
// (the ends of a relationship held as a value, the nodes of a path): those reads see the files
// the expression is lowered over, so a write statement's pending writes must be among them.
bool reads_nodes_by_identity(const ir::ExprArena& arena);

// The batch's `node_uuid` column as FixedSizeBinary(16).
relational::RelResult<std::shared_ptr<arrow::FixedSizeBinaryArray>> path_node_uuid_column(
    const arrow::RecordBatch& batch);

}  // namespace kw::rel
