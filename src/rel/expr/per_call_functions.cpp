/*
 * Wraps two function calls as expressions: a static key read, whose function is obtained for that
 * key, and an entity's property map, called by its registered name.
 */
#include "rel/expr/per_call_functions.h"

#include "rel/expr/lower_expr.h"
#include "rel/functions/value_access_functions.h"

namespace kw::rel {

using relational::Expr;

LowerResult<Expr> call_static_value_access(Expr value, const std::string& key, bool subscript) {
  return relational::call(static_value_access_function(key, subscript), {std::move(value)});
}

LowerResult<Expr> call_entity_properties(std::vector<Expr> args) {
  return call_registered("cypher_entity_properties", std::move(args));
}

}  // namespace kw::rel
