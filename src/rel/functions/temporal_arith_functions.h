#pragma once

// Temporal arithmetic for one row whose kinds are known only when the row comes: the operator
// a query wrote over a value of mixed kinds answers as it does over typed temporal values.

#include <cstdint>
#include <optional>

#include "rel/values/scalar_values.h"
#include "relational/error.h"

namespace kw::rel {

// + (0), - (1), * (2) or / (3) where the left or right value (neither null, both plain) is a
// temporal value or a duration: the typed operator's answer, or its refusal; a pair of kinds no
// temporal operator takes is refused naming the operator and both kinds. Nothing when neither
// value is temporal, and for every other operator.
std::optional<relational::RelResult<ScalarPtr>> temporal_operator_row(uint8_t op,
                                                                      const ScalarPtr& left,
                                                                      const ScalarPtr& right);

}  // namespace kw::rel
