/*
 * Turns statement parameters into Arrow scalars, derives their types and puts them into a lowered
 * plan. The binding form converts the literals and then hands over to the scalar form, so errors
 * and sort keys are treated alike in both.
 */
#include "exec/plan_bindings.h"

#include <arrow/scalar.h>

#include "rel/expr/lower_expr.h"
#include "rel/lowerer/lowerer.h"

namespace kw::exec {

std::map<std::string, std::shared_ptr<arrow::Scalar>> parameter_scalars(
    const ParameterBindings& bindings) {
  std::map<std::string, std::shared_ptr<arrow::Scalar>> scalars;
  for (const auto& [name, literal] : bindings) {
    scalars.emplace(name, rel::ir_literal_to_arrow(literal));
  }
  return scalars;
}

std::shared_ptr<const rel::ParameterTypes> parameter_types(
    const std::map<std::string, std::shared_ptr<arrow::Scalar>>& scalars) {
  auto types = std::make_shared<rel::ParameterTypes>();
  // The types are read from the scalars themselves, so they cannot differ from the values bound
  // later from the same map.
  for (const auto& [name, scalar] : scalars) types->emplace(name, scalar->type);
  return types;
}

Result<relational::LogicalPlan> rewrite_plan_with_scalars(
    relational::LogicalPlan plan,
    const std::map<std::string, std::shared_ptr<arrow::Scalar>>& scalars) {
  if (scalars.empty()) return plan;
  auto bound = plan.with_param_values(scalars);
  if (!bound) return fail(KwError::plan(relational::statement_message(bound.error())));
  // Sort keys are ordered on the bound plan, after its placeholders have been given values.
  return rel::order_bound_sort_keys(*bound);
}

Result<relational::LogicalPlan> rewrite_plan_with_bindings(relational::LogicalPlan plan,
                                                           const ParameterBindings& bindings) {
  if (bindings.empty()) return plan;
  return rewrite_plan_with_scalars(std::move(plan), parameter_scalars(bindings));
}

}  // namespace kw::exec
