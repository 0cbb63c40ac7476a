#pragma once

// A user's map is an Arrow struct, one field per key, as the engine's own values are (temporal
// values, nodes, relationships, paths, values of mixed kinds), which are told apart by their
// field names. Every field of a user's map carries a mark in its metadata, so a map reads as a
// map whatever its keys: each test of an engine layout asks `is_user_map_type` first.

#include <arrow/type_fwd.h>

#include <memory>
#include <string>
#include <string_view>

#include "relational/map_key_mark.h"

namespace kw::rel {

using relational::absent_when_null_key_field;
using relational::as_map_key_field;
using relational::is_absent_when_null_field;
using relational::is_map_key_field;
using relational::kMapKeyMark;
using relational::map_key_field;
using relational::same_marked_type;
using relational::user_map_type;

// A struct whose fields carry the mark. The empty map has no field to carry it, and no engine
// layout is empty, so it needs none.
bool is_user_map_type(const arrow::DataType& type);
// `field` without the mark, for a struct that is no user's map built from a map's fields.
std::shared_ptr<arrow::Field> without_map_key_mark(const std::shared_ptr<arrow::Field>& field);

}  // namespace kw::rel
