// A read statement's lowered plan, kept between executions of one prepared statement: its
// parameters are still placeholders, so each execution binds its own values into it. Beside it
// the physical plan, where one built for some values holds for all.
#pragma once

#include <optional>

#include "contract/fill_once.h"
#include "exec/driver/kept_physical_plan.h"
#include "relational/logical_plan.h"

namespace kw::exec::driver {

struct LoweredReadSlot {
  contract::FillOnce<std::optional<relational::LogicalPlan>> logical;
  KeptPhysicalPlan physical;
};

}  // namespace kw::exec::driver
