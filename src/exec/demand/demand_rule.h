#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "exec/demand/demand_cell.h"
#include "relational/physical/execution_plan.h"
#include "relational/physical/physical_planner.h"

namespace kw::exec {

// Passes its input's batches on, counts them in the cell and cancels the cell once
// `cancel_after` rows have left; then ends as soon as no expansion holds a read permit.
class DemandGuardExec final : public relational::ExecutionPlan {
 public:
  DemandGuardExec(relational::ExecPlanPtr input, std::shared_ptr<DemandCell> cell,
                  uint64_t cancel_after);

  std::string name() const override { return "DemandGuardExec"; }
  const std::shared_ptr<const relational::PlanProperties>& properties() const override {
    return input_->properties();
  }
  std::vector<relational::ExecPlanPtr> children() const override { return {input_}; }
  relational::RelResult<relational::ExecPlanPtr> with_new_children(
      std::vector<relational::ExecPlanPtr> children) const override;
  relational::RelResult<relational::StreamPtr> execute(
      size_t partition, relational::TaskContextPtr context) const override;
  std::string explain_line(relational::DisplayFormat format) const override;
  std::string debug_text() const {
    return "DemandGuardExec { cancel_after: " + std::to_string(cancel_after_) + ", .. }";
  }

  const std::shared_ptr<DemandCell>& cell() const { return cell_; }
  uint64_t cancel_after() const { return cancel_after_; }

 private:
  relational::ExecPlanPtr input_;
  std::shared_ptr<DemandCell> cell_;
  uint64_t cancel_after_;
};

// Under a row limit reached through demand-transparent operators, gives every fixed-hop
// expansion a small first batch and the plan's cancellation cell, and puts a guard on top.
class FixedHopDemandRule final : public relational::PhysicalOptimizerRule {
 public:
  std::string name() const override { return "fixed_hop_demand"; }
  relational::RelResult<relational::ExecPlanPtr> optimize(
      relational::ExecPlanPtr plan, const relational::ConfigOptions& config) const override;
  std::string debug_text() const { return "FixedHopDemandRule"; }
};

}  // namespace kw::exec
