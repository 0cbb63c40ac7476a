/*
 * Declares a plan operator that carries a rule's id and confidence model as labels over a single
 * input, reporting its own plan properties while its stream comes from that input.
 */
#pragma once

#include <memory>
#include <string>

#include "exec/operator_common.h"
#include "relational/physical/execution_plan.h"

namespace kw::plan {
// A forward declaration is enough because the constructor takes the node by reference; the source
// file includes the full definition.
class OntologyInferNode;
}

namespace kw::exec {

// Names an inference rule in the plan and in EXPLAIN; its rows pass through unchanged.
class OntologyInferExec final : public relational::ExecutionPlan {
 public:
  OntologyInferExec(const plan::OntologyInferNode& node, relational::ExecPlanPtr input);

  std::string name() const override { return "OntologyInferExec"; }
  const std::shared_ptr<const relational::PlanProperties>& properties() const override {
    return props_;
  }
  std::vector<relational::ExecPlanPtr> children() const override { return {input_}; }
  relational::RelResult<relational::ExecPlanPtr> with_new_children(
      std::vector<relational::ExecPlanPtr> children) const override;
  relational::RelResult<relational::StreamPtr> execute(
      size_t partition, relational::TaskContextPtr context) const override;
  std::string explain_line(relational::DisplayFormat format) const override;
  std::string debug_text() const { return "OntologyInferExec { rule_id: " + rule_id_ + " }"; }

 private:
  std::string rule_id_;
  std::string confidence_model_;
  relational::ExecPlanPtr input_;
  // Set once from the logical node's schema and shared by copies made in with_new_children, so
  // replacing the input does not recompute it.
  std::shared_ptr<const relational::PlanProperties> props_;
};

}  // namespace kw::exec
