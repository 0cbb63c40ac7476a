// The one spelling of Arrow types in engine messages ("Utf8", "FixedSizeBinary(16)",
// "Timestamp(Microsecond, Some(\"UTC\"))", "List(Int64)"), independent of Arrow's ToString().
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <arrow/type_fwd.h>

namespace kw {

// The metadata key a user's map gives each of its fields (an Arrow struct's field metadata).
inline constexpr std::string_view kMapKeyMark = "knotwright.map_key";

// The type of a value the engine holds: its own layout of a value of mixed kinds reads "Any".
std::string type_name(const arrow::DataType& type);
// As above, each struct that `layout_kind` names (a layout of the engine's own for one of the
// query's kinds, a node or a date) read by that name, at any depth: "List(Node)".
using LayoutKindNamer = std::optional<std::string> (*)(const arrow::DataType&);
std::string type_name(const arrow::DataType& type, LayoutKindNamer layout_kind);
// The type of a column a caller hands in, which holds none of the engine's own layouts.
std::string input_type_name(const arrow::DataType& type);

}  // namespace kw
