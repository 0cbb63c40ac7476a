// A read statement's lowered plan, kept between executions of one prepared statement: its
// parameters are still placeholders, so each execution binds its own values into it.
#pragma once

#include <optional>

#include "contract/fill_once.h"
#include "relational/logical_plan.h"

namespace kw::exec::driver {

using LoweredReadSlot = contract::FillOnce<std::optional<relational::LogicalPlan>>;

}  // namespace kw::exec::driver
