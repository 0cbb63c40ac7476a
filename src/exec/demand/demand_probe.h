#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "relational/physical/execution_plan.h"

namespace kw::exec {

// Passes its input's batches on unchanged and counts each one, under its ordinal, in the demand
// statistics (which do nothing while they are off).
class DemandProbeExec final : public relational::ExecutionPlan {
 public:
  DemandProbeExec(relational::ExecPlanPtr input, uint64_t ordinal, uint8_t mode,
                  uint8_t input_side);

  std::string name() const override { return "DemandProbeExec"; }
  const std::shared_ptr<const relational::PlanProperties>& properties() const override {
    return input_->properties();
  }
  std::vector<relational::ExecPlanPtr> children() const override { return {input_}; }
  // The last plan of the list becomes the child; the settings stay.
  relational::RelResult<relational::ExecPlanPtr> with_new_children(
      std::vector<relational::ExecPlanPtr> children) const override;
  relational::RelResult<relational::ExecPlanPtr> reset_state() const override;
  relational::RelResult<relational::StreamPtr> execute(
      size_t partition, relational::TaskContextPtr context) const override;
  std::string explain_line(relational::DisplayFormat format) const override;

  uint64_t ordinal() const { return ordinal_; }
  uint8_t mode() const { return mode_; }
  uint8_t input_side() const { return input_side_; }

 private:
  relational::ExecPlanPtr input_;
  uint64_t ordinal_;
  uint8_t mode_;
  uint8_t input_side_;
};

}  // namespace kw::exec
