#pragma once

// A user's map is an Arrow struct whose fields carry a mark in their metadata; the engine's own
// struct layouts (temporal values, nodes, relationships, values of mixed kinds) carry none. Arrow
// compares types without metadata, so a map and a layout of the same names read as one type
// there: `same_marked_type` is the comparison that tells them apart.

#include <arrow/type_fwd.h>

#include "contract/type_name.h"

#include <string_view>

namespace kw::relational {

// The metadata key a user's map gives each of its fields.
using kw::kMapKeyMark;

// The metadata key of a map's field whose null means the map lacks the key: a list of maps with
// different keys is one struct over all their keys, and a row that lacks one holds null there.
// One struct cannot tell that null from one a map holds, so maps that hold a null under a key
// others lack are never built into such a struct.
inline constexpr std::string_view kAbsentKeyMark = "knotwright.map_key_absent_when_null";

// A field that carries the mark.
bool is_map_key_field(const arrow::Field& field);
// A field that carries the absent-key mark.
bool is_absent_when_null_field(const arrow::Field& field);
// Equal as Arrow compares types, and every struct within them a user's map in both or in
// neither (other metadata is not compared).
bool same_marked_type(const arrow::DataType& a, const arrow::DataType& b);

}  // namespace kw::relational
