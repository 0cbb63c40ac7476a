/*
 * Builds and runs a pass-through operator: the rule id, confidence model and output schema are
 * copied from the logical node, and execution is handed straight to the input.
 */
#include "exec/operators/ontology_infer_exec.h"

#include "plan/ontology_infer_node.h"

namespace kw::exec {

namespace rel = relational;

OntologyInferExec::OntologyInferExec(const plan::OntologyInferNode& node, rel::ExecPlanPtr input)
    : rule_id_(node.rule_id), confidence_model_(node.confidence_model), input_(std::move(input)),
      props_(single_partition_properties(node.schema()->to_arrow())) {}

rel::RelResult<rel::ExecPlanPtr> OntologyInferExec::with_new_children(
    std::vector<rel::ExecPlanPtr> children) const {
  if (children.empty()) {
    return rel::rel_fail(rel::EngineError::internal("OntologyInferExec needs one child"));
  }
  // The copy keeps the rule and the declared properties and changes only the input, leaving this
  // operator intact for other plans that share it. Children after the first are ignored.
  auto copy = std::make_shared<OntologyInferExec>(*this);
  copy->input_ = std::move(children[0]);
  return copy;
}

rel::RelResult<rel::StreamPtr> OntologyInferExec::execute(size_t partition,
                                                          rel::TaskContextPtr context) const {
  return input_->execute(partition, std::move(context));
}

std::string OntologyInferExec::explain_line(rel::DisplayFormat) const {
  return "OntologyInferExec: rule_id=" + rule_id_ + ", confidence_model=" + confidence_model_;
}

}  // namespace kw::exec
