#pragma once

#include <string_view>
#include <variant>
#include <vector>

#include "ir/ids.h"
#include "rel/expr/lower_context.h"
#include "rel/expr/lower_error.h"
#include "relational/expr.h"

// Calls whose answer is spread over an entity variable's columns: keys(), labels(),
// properties(), subscripts and the internal entity value calls of the binder.
namespace kw::rel {

// The one field of the struct that `_entity_identity` makes of an entity's bare UUID.
inline constexpr std::string_view kEntityIdentityField = "__kw_entity_uuid";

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
// Whether a relationship is stored as starting (`_rel_starts_at`) or ending (`_rel_ends_at`) at
// a node: both arguments are bound variables.
LowerResult<relational::Expr> lower_rel_end_test(const LowerContext& ctx, bool start,
                                                 const std::vector<ir::ExprId>& args);
// An entity variable's bare UUID as a one-field struct, so that it reads as an entity and not as
// a plain value; null where the variable is unbound.
LowerResult<relational::Expr> lower_entity_identity(const LowerContext& ctx,
                                                    const std::vector<ir::ExprId>& args);

// labels() (`node`) or type() of a value whose kind, known at planning, is no node (no
// relationship): refused in the query's words. Kinds known only per row pass.
LowerResult<std::monostate> refuse_non_entity(const LowerContext& ctx, const relational::Expr& e,
                                              const std::string& function, bool node);

// Null, a plain map struct or a heterogeneous value.
bool may_hold_map(const arrow::DataType& type);
bool is_plain_scalar_type(const arrow::DataType& type);

}  // namespace kw::rel
