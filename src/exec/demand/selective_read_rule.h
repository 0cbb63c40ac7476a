#pragma once

#include <string>

#include "relational/physical/physical_planner.h"

namespace kw::exec {

// Reads that narrow a node property table by a constant go through an index of the decoded
// file, and the node rows they join with are looked up by UUID instead of hashed whole.
class SelectiveReadRule final : public relational::PhysicalOptimizerRule {
 public:
  std::string name() const override { return "SelectiveReadRule"; }
  relational::RelResult<relational::ExecPlanPtr> optimize(
      relational::ExecPlanPtr plan, const relational::ConfigOptions& config) const override;
};

}  // namespace kw::exec
