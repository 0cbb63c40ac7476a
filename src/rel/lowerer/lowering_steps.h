#pragma once

// Steps of the lowering shared between its source files; not for use outside the lowerer.

#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ir/graph_plan.h"
#include "plan/write_nodes.h"
#include "rel/expr/lower_context.h"
#include "rel/expr/lower_error.h"
#include "rel/lowerer/lowerer.h"
#include "relational/logical_plan.h"
#include "relational/table_provider.h"

namespace kw::rel {

using relational::LogicalPlan;
using PlanResult = LowerResult<LogicalPlan>;

// Every engine failure while a plan is built is an unsupported expression with its text.
LowerError engine_error(const relational::EngineError& error);
PlanResult built(relational::RelResult<LogicalPlan> plan);
PlanResult built(relational::LogicalPlanBuilder&& builder);
template <typename T>
LowerResult<T> engine(relational::RelResult<T> r) {
  if (!r) return lower_fail(engine_error(r.error()));
  return std::move(*r);
}

std::string var_alias(ir::VarId var);
// The variable an expression refers to when it is a bare reference, else null.
const ir::VarId* var_ref(const ir::ExprArena& arena, ir::ExprId id);
relational::Expr qcol(const std::string& relation, const std::string& name);
// A column from "relation.name" text (split at the first dot) or a bare name.
relational::Expr col_text(const std::string& text);
// An unqualified column, its name taken as it is.
relational::Expr bare_col(std::string name);
// Every column of a schema, each under its own qualifier.
std::vector<relational::Expr> columns_of(const relational::PlanSchema& schema);
bool has_qualified(const relational::PlanSchema& schema, const std::string& alias,
                   std::string_view name);

// ---- dispatch

PlanResult lower_op(const Lowerer& lowerer, const ir::GraphOp& op, LogicalPlan plan,
                    const ir::ExprArena& arena, VarNames& bindings, bool more_after_create,
                    bool in_range, const std::shared_ptr<arrow::RecordBatch>& bound_rows);

// ---- projection and WITH

LowerContext build_lower_context(const Lowerer& lowerer, const ir::ExprArena& arena,
                                 const VarNames& bindings);
PlanResult lower_filter(LogicalPlan input, ir::ExprId predicate, const LowerContext& ctx);
PlanResult lower_project(const std::vector<ir::ProjectItem>& items, bool distinct,
                         LogicalPlan input, const LowerContext& ctx);
PlanResult lower_with(const Lowerer& lowerer, const ir::GraphOp::With& with, LogicalPlan input,
                      const ir::ExprArena& arena, VarNames& bindings);
std::vector<relational::SortExpr> input_sort_keys(const LogicalPlan& plan);

// ---- scans

PlanResult lower_node_scan(const Lowerer& lowerer, const ir::GraphOp::NodeScan& op,
                           LogicalPlan plan, VarNames& bindings, bool in_range,
                           const std::shared_ptr<arrow::RecordBatch>& bound_rows);
// A fresh scan joined to the rows before it: alone when it starts the plan.
PlanResult lower_combine_with_scan(LogicalPlan plan, LogicalPlan scan, bool in_range);
PlanResult scan_node_variable(ir::VarId var, std::optional<ir::TypeId> ty, VarNames& bindings,
                              const Lowerer& lowerer,
                              const std::shared_ptr<arrow::RecordBatch>& bound_rows);
PlanResult scan_edge_variable(ir::VarId var, std::optional<ir::TypeId> ty, VarNames& bindings,
                              const Lowerer& lowerer);
PlanResult scan_typed_edge_variable(ir::VarId var, ir::TypeId rel_ty, VarNames& bindings,
                                    const Lowerer& lowerer);
relational::TableProviderPtr edge_table_source(const std::optional<StorageTarget>& project_dir,
                                               const std::string& name,
                                               std::shared_ptr<arrow::Schema> schema);
PlanResult attach_node_properties(const Lowerer& lowerer, ir::VarId var,
                                  std::optional<ir::TypeId> ty, LogicalPlan plan);
PlanResult expand_by_joins(const Lowerer& lowerer, ir::VarId edge, ir::VarId dst,
                           std::optional<ir::TypeId> rel_ty, const std::string& src_alias,
                           bool outgoing, LogicalPlan plan, VarNames& bindings);

// ---- expansion

PlanResult lower_expand(const Lowerer& lowerer, const ir::GraphOp::Expand& op, LogicalPlan plan,
                        VarNames& bindings);
PlanResult lower_relationship_unique(const ir::GraphOp::RelationshipUnique& op, LogicalPlan plan,
                                     const VarNames& bindings);

// ---- aggregation

PlanResult lower_aggregate(const ir::GraphOp::Aggregate& op, LogicalPlan input,
                           const ir::ExprArena& arena, const LowerContext& ctx, VarNames& bindings);

// ---- UNION, UNWIND, CALL

PlanResult lower_union(const Lowerer& lowerer, const ir::GraphOp::Union& op);
PlanResult lower_unwind(const Lowerer& lowerer, const ir::GraphOp::Unwind& op, LogicalPlan plan,
                        const LowerContext& ctx, VarNames& bindings);
PlanResult lower_call(const ir::GraphOp::Call& op, LogicalPlan plan, const LowerContext& ctx,
                      VarNames& bindings);

// ---- child plans

// Key pairs (outer column, child column) on the identity columns of the variables both plans
// bind, and the child columns an outer join adds.
using JoinKeys = std::vector<std::pair<size_t, size_t>>;
struct JoinKeyResult {
  JoinKeys keys;
  std::vector<size_t> inner_keep_idx;
};
JoinKeyResult compute_join_keys(const LogicalPlan& outer, const LogicalPlan& inner,
                                const VarNames& outer_bindings, const VarNames& inner_bindings);
relational::Expr join_key_column(const relational::PlanSchema& schema, size_t i);
// Variables in ascending id order: the maps themselves have no order.
std::vector<ir::VarId> sorted_vars(const VarNames& bindings);
// An empty list literal with nullable items of the given type.
LowerResult<relational::Expr> empty_list_of(const std::shared_ptr<arrow::DataType>& item);

PlanResult lower_or_pattern_predicate(const Lowerer& lowerer,
                                      const std::vector<ir::GraphPlan>& alternatives, bool negated,
                                      LogicalPlan outer, const VarNames& outer_bindings);
// Outer rows kept (or, negated, dropped) when the child has a row with the same keys.
PlanResult semi_or_anti_join(LogicalPlan outer, LogicalPlan child, const JoinKeys& keys,
                             bool negated);

PlanResult lower_optional(const Lowerer& lowerer, const ir::GraphOp::Optional& op,
                          LogicalPlan plan, VarNames& bindings);
PlanResult lower_exists(const Lowerer& lowerer, const ir::GraphOp::Exists& op, LogicalPlan plan,
                        VarNames& bindings);
PlanResult lower_pattern_comprehension(const Lowerer& lowerer, const ir::GraphPlan& child,
                                       ir::VarId output, LogicalPlan plan, VarNames& bindings);
PlanResult lower_list_element_pattern_comprehension(
    const Lowerer& lowerer, const ir::GraphOp::ListElementPatternComprehension& op,
    LogicalPlan plan, const ir::ExprArena& arena, VarNames& bindings);

// ---- writes

PlanResult lower_create(const Lowerer& lowerer, const ir::GraphOp::Create& op, LogicalPlan plan,
                        const ir::ExprArena& arena, VarNames& bindings, bool more_after_create);
PlanResult lower_set(const Lowerer& lowerer, const ir::GraphOp::Set& op, LogicalPlan plan,
                     const ir::ExprArena& arena, VarNames& bindings);
PlanResult lower_remove(const Lowerer& lowerer, const ir::GraphOp::Remove& op, LogicalPlan plan,
                        const VarNames& bindings);
PlanResult lower_delete(const Lowerer& lowerer, const ir::GraphOp::Delete& op, LogicalPlan plan,
                        const ir::ExprArena& arena, VarNames& bindings);

}  // namespace kw::rel
