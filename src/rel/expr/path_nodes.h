#pragma once

#include "rel/expr/lower_context.h"
#include "rel/expr/lower_error.h"
#include "relational/expr.h"

namespace kw::rel {

// The nodes of a path from its start node and its relationships in path order; with a graph
// directory in the context the nodes carry their labels and properties.
LowerResult<relational::Expr> lower_path_nodes(const LowerContext& ctx, relational::Expr start,
                                               relational::Expr relationships);

}  // namespace kw::rel
