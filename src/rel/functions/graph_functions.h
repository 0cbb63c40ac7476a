#pragma once

// Path-node function objects built for one call site, carrying hydration settings.

#include <arrow/type_fwd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "relational/functions/function.h"

namespace kw::rel {

// What hydration reads: the topology directory, the label of each node type, the property
// tables, and the node struct's fields (`node_uuid` first).
struct PathNodeHydration {
  std::filesystem::path dir;
  std::vector<std::pair<uint32_t, std::string>> labels_by_type;
  std::vector<std::string> prop_stems;
  arrow::FieldVector fields;
};

// Whether two settings read the same nodes the same way (directories compared in normal form).
bool same_hydration(const PathNodeHydration& x, const PathNodeHydration& y);

// The columns after `node_uuid` for the given node UUIDs (one row each, in order).
using PathNodeHydrator = std::function<relational::RelResult<arrow::ArrayVector>(
    const PathNodeHydration& settings, const std::shared_ptr<arrow::Array>& node_uuids)>;

// The node struct's columns for `node_uuids`: the identities, then what `hydrator` reads under
// `settings` (nothing more without them).
relational::RelResult<arrow::ArrayVector> node_columns(
    const std::optional<PathNodeHydration>& settings, const PathNodeHydrator& hydrator,
    const std::shared_ptr<arrow::Array>& node_uuids);

// `cypher_path_nodes` whose nodes carry the settings' fields, filled by `hydrator`.
std::shared_ptr<const relational::ScalarFunction> path_nodes_function(PathNodeHydration settings,
                                                                      PathNodeHydrator hydrator);

}  // namespace kw::rel
