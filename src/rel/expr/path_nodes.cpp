#include "rel/expr/path_nodes.h"

#include "rel/expr/lower_expr.h"
#include "relational/function.h"

namespace kw::rel {

using relational::Expr;

LowerResult<Expr> lower_path_nodes(const LowerContext& ctx, Expr start, Expr relationships) {
  (void)ctx;
  Expr identity;
  if (const auto* column = start.as<relational::Column>()) {
    identity = column_from_name(column->flat_name() + ".node_uuid");
  } else {
    auto field = relational::call_builtin("get_field", {start, relational::lit_str("node_uuid")});
    if (!field) return lower_fail(LowerError::unsupported(field.error().message()));
    identity = std::move(*field);
  }
  return call_registered("cypher_path_nodes", {std::move(identity), std::move(relationships)});
}

}  // namespace kw::rel
