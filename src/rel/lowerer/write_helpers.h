#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/error.h"
#include "ir/graph_plan.h"
#include "plan/write_nodes.h"
#include "rel/lowerer/lowerer.h"
#include "relational/expr.h"

namespace kw::rel {

// Helpers of the statement driver that applies write clauses one by one. Lowering failures
// come back as plan errors.

using ResolvedCreateSpecs =
    std::pair<std::vector<plan::ResolvedNodeSpec>, std::vector<plan::ResolvedEdgeSpec>>;

Result<ResolvedCreateSpecs> resolve_create_pattern(const Lowerer& lowerer,
                                                   const ir::CreatePattern& pattern,
                                                   const ir::ExprArena& arena,
                                                   const VarNames& bindings,
                                                   relational::SchemaPtr input_schema);
Result<relational::Expr> lower_expr_for_writes(const Lowerer& lowerer, const ir::ExprArena& arena,
                                               const VarNames& bindings, ir::ExprId expr);
Result<relational::Expr> lower_write_expr(const Lowerer& lowerer, const ir::ExprArena& arena,
                                          const VarNames& bindings, ir::ExprId expr,
                                          relational::SchemaPtr input_schema);
// Created nodes take the shape of their properties; referenced nodes keep theirs.
void record_created_node_shapes(const Lowerer& lowerer,
                                const std::vector<plan::ResolvedNodeSpec>& nodes);
// The input's fields followed by the identity and property columns of every created node,
// then of every created relationship.
Result<relational::SchemaPtr> created_row_schema(const relational::SchemaPtr& input,
                                                 const ResolvedCreateSpecs& specs);
void record_node_shape_property(const Lowerer& lowerer, ir::VarId var, const std::string& name);
// "SET target `n`": a write clause's word and its target as the statement named it ("SET
// target" alone for a variable it did not name).
std::string write_target_text(const Lowerer& lowerer, std::string_view word, ir::VarId var);
// Why a write clause cannot write through `var` when it is bound to a value whose kind is known
// only row by row; none for any other target.
std::optional<std::string> mixed_value_target(const Lowerer& lowerer,
                                              const relational::PlanSchema& schema,
                                              const VarNames& bindings, ir::VarId var,
                                              std::string_view word);

}  // namespace kw::rel
