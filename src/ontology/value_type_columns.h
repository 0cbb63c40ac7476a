// Which Arrow columns hold the values of a declared property type. Strict mode asks it of a bulk
// input column and of every table a write stages, so the two never disagree on the plain types.
#pragma once

#include <optional>
#include <string_view>

#include <arrow/type_fwd.h>

#include "ontology/ontology_doc.h"

namespace kw::ontology {

// The columns a caller gives values of the type in: Utf8 and LargeUtf8 for utf8; the signed
// integers and the unsigned ones up to 32 bits for int64; Float32 and Float64 for float64; Boolean
// for bool; List and LargeList for list. None for duration, date_time and map, whose values only
// the engine's own encodings carry.
bool plain_column_holds(PropertyValueType declared, arrow::Type::type id);

// The value type of its document spelling ("utf8", "date_time", ...); none for another name.
std::optional<PropertyValueType> property_value_type_named(std::string_view name);

}  // namespace kw::ontology
