/*
 * Classifies Arrow types by the query-level kind they carry and names that kind for messages.
 * layout_kind recognises the struct and Time64 layouts and is handed to two outside namers: to the
 * relational layer once, through a static initializer, and to type_name on each call. The entity
 * and path predicates look at field names and types only, never at values, and turn away user maps
 * before they look at a field.
 */
#include "rel/values/value_kind.h"

#include <arrow/api.h>

#include "rel/temporal/temporal_struct_arrays.h"
#include "rel/values/het_value.h"
#include "rel/values/map_mark.h"
#include "rel/values/scalar_values.h"
#include "contract/type_name.h"
#include "relational/value_kind_name.h"

namespace kw::rel {

namespace {

// The kinds laid out as structs here (and a local time, as a nanosecond Time64); a map
// otherwise.
std::optional<std::string> layout_kind(const arrow::DataType& t) {
  // Only nanosecond Time64 is a local time; any other unit gets no kind here, and the caller's own
  // naming applies.
  if (t.id() == arrow::Type::TIME64) {
    const auto unit = static_cast<const arrow::Time64Type&>(t).unit();
    return unit == arrow::TimeUnit::NANO ? std::optional<std::string>("LocalTime") : std::nullopt;
  }
  if (is_date_struct_type(t)) return "Date";
  if (is_time_struct_type(t)) return "Time";
  if (is_datetime_struct_type(t)) return "DateTime";
  if (is_local_datetime_struct_type(t)) return "LocalDateTime";
  if (is_duration_struct_type(t)) return "Duration";
  // A user's map is a map whatever its keys.
  if (is_node_value_type(t)) return "Node";
  if (is_relationship_value_type(t)) return "Relationship";
  if (is_path_type(t)) return "Path";
  return std::nullopt;
}

// The relational layer names every other kind; it learns these before any statement runs.
const bool kLayoutKindsNamed = (relational::set_struct_kind_namer(&layout_kind), true);

}  // namespace

// The name comes from the relational layer, which reaches layout_kind through the registration
// above, so this depends on that initializer having run. value_type_text passes the function
// itself.
std::string value_kind_text(const arrow::DataType& t) {
  (void)kLayoutKindsNamed;
  return relational::value_kind_name(t);
}

std::string value_type_text(const arrow::DataType& t) { return type_name(t, &layout_kind); }

bool is_layout_value_type(const arrow::DataType& t) {
  switch (t.id()) {
    case arrow::Type::STRUCT:
      // A heterogeneous struct only wraps a value of some other kind, so it does not count as a
      // layout.
      return !is_het_value_type(&t);
    case arrow::Type::TIMESTAMP:
      return true;
    case arrow::Type::TIME64:
      return static_cast<const arrow::Time64Type&>(t).unit() == arrow::TimeUnit::NANO;
    default:
      return false;
  }
}

bool is_node_value_type(const arrow::DataType& type) {
  return type.id() == arrow::Type::STRUCT && !is_user_map_type(type) &&
         has_node_marker_field(type.fields());
}

bool is_relationship_value_type(const arrow::DataType& type) {
  // The node marker takes precedence: a struct with markers of both kinds is a node, so no type
  // satisfies both predicates.
  return type.id() == arrow::Type::STRUCT && !is_user_map_type(type) &&
         !has_node_marker_field(type.fields()) && has_relationship_marker_field(type.fields());
}

std::optional<EntityIdentityField> entity_identity_field(const arrow::DataType& type,
                                                         IdentityOf kind) {
  if (type.id() != arrow::Type::STRUCT || is_user_map_type(type)) return std::nullopt;
  // A field with the right name but without a 16-byte binary type is passed over and the search
  // goes on. For a string `node_uuid` followed by a 16-byte `edge_uuid`, kEither returns index 1
  // with `edge` true, while kNode finds nothing.
  for (int i = 0; i < type.num_fields(); ++i) {
    const auto& field = *type.field(i);
    const bool node = field.name() == "node_uuid";
    if (!node && field.name() != "edge_uuid") continue;
    if ((kind == IdentityOf::kNode && !node) || (kind == IdentityOf::kRelationship && node)) {
      continue;
    }
    const auto& id = *field.type();
    if (id.id() == arrow::Type::FIXED_SIZE_BINARY &&
        static_cast<const arrow::FixedSizeBinaryType&>(id).byte_width() == 16) {
      return EntityIdentityField{i, !node};
    }
  }
  return std::nullopt;
}

bool is_path_type(const arrow::DataType& type) {
  if (type.id() != arrow::Type::STRUCT || is_user_map_type(type) ||
      !has_field(type, "relationships")) {
    return false;
  }
  // GetFieldByName gives null when the name is missing or occurs more than once, and either way
  // the type is no path.
  const auto nodes = static_cast<const arrow::StructType&>(type).GetFieldByName("nodes");
  if (nodes == nullptr || nodes->type()->id() != arrow::Type::LIST) return false;
  const auto& item = *static_cast<const arrow::ListType&>(*nodes->type()).value_type();
  // The items must themselves look like nodes; of `relationships` only the presence is tested.
  return item.id() == arrow::Type::STRUCT && has_node_marker_field(item.fields());
}

}  // namespace kw::rel
