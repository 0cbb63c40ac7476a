#pragma once

// Cypher's toInteger, toFloat and toBoolean of one plain value, and integer arguments.

#include <arrow/type_fwd.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "relational/error.h"

namespace kw::rel {

// Absent for null, unparsable text, NaN, infinities and floats beyond 2^63.
relational::RelResult<std::optional<int64_t>> cypher_to_integer_value(const arrow::Scalar& v);
relational::RelResult<std::optional<double>> scalar_to_float(const arrow::Scalar& v);
relational::RelResult<std::optional<bool>> cypher_to_boolean_value(const arrow::Scalar& v);

// An integer argument of `name` (planning errors "{} exceeds i64::MAX" and
// "{} must be an integer, got {}").
relational::RelResult<int64_t> integer_argument(const arrow::Scalar& v, std::string_view name);

// The whole text as a number in the decimal grammar (sign, digits, point, exponent, inf,
// infinity, nan in any case); absent when it does not parse.
std::optional<double> parse_float_text(std::string_view text);

}  // namespace kw::rel
