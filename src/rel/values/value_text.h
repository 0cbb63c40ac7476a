#pragma once

// Text forms of single values: Cypher's toString of a plain value, the text a string predicate
// reads, and order keys whose byte order is the Cypher ORDER BY order.

#include <arrow/type_fwd.h>

#include <optional>
#include <string>
#include <string_view>

#include "rel/values/scalar_values.h"

namespace kw::rel {

// The shortest text that reads back as `x`, positional (no exponent), ".0" when it would have
// no point; "0.0" for either zero, "NaN", "Infinity", "-Infinity". The one float formatter.
std::string format_float_text(double x);

// Whether the type is FixedSizeBinary(16), the type of node and relationship identities.
bool is_uuid_type(const arrow::DataType& type);
// The canonical text of a UUID: 36 lower-case hyphenated characters. `bytes` holds 16 bytes.
std::string uuid_bytes_text(std::string_view bytes);
// toString of a plain value (the caller has normalised it): absent for null; booleans,
// integers, floats, texts and UUIDs; any other kind is the execution error
// "toString() cannot convert value of type {}".
relational::RelResult<std::optional<std::string>> value_to_string(const arrow::Scalar& v);

// The text of a Utf8 or LargeUtf8 value (after unwrapping a heterogeneous value); absent
// otherwise.
std::optional<std::string> scalar_string_value(const ScalarPtr& v);

// The order key of one value; never fails.
std::string value_order_key(const ScalarPtr& v);
// The payload of a list key: each element's key and the byte 0x01, then "00:end".
std::string list_order_key(const arrow::Array& elements);

// Whether ORDER BY over this type sorts by `cypher_order_key` instead of the engine's order:
// lists, and structs other than the date, local date-time and duration encodings.
bool needs_order_key(const arrow::DataType& type);

}  // namespace kw::rel
