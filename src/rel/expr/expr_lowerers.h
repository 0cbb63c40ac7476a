#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ir/ids.h"
#include "ir/ir_expr.h"
#include "rel/expr/lower_context.h"
#include "rel/expr/lower_error.h"
#include "relational/expr.h"

// The per-kind lowerers `lower_expr` hands nodes to; each calls `lower_expr` back for its
// operands.
namespace kw::rel {

LowerResult<relational::Expr> lower_binary_op(const LowerContext& ctx, ir::BinaryOperator op,
                                              ir::ExprId left, ir::ExprId right);
LowerResult<relational::Expr> lower_case_expr(const LowerContext& ctx,
                                              const std::optional<ir::ExprId>& operand,
                                              const std::vector<ir::CaseArm>& arms,
                                              const std::optional<ir::ExprId>& else_expr);
// The values one column joins (a CASE's results, a coalesce's arguments), lowered from `ids`,
// brought to one type: values of types no one type covers become values of mixed kinds; kinds
// a mixed value cannot hold (entities, byte strings) are refused as `what` "have incompatible
// types" of two kinds named as a query names them.
LowerResult<std::monostate> bring_to_one_type(const LowerContext& ctx,
                                              const std::vector<ir::ExprId>& ids,
                                              const std::vector<relational::Expr*>& results,
                                              std::string_view what);
// An entity variable becomes its value struct; anything else lowers as usual.
LowerResult<relational::Expr> lower_value_expr(const LowerContext& ctx, ir::ExprId id);
// The value of a constant expression: a literal, or the engine's struct constructor of Utf8
// name literals and constant values (nested); null otherwise.
std::shared_ptr<arrow::Scalar> fold_constant_struct(const relational::Expr& e);
// A list of lowered items: folded into one literal when every item is constant.
LowerResult<relational::Expr> lower_list_literal(const LowerContext& ctx,
                                                 std::vector<relational::Expr> items);
// Every function call, by its name as written.
LowerResult<relational::Expr> lower_call(const LowerContext& ctx, const std::string& name,
                                         const std::vector<ir::ExprId>& args);
LowerResult<relational::Expr> lower_quantifier(const LowerContext& ctx, ir::QuantifierKind kind,
                                               ir::VarId loop_var, ir::ExprId list,
                                               ir::ExprId predicate);
LowerResult<relational::Expr> lower_list_comprehension(
    const LowerContext& ctx, ir::VarId loop_var, ir::ExprId list,
    const std::optional<ir::ExprId>& filter, const std::optional<ir::ExprId>& projection);
// Nothing when the access is not one this lowering claims.
std::optional<LowerResult<relational::Expr>> lower_static_property_access(
    const LowerContext& ctx, ir::ExprId base, const std::string& prop);

bool has_node_identity_column(const std::string& name, const relational::PlanSchema& schema);
// The names of `shape` the input holds a column for under node variable `name`; all of them when
// the node's columns are not in the input. A read that gives no column for one of a label's
// properties (the statement's own write dropped it) gives nodes that lack it.
std::vector<std::string> carried_shape(const LowerContext& ctx, const std::string& name,
                                       const std::vector<std::string>& shape);
bool has_edge_identity_column(const LowerContext& ctx, const std::string& name);
// The property columns of a relationship variable in the input, in schema order.
std::vector<std::string> relationship_property_names(const LowerContext& ctx,
                                                     const std::string& name);
// The properties of a node taken from a list (an UNWIND element): the columns it brought
// besides its identity and labels. None for any other variable.
std::optional<std::vector<std::string>> unwound_node_property_names(const LowerContext& ctx,
                                                                    ir::VarId var,
                                                                    const std::string& name);

}  // namespace kw::rel
