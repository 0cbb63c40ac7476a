/*
 * Sorts the value of a DELETE expression into node UUIDs, relationship UUIDs and identities whose
 * kind is not yet known. The resolver walks lists, paths and decoded heterogeneous values by
 * calling itself, and adds what it finds to the caller's sets as it goes, so entries found before
 * a failure stay in them. Identities are settled in a separate step, which needs the stored node
 * ids to tell the two kinds apart.
 */
#include "exec/delete_targets.h"

#include <arrow/api.h>

#include <algorithm>
#include <string>

#include "exec/create_kernels.h"
#include "rel/expr/entity_calls.h"
#include "rel/values/het_value.h"
#include "rel/values/map_mark.h"

namespace kw::exec {

namespace {

Status delete_target_shape_error() {
  return fail(KwError::execution(std::string(kDeleteTargetShapeError)));
}

Result<std::shared_ptr<arrow::Scalar>> element_scalar(const arrow::Array& array, int64_t row) {
  auto scalar = array.GetScalar(row);
  if (!scalar.ok()) return fail(KwError::execution(scalar.status().message()));
  return *scalar;
}

// A path field (`nodes` or `relationships`) of the struct, when it has one.
Result<bool> resolve_path_field(const arrow::StructScalar& path, std::string_view name,
                                UuidSet& nodes, UuidSet& edges, UuidSet* identities) {
  auto field = path.field(arrow::FieldRef(std::string(name)));
  // A struct without the field gives false, not an error. A field that is there but null or empty
  // still gives true, because resolving it succeeds without adding anything.
  if (!field.ok()) return false;
  KW_TRY(resolve_delete_targets(**field, nodes, edges, identities));
  return true;
}

}  // namespace

// Looks at row 0 only, so `value` must hold at least one row. A missing field and a null one both
// give an empty optional, which lets the caller try the next name; a present value of another type
// is an error.
Result<std::optional<EntityUuid>> read_delete_target_uuid(const arrow::StructArray& value,
                                                          std::string_view name) {
  const auto column = value.GetFieldByName(std::string(name));
  if (column == nullptr || column->IsNull(0)) return std::optional<EntityUuid>();
  if (column->type_id() != arrow::Type::FIXED_SIZE_BINARY) {
    return fail(KwError::execution("DELETE " + std::string(name) + " is not a UUID"));
  }
  const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(*column);
  // The copy below takes 16 bytes whatever the column's width, so the width has to be settled
  // first.
  if (uuids.byte_width() != 16) {
    return fail(KwError::execution("DELETE " + std::string(name) + " has invalid UUID width"));
  }
  EntityUuid uuid{};
  std::copy_n(uuids.GetValue(0), 16, uuid.begin());
  return std::optional<EntityUuid>(uuid);
}

Status resolve_delete_targets_of_array(const arrow::Array& elements, UuidSet& nodes,
                                       UuidSet& edges, UuidSet* identities) {
  // Null elements add nothing, and the first element that is no target ends the walk.
  for (int64_t row = 0; row < elements.length(); ++row) {
    KW_ASSIGN_OR_RETURN(auto element, element_scalar(elements, row));
    KW_TRY(resolve_delete_targets(*element, nodes, edges, identities));
  }
  return ok();
}

Status resolve_delete_targets(const arrow::Scalar& value, UuidSet& nodes, UuidSet& edges,
                              UuidSet* identities) {
  if (!value.is_valid || value.type->id() == arrow::Type::NA) return ok();
  // Must come before the switch: a heterogeneous value is itself stored as a struct and would
  // otherwise be judged by the struct rules instead of by the value it holds.
  if (auto decoded = rel::decode_het_scalar(value)) {
    return resolve_delete_targets(**decoded, nodes, edges, identities);
  }
  switch (value.type->id()) {
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::FIXED_SIZE_LIST: {
      // The three list types share this base scalar, which holds the items as an array. Nesting is
      // followed to its end: a list of node a and an inner list of node b and null adds a and b.
      const auto& list = static_cast<const arrow::BaseListScalar&>(value);
      if (list.value == nullptr) return ok();
      return resolve_delete_targets_of_array(*list.value, nodes, edges, identities);
    }
    case arrow::Type::STRUCT: {
      // A user's map is no target, whatever its keys or the entities it holds.
      if (rel::is_user_map_type(*value.type)) return delete_target_shape_error();
      // Wrapped as an array of one row so that the fields can be read by
      // `read_delete_target_uuid`.
      auto row = arrow::MakeArrayFromScalar(value, 1);
      if (!row.ok()) return fail(KwError::execution(row.status().message()));
      const auto& one = static_cast<const arrow::StructArray&>(**row);
      // An entity the lowering tagged: its UUID alone does not tell a node from a relationship.
      if (one.GetFieldByName(std::string(rel::kEntityIdentityField)) != nullptr) {
        KW_ASSIGN_OR_RETURN(auto identity,
                            read_delete_target_uuid(one, rel::kEntityIdentityField));
        // A tagged entity with a null identity, or a caller that passes no `identities` set, ends
        // in the shape error and does not fall through to the other fields.
        if (!identity || identities == nullptr) return delete_target_shape_error();
        identities->insert(*identity);
        return ok();
      }
      // A null `node_uuid` does not end the search: `edge_uuid` is tried next, then the path
      // fields.
      KW_ASSIGN_OR_RETURN(auto node, read_delete_target_uuid(one, "node_uuid"));
      if (node) {
        nodes.insert(*node);
        return ok();
      }
      KW_ASSIGN_OR_RETURN(auto edge, read_delete_target_uuid(one, "edge_uuid"));
      if (edge) {
        edges.insert(*edge);
        return ok();
      }
      const auto& path = static_cast<const arrow::StructScalar&>(value);
      // Both path fields are resolved before either result is tested, so a path adds its nodes and
      // its relationships. One of the two fields is enough for the struct to be accepted.
      KW_ASSIGN_OR_RETURN(const bool had_nodes,
                          resolve_path_field(path, "nodes", nodes, edges, identities));
      KW_ASSIGN_OR_RETURN(const bool had_edges,
                          resolve_path_field(path, "relationships", nodes, edges, identities));
      if (had_nodes || had_edges) return ok();
      return delete_target_shape_error();
    }
    default:
      return delete_target_shape_error();
  }
}

Status settle_delete_identities(const storage::StagedList& staged,
                                const std::filesystem::path& root, const UuidSet& identities,
                                UuidSet& nodes, UuidSet& edges) {
  // Spares loading the stored node ids when nothing was tagged.
  if (identities.empty()) return ok();
  KW_ASSIGN_OR_RETURN(const auto stored_nodes, load_persisted_node_ids(staged, root));
  // With identities a, b, r and stored nodes a, b, the first two go to `nodes` and r to `edges`;
  // whatever is not a stored node is taken as a relationship.
  for (const auto& uuid : identities) {
    (stored_nodes.contains(uuid) ? nodes : edges).insert(uuid);
  }
  return ok();
}

}  // namespace kw::exec
