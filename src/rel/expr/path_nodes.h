#pragma once

#include "rel/expr/lower_context.h"
#include "rel/expr/lower_error.h"
#include "relational/expr.h"

namespace kw::rel {

// The nodes of a path from its start node and its relationships in path order; with a graph
// directory in the context the nodes carry their labels and properties.
LowerResult<relational::Expr> lower_path_nodes(const LowerContext& ctx, relational::Expr start,
                                               relational::Expr relationships);

// startNode(x) or endNode(x) of a relationship held as a value (a list element, a CASE of
// relationships): the node its stored start or end names, as a path's nodes carry it.
LowerResult<relational::Expr> lower_relationship_end(const LowerContext& ctx, bool start,
                                                     const std::vector<ir::ExprId>& args);

}  // namespace kw::rel
