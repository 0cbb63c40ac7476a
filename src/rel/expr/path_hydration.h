#pragma once

#include <arrow/type_fwd.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rel/expr/lower_context.h"
#include "relational/error.h"
#include "relational/function.h"

// Path nodes with their labels and properties, read from the graph directory's node tables.
namespace kw::rel {

struct PathNodeHydration {
  std::string dir;
  // Sorted by type id.
  std::vector<std::pair<uint32_t, std::string>> labels_by_type;
  std::vector<std::string> prop_stems;
  // `node_uuid`, `labels`, then one field per hydrated property.
  arrow::FieldVector fields;
};

// Settings for the context's graph directory; none without one.
std::optional<PathNodeHydration> path_node_hydration_spec(const LowerContext& ctx);

using NodeUuid = std::array<uint8_t, 16>;

// The labels column (every label a node carries, in type id order) and one column per
// hydrated property, each aligned with `uuids`.
relational::RelResult<std::vector<std::shared_ptr<arrow::Array>>> hydrate_path_nodes(
    const PathNodeHydration& settings, const std::vector<NodeUuid>& uuids);

// The batch's `node_uuid` column as FixedSizeBinary(16).
relational::RelResult<std::shared_ptr<arrow::FixedSizeBinaryArray>> path_node_uuid_column(
    const arrow::RecordBatch& batch);

// A `cypher_path_nodes` of this call site whose nodes carry the hydrated fields.
std::shared_ptr<const relational::ScalarFunction> make_hydrated_path_nodes(
    PathNodeHydration settings);

}  // namespace kw::rel
