/*
 * Reads single elements out of lists and tagged maps at run time, and works out from types alone
 * what such a read yields. The row readers normalize the index or key first, answer null for null,
 * and report a wrong index or key kind as an execution error but a malformed tagged layout as a
 * plan error. The type functions split on the container's form: list, variant with __het_value_
 * members, tagged map or plain struct. When variant members disagree, a computed key widens to a
 * mixed value type while a fixed key is refused.
 */
#include "rel/values/dynamic_access.h"

#include <arrow/api.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "contract/type_name.h"
#include "plan/edge_property_names.h"
#include "rel/temporal/temporal_component_kernels.h"
#include "rel/temporal/temporal_struct_arrays.h"
#include "rel/values/het_arrays.h"
#include "rel/values/het_value.h"
#include "rel/values/value_kind.h"

namespace kw::rel {

using relational::EngineError;
using relational::RelResult;
using relational::rel_fail;
using TypePtr = std::shared_ptr<arrow::DataType>;

std::optional<std::string> access_key_text(const arrow::Scalar& key) {
  switch (key.type->id()) {
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::STRING_VIEW:
      return key.ToString();
    default:
      return std::nullopt;
  }
}

EngineError access_key_error(const arrow::Scalar& key) {
  return EngineError::execution("dynamic map/property access key must be a string, got " +
                                scalar_debug_text(key));
}

RelResult<ScalarPtr> dynamic_list_element(const ListContainer& container,
                                          const arrow::Array& index, int64_t row,
                                          const ScalarPtr& null_value) {
  if (list_container_row_is_null(container, row)) return null_value;
  // An index read from a column of mixed kinds is the value it holds.
  KW_ASSIGN_OR_RETURN(auto read, read_scalar(index, row));
  const auto idx = normalize_het_scalar(read);
  // The null check comes before the type check, so a null index gives null whatever its type, and
  // no error.
  if (scalar_is_null(*idx)) return null_value;
  if (!is_integer_type_id(idx->type->id())) {
    return rel_fail(EngineError::execution("dynamic list access index must be an integer, got " +
                                           scalar_debug_text(*idx)));
  }
  // The 128-bit value holds int64 and uint64 without wrapping, so an unsigned index above
  // 9223372036854775807 is caught here and not turned into a negative position.
  const __int128 raw = *scalar_integer_value(*idx);
  if (raw > std::numeric_limits<int64_t>::max()) {
    return rel_fail(EngineError::execution("dynamic list access index exceeds i64 range"));
  }
  const auto items = list_container_row_values(container, row);
  const int64_t len = items->length();
  int64_t k = static_cast<int64_t>(raw);
  // With three items, -1 becomes 2 and -4 becomes -1, which the range check below answers with
  // null. Adding the length cannot overflow, since k is negative here.
  if (k < 0) k += len;
  if (k < 0 || k >= len) return null_value;
  return read_scalar(*items, k);
}

RelResult<ScalarPtr> dynamic_het_map_value(const arrow::StructArray& values,
                                           const arrow::Array& keys, int64_t row,
                                           const ScalarPtr& null_value) {
  if (values.IsNull(row)) return null_value;
  KW_ASSIGN_OR_RETURN(auto read, read_scalar(keys, row));
  const auto k = normalize_het_scalar(read);
  if (scalar_is_null(*k)) return null_value;
  const auto key = access_key_text(*k);
  if (!key) return rel_fail(access_key_error(*k));
  const auto tags = values.GetFieldByName("__het_tag");
  if (!tags || tags->type_id() != arrow::Type::INT8) {
    return rel_fail(EngineError::plan("tagged value is missing __het_tag"));
  }
  // The tag decides before the map column is read: a row holding a scalar or a list is an error,
  // not null. The cast relies on the INT8 check above.
  if (static_cast<const arrow::Int8Array&>(*tags).Value(row) != kHetTagMap) {
    return rel_fail(
        EngineError::execution("invalid argument type: dynamic value access requires a map"));
  }
  const auto map = values.GetFieldByName("__het_map");
  if (!map || map->type_id() != arrow::Type::LIST) {
    return rel_fail(EngineError::plan("tagged map value is missing __het_map"));
  }
  const auto& entries = static_cast<const arrow::ListArray&>(*map);
  if (entries.IsNull(row)) return null_value;
  if (entries.values()->type_id() != arrow::Type::STRUCT) {
    return rel_fail(EngineError::plan("tagged map entries must be structs"));
  }
  // Row offsets are positions in the whole entries child, so keys and values are both taken from
  // that child and share the index j.
  const auto& e = static_cast<const arrow::StructArray&>(*entries.values());
  const auto mkey = e.GetFieldByName("__het_mkey");
  if (!mkey || mkey->type_id() != arrow::Type::STRING) {
    return rel_fail(EngineError::plan("tagged map entries must carry __het_mkey"));
  }
  const auto mval = e.GetFieldByName("__het_mval");
  if (!mval) return rel_fail(EngineError::plan("tagged map entries must carry __het_mval"));
  const auto& ka = static_cast<const arrow::StringArray&>(*mkey);
  // A linear scan over the row's entries: offsets 2 and 5 mean that entries 2, 3 and 4 are tried.
  // A null key never matches, and an empty map, with equal offsets, falls through to null.
  for (int32_t j = entries.value_offset(row); j < entries.value_offset(row + 1); ++j) {
    if (!ka.IsNull(j) && ka.GetView(j) == *key) return read_scalar(*mval, j);
  }
  return null_value;
}

// Walks from __het_map to its list, to the entry struct and to that struct's __het_mval, checking
// each level, so a struct type of another layout gives a plan error and not a bad cast.
RelResult<TypePtr> het_map_value_type(const arrow::DataType& type) {
  const int i = struct_field_index(type, "__het_map");
  if (i < 0) {
    return rel_fail(EngineError::plan("dynamic value access requires a tagged map element"));
  }
  const auto& map = type.field(i)->type();
  if (map->id() != arrow::Type::LIST) {
    return rel_fail(EngineError::plan("tagged map field must be a list"));
  }
  const auto& entry = static_cast<const arrow::ListType&>(*map).value_type();
  if (entry->id() != arrow::Type::STRUCT) {
    return rel_fail(EngineError::plan("tagged map entries must be structs"));
  }
  const int v = struct_field_index(*entry, "__het_mval");
  if (v < 0) return rel_fail(EngineError::plan("tagged map entries must carry __het_mval"));
  return entry->field(v)->type();
}

bool is_keyed_variant_member(const arrow::DataType& type) {
  return type.id() == arrow::Type::STRUCT &&
         (is_plain_map_struct(type) || is_node_value_type(type) ||
          is_relationship_value_type(type));
}

bool is_entity_identity_field(const arrow::DataType& member, std::string_view name) {
  return (is_node_value_type(member) && name == "node_uuid") ||
         (is_relationship_value_type(member) && name == "edge_uuid");
}

// The identity test runs first, so an identity field also counts as carrying. Code that wants the
// identity readable must let it through again, as keyed_member_field does.
bool is_entity_carrying_field(const arrow::DataType& member, std::string_view name) {
  if (is_entity_identity_field(member, name)) return true;
  if (is_node_value_type(member)) return name == "labels";
  return is_relationship_value_type(member) && plan::is_topology_edge_field(name);
}

int keyed_member_field(const arrow::DataType& member, const std::string& key) {
  // A relationship's key is first mapped to its property column, so a property whose name clashes
  // with a topology field finds its own column and not that field. The key edge_uuid skips the
  // mapping because it is read under its own name.
  const bool column = is_relationship_value_type(member) && key != "edge_uuid";
  const int i = struct_field_index(member, column ? plan::edge_property_column(key) : key);
  if (i < 0) return i;
  const auto& name = member.field(i)->name();
  const bool carrying = is_entity_carrying_field(member, name);
  return carrying && !is_entity_identity_field(member, name) ? -1 : i;
}

namespace {

// x[k] over the tagged-variant form (values of mixed kinds a parameter gave): what a member map's
// fields or a member list's items hold. One type when they all agree; otherwise values of mixed
// kinds deep enough for any of them.
RelResult<TypePtr> variant_access_result_type(const arrow::DataType& t) {
  std::vector<TypePtr> found;
  for (const auto& f : t.fields()) {
    if (!f->name().starts_with("__het_value_")) continue;
    const auto& member = *f->type();
    if (is_list_like_type(member)) {
      found.push_back(static_cast<const arrow::BaseListType&>(member).value_type());
    } else if (is_keyed_variant_member(member)) {
      // An entity's identities, labels, type and ends are how it is carried, not values a key
      // reads.
      for (const auto& field : member.fields()) {
        if (is_entity_carrying_field(member, field->name())) continue;
        found.push_back(field->type());
      }
    }
  }
  // Null-typed candidates must not force widening: int64 beside a null type stays int64.
  std::erase_if(found, [](const TypePtr& x) { return x->id() == arrow::Type::NA; });
  if (found.empty()) return arrow::null();
  const auto differing = std::ranges::find_if(
      found, [&](const TypePtr& x) { return !x->Equals(*found.front()); });
  if (differing == found.end()) return found.front();
  // Reached only when the candidate types differ. For int64, string and a list of int64 the depths
  // are 0, 0 and 1, so the result type gets one nested level.
  uint32_t depth = 0;
  for (const auto& x : found) {
    // A temporal value rides beside the scalars of a value of mixed kinds.
    const auto d = value_type_depth(*x, /*temporal_as_scalar=*/true);
    if (!d) {
      // Named in the order found: the first type and the first that differs from it.
      return rel_fail(
          EngineError::plan("dynamic value access over mixed field types is not supported: " +
                            type_name(*found.front()) + " and " + type_name(**differing)));
    }
    depth = std::max(depth, *d);
  }
  // Depth alone does not describe temporal values, so the exact type of each kind is gathered to
  // give it a column of its own. Two different types of one kind cannot share that column.
  const auto temporal = temporal_types_within(found);
  if (!temporal) {
    return rel_fail(EngineError::plan("dynamic value access holds one temporal kind in two forms"));
  }
  return het_value_type_carrying(depth, *temporal);
}

}  // namespace

RelResult<TypePtr> dynamic_access_result_type(const arrow::DataType* container) {
  if (container == nullptr) return arrow::null();
  const auto& t = *container;
  if (t.id() == arrow::Type::LIST || t.id() == arrow::Type::LARGE_LIST ||
      t.id() == arrow::Type::FIXED_SIZE_LIST) {
    return static_cast<const arrow::BaseListType&>(t).value_type();
  }
  if (t.id() != arrow::Type::STRUCT) return arrow::null();
  // Variants are settled before the tagged-map branch, whose lookup needs a __het_map field and
  // fails without one.
  if (has_het_value_fields(t)) return variant_access_result_type(t);
  if (is_het_value_type(&t)) return het_map_value_type(t);
  TypePtr shared;
  for (const auto& f : t.fields()) {
    // A computed key may name any field of a plain struct, so the typed fields must agree: int64,
    // null, int64 gives int64, while int64 beside string is an error. A struct with no typed field
    // gives the null type.
    if (f->type()->id() == arrow::Type::NA) continue;
    if (!shared) {
      shared = f->type();
    } else if (!shared->Equals(*f->type())) {
      return rel_fail(
          EngineError::plan("dynamic value access over mixed field types is not supported: " +
                            type_name(*shared) + " and " + type_name(*f->type())));
    }
  }
  return shared ? shared : arrow::null();
}

RelResult<TypePtr> static_access_result_type(const arrow::DataType* container,
                                             const std::string& key) {
  if (container == nullptr || container->id() != arrow::Type::STRUCT) return arrow::null();
  const auto& t = *container;
  // The keys of a tagged map are data and not fields, so the name cannot be resolved from the type
  // and any key gets the shared value type.
  if (is_het_value_type(&t) && has_field(t, "__het_map")) return het_map_value_type(t);
  if (is_het_value_type(&t)) {
    TypePtr found;
    for (const auto& f : t.fields()) {
      if (!f->name().starts_with("__het_value_")) continue;
      // A temporal value among them answers its component, as it does when read alone.
      auto ft = temporal_value_component_type(*f->type(), key);
      if (!ft) {
        // A temporal value's or a path's layout fields are how it is carried, never a key it
        // answers (a path row refuses the read as it runs).
        if (is_temporal_struct_type(*f->type()) || is_path_type(*f->type())) continue;
        const int i = f->type()->id() == arrow::Type::STRUCT ? keyed_member_field(*f->type(), key)
                                                            : -1;
        if (i < 0) continue;
        ft = f->type()->field(i)->type();
      }
      if (ft->id() == arrow::Type::NA) continue;
      // The first member with a typed answer sets the result and later ones must equal it. Map
      // members holding age as int64 and as string are refused, while a null-typed age is ignored.
      if (!found) {
        found = ft;
      } else if (!found->Equals(*ft)) {
        return rel_fail(EngineError::plan("property `" + key +
                                          "` has incompatible graph-value types " +
                                          value_kind_text(*found) + " and " +
                                          value_kind_text(*ft)));
      }
    }
    return found ? found : arrow::null();
  }
  // A key the plain struct lacks gives the null type, not an error.
  const int i = struct_field_index(t, key);
  return i < 0 ? arrow::null() : t.field(i)->type();
}

}  // namespace kw::rel
