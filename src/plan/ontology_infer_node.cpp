/*
 * Implements the plan-node contract for an inference step that leaves its input's columns
 * unchanged. Rewrites build a fresh node around the new input and copy the three strings over,
 * while equality and hashing read the same fields, so equal nodes get equal hashes.
 */
#include "plan/ontology_infer_node.h"

#include "plan/graph_node_util.h"

namespace kw::plan {

using relational::LogicalPlan;
using relational::RelResult;
using relational::UserDefinedLogicalNode;

std::string OntologyInferNode::explain_line() const {
  return "OntologyInfer: rel=" + rel_type_name + " rule_id=" + rule_id;
}

// The expressions are ignored because the node reports none. The schema is not passed on: the
// constructor takes it from the new input, so the two cannot drift apart.
RelResult<std::shared_ptr<const UserDefinedLogicalNode>> OntologyInferNode::with_exprs_and_inputs(
    std::vector<relational::Expr>, std::vector<LogicalPlan> inputs) const {
  LogicalPlan new_input = inputs.empty() ? input : std::move(inputs.front());
  return std::shared_ptr<const UserDefinedLogicalNode>(std::make_shared<const OntologyInferNode>(
      std::move(new_input), rel_type_name, rule_id, confidence_model));
}

std::vector<relational::Column> OntologyInferNode::prevent_predicate_push_down_columns() const {
  return all_columns(*schema_);
}

bool OntologyInferNode::equals(const UserDefinedLogicalNode& other) const {
  const auto* o = dynamic_cast<const OntologyInferNode*>(&other);
  return o && input == o->input && rel_type_name == o->rel_type_name && rule_id == o->rule_id &&
         confidence_model == o->confidence_model && same_schema(schema_, o->schema_);
}

size_t OntologyInferNode::hash_value() const {
  size_t seed = 0;
  hash_mix(seed, input.hash());
  hash_add(seed, rel_type_name);
  hash_add(seed, rule_id);
  hash_add(seed, confidence_model);
  hash_mix(seed, schema_hash(schema_));
  return seed;
}

}  // namespace kw::plan
