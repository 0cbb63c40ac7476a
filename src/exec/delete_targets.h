// The entities a DELETE expression denotes: nodes, relationships, paths and lists of them, each
// walked down to the node and relationship UUIDs it holds.
#pragma once

#include <arrow/type_fwd.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "contract/error.h"
#include "exec/topology_edits.h"

namespace kw::exec {

inline constexpr std::string_view kDeleteTargetShapeError =
    "DELETE target must evaluate to a node, relationship, or path";

// Adds the UUIDs the value denotes to `nodes` and `edges`. Null denotes nothing; a value of any
// other shape is refused, a bare UUID too (a property may hold one). An entity the lowering
// tagged as such (`_entity_identity`) goes to `identities`, whose kind the caller settles;
// without that set it is refused.
Status resolve_delete_targets(const arrow::Scalar& value, UuidSet& nodes, UuidSet& edges,
                              UuidSet* identities = nullptr);

// Resolves every element of a list value's element array, in order.
Status resolve_delete_targets_of_array(const arrow::Array& elements, UuidSet& nodes,
                                       UuidSet& edges, UuidSet* identities = nullptr);

// Settles bare identities: those of a stored or staged node go to `nodes`, the others to `edges`.
Status settle_delete_identities(const storage::StagedList& staged,
                                const std::filesystem::path& root, const UuidSet& identities,
                                UuidSet& nodes, UuidSet& edges);

// The UUID in the field `name` (`node_uuid` or `edge_uuid`) of a one-row struct array; none when
// the struct has no such field or the field is null.
Result<std::optional<EntityUuid>> read_delete_target_uuid(const arrow::StructArray& value,
                                                          std::string_view name);

}  // namespace kw::exec
