/*
 * Refuses every `_node_struct_list` call with an unsupported error, whatever its context or
 * arguments.
 */
#include "rel/expr/entity_calls.h"
#include "rel/expr/expr_lowerers.h"

namespace kw::rel {

using relational::Expr;

LowerResult<Expr> lower_node_struct_list_call(const LowerContext&, const std::vector<ir::ExprId>&) {
  return lower_fail(LowerError::unsupported("_node_struct_list"));
}

}  // namespace kw::rel
