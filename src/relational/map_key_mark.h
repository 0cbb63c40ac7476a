#pragma once

// A user's map is an Arrow struct whose fields carry a mark in their metadata; the engine's own
// struct layouts (temporal values, nodes, relationships, values of mixed kinds) carry none. Arrow
// compares types without metadata, so a map and a layout of the same names read as one type
// there: `same_marked_type` is the comparison that tells them apart.

#include <arrow/type_fwd.h>

#include "contract/type_name.h"

#include <memory>
#include <string>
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

// The field of key `name` in a user's map.
std::shared_ptr<arrow::Field> map_key_field(std::string name, std::shared_ptr<arrow::DataType> type,
                                            bool nullable = true);
// The field of a key that some maps of a list lack: its null means the key is absent.
std::shared_ptr<arrow::Field> absent_when_null_key_field(std::string name,
                                                         std::shared_ptr<arrow::DataType> type);
// `field` as a key of a user's map (its own metadata kept).
std::shared_ptr<arrow::Field> as_map_key_field(const std::shared_ptr<arrow::Field>& field);
// A user's map of these fields, each marked.
std::shared_ptr<arrow::DataType> user_map_type(const arrow::FieldVector& fields);

}  // namespace kw::relational
