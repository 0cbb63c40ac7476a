#pragma once

#include <map>
#include <memory>
#include <string>

#include <arrow/type_fwd.h>

#include "contract/error.h"
#include "ir/literal_value.h"
#include "rel/expr/lower_context.h"
#include "relational/logical_plan.h"

namespace kw::exec {

// Statement parameters by name, without "$".
using ParameterBindings = std::map<std::string, ir::LiteralValue, std::less<>>;

// Replaces every `$name` placeholder of a lowered plan by its value; a placeholder without a
// value is a Plan error carrying the engine's text. Without bindings the plan is returned as is.
Result<relational::LogicalPlan> rewrite_plan_with_bindings(relational::LogicalPlan plan,
                                                           const ParameterBindings& bindings);

// The values of the bindings as the literals a plan holds, each a scalar of its own.
std::map<std::string, std::shared_ptr<arrow::Scalar>> parameter_scalars(
    const ParameterBindings& bindings);
// The type of each of those literals: what a statement is lowered for.
std::shared_ptr<const rel::ParameterTypes> parameter_types(
    const std::map<std::string, std::shared_ptr<arrow::Scalar>>& scalars);
// `rewrite_plan_with_bindings` with the literals already made: the plan holds these scalars.
Result<relational::LogicalPlan> rewrite_plan_with_scalars(
    relational::LogicalPlan plan,
    const std::map<std::string, std::shared_ptr<arrow::Scalar>>& scalars);

}  // namespace kw::exec
