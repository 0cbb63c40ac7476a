#pragma once

#include <map>
#include <string>

#include "contract/error.h"
#include "ir/literal_value.h"
#include "relational/logical_plan.h"

namespace kw::exec {

// Statement parameters by name, without "$".
using ParameterBindings = std::map<std::string, ir::LiteralValue, std::less<>>;

// Replaces every `$name` placeholder of a lowered plan by its value; a placeholder without a
// value is a Plan error carrying the engine's text. Without bindings the plan is returned as is.
Result<relational::LogicalPlan> rewrite_plan_with_bindings(relational::LogicalPlan plan,
                                                           const ParameterBindings& bindings);

}  // namespace kw::exec
