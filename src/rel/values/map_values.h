#pragma once

// Map values (one-row structs, one field per key in insertion order) and the relationship
// identities held inside values.

#include <arrow/type_fwd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rel/values/scalar_values.h"

namespace kw::rel {

using MapEntry = std::pair<std::string, ScalarPtr>;

// A map value with one field per entry, in order; a struct without fields for no entries.
// Null when a value cannot be laid out as a struct field. Unless `user_map` is false (an engine
// layout folded to a constant) its fields carry the mark of a user's map.
ScalarPtr struct_scalar_from_entries(const std::vector<MapEntry>& entries, bool user_map = true);
// The entries of a map value sorted byte-wise by key (stable: repeated keys keep their order).
// An unreadable value is the null value.
std::vector<MapEntry> sorted_map_entries(const arrow::StructScalar& map);
// Cypher equality of two map values: the same keys and equal values; null when a value
// comparison is unknown and none is false, or when a value cannot be read.
std::optional<bool> map_values_equal(const arrow::StructScalar& a, const arrow::StructScalar& b);
// Appends the relationship identities found in `value`: a FixedSizeBinary's bytes, the items of
// a List (32-bit offsets) recursively, and the `edge_uuid` field of a struct.
void collect_relationship_ids(const ScalarPtr& value, std::vector<std::string>& ids);

}  // namespace kw::rel
