#pragma once

#include <vector>

#include "ir/ids.h"
#include "rel/expr/lower_context.h"
#include "rel/expr/lower_error.h"
#include "relational/expr.h"

// Calls whose answer is spread over an entity variable's columns: keys(), labels(),
// properties(), subscripts and the internal entity value calls of the binder.
namespace kw::rel {

LowerResult<relational::Expr> lower_keys_call(const LowerContext& ctx,
                                              const std::vector<ir::ExprId>& args);
LowerResult<relational::Expr> lower_labels_call(const LowerContext& ctx,
                                                const std::vector<ir::ExprId>& args);
LowerResult<relational::Expr> lower_properties_call(const LowerContext& ctx,
                                                    const std::vector<ir::ExprId>& args);
LowerResult<relational::Expr> lower_subscript(const LowerContext& ctx,
                                                   const std::vector<ir::ExprId>& args);
LowerResult<relational::Expr> lower_node_struct(const LowerContext& ctx,
                                                     const std::vector<ir::ExprId>& args);
LowerResult<relational::Expr> lower_rel_struct(const LowerContext& ctx,
                                                    const std::vector<ir::ExprId>& args);
LowerResult<relational::Expr> lower_rel_struct_list(const LowerContext& ctx,
                                                         const std::vector<ir::ExprId>& args);
LowerResult<relational::Expr> lower_node_struct_list(const LowerContext& ctx,
                                                          const std::vector<ir::ExprId>& args);

// Null, a plain map struct or a heterogeneous value.
bool may_hold_map(const arrow::DataType& type);
bool is_plain_scalar_type(const arrow::DataType& type);

}  // namespace kw::rel
