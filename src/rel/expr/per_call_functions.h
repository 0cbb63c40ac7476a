#pragma once

#include <string>
#include <vector>

#include "rel/expr/lower_error.h"
#include "relational/expr.h"

// Calls of the Cypher functions that carry parameters of their call site (a key, a lowered
// body, hydration settings) and are therefore built per call rather than shared.
namespace kw::rel {

LowerResult<relational::Expr> call_static_value_access(relational::Expr value,
                                                       const std::string& key,
                                                       bool subscript = false);
// Arguments: presence, then name literal and column per property.
LowerResult<relational::Expr> call_entity_properties(std::vector<relational::Expr> args);

}  // namespace kw::rel
