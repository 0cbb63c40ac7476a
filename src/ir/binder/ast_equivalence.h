#pragma once

// Structural comparison of syntax-tree expressions (spans and parentheses ignored) and the
// rewrites of expressions against a projection's names.

#include <string>
#include <vector>

#include "cypher/ast.h"
#include "ir/binder/binder.h"

namespace kw::ir::binder {

// Interchangeable for projection matching: only variables, property chains, calls, list and
// map literals can be equivalent at the top.
bool ast_expr_equivalent(const AstExpr& a, const AstExpr& b);
// The equivalence of inner parts (operands, arguments) and of aggregate calls.
bool ast_subexpr_equivalent(const AstExpr& a, const AstExpr& b);

// Replaces every sub-expression equivalent to a binding's expression by its name.
AstExpr rewrite_ast_expr_against_projection(const AstExpr& expr,
                                            const std::vector<ProjectionBinding>& bindings,
                                            const std::vector<std::string>& locals);
// The same rewrite for what reads a projection's rows after it ran (ORDER BY, a later WHERE):
// a whole operation written as a projected one (`a.x + 1`) also names that column.
AstExpr rewrite_against_projected_columns(const AstExpr& expr,
                                          const std::vector<ProjectionBinding>& bindings);
// Replaces every reference to an item's alias by a copy of the item's expression.
AstExpr inline_projection_aliases(const AstExpr& expr, const std::vector<ReturnItem>& items,
                                  const std::vector<std::string>& locals);
// The current locals, then the named elements of the pattern, then the path variable.
std::vector<std::string> pattern_local_names(const std::vector<std::string>& locals,
                                             const cypher::PathPattern& pattern,
                                             const std::optional<std::string>& path_var);

}  // namespace kw::ir::binder
