/*
 * Builds and rewrites the plan node for an optional join. Construction goes through make, which
 * derives the output schema from both inputs and the kept column positions; a rewrite calls make
 * again, so the schema follows the new inputs. Join keys and kept columns are positions, so a
 * replacement input must keep its columns where those positions expect them.
 */
#include "plan/optional_match_node.h"

#include <arrow/api.h>

#include "plan/graph_node_util.h"

namespace kw::plan {

using relational::LogicalPlan;
using relational::RelResult;
using relational::UserDefinedLogicalNode;

// With 3 outer columns and `inner_keep_idx` {0, 2}, the output has 5 columns: positions 3 and 4
// are the optional side's columns 0 and 2. An index past the optional schema is reported as an
// internal error.
RelResult<std::shared_ptr<const OptionalMatchNode>> OptionalMatchNode::make(
    LogicalPlan outer, LogicalPlan optional, JoinKeys join_keys,
    std::vector<size_t> inner_keep_idx) {
  auto fields = outer.schema()->fields();
  const auto& inner = *optional.schema();
  for (size_t i : inner_keep_idx) {
    if (i >= inner.size()) {
      return relational::rel_fail(relational::EngineError::internal(
          "optional match keeps column " + std::to_string(i) + " of " +
          std::to_string(inner.size())));
    }
    // An outer row without a match carries nulls here, so the field must be nullable even where
    // the optional input's own field is not.
    fields.push_back({inner.at(i).qualifier, inner.field(i)->WithNullable(true)});
  }
  KW_ASSIGN_OR_RETURN(auto schema, relational::PlanSchema::make(std::move(fields)));
  return std::make_shared<const OptionalMatchNode>(std::move(outer), std::move(optional),
                                                   std::move(join_keys),
                                                   std::move(inner_keep_idx), std::move(schema));
}

std::string OptionalMatchNode::explain_line() const {
  return "OptionalMatch: keys=" + std::to_string(join_keys.size());
}

RelResult<std::shared_ptr<const UserDefinedLogicalNode>> OptionalMatchNode::with_exprs_and_inputs(
    std::vector<relational::Expr>, std::vector<LogicalPlan> inputs) const {
  LogicalPlan new_optional = optional;
  LogicalPlan new_outer = outer;
  // Inputs are taken from the back, the reverse of the order inputs() lists them. Two inputs
  // replace both sides; a single one replaces the optional side and keeps the current outer; none
  // keeps both.
  if (!inputs.empty()) {
    new_optional = std::move(inputs.back());
    inputs.pop_back();
  }
  if (!inputs.empty()) new_outer = std::move(inputs.back());
  KW_ASSIGN_OR_RETURN(auto node, make(std::move(new_outer), std::move(new_optional), join_keys,
                                      inner_keep_idx));
  return std::shared_ptr<const UserDefinedLogicalNode>(std::move(node));
}

std::vector<relational::Column> OptionalMatchNode::prevent_predicate_push_down_columns() const {
  return all_columns(*schema_);
}

bool OptionalMatchNode::equals(const UserDefinedLogicalNode& other) const {
  const auto* o = dynamic_cast<const OptionalMatchNode*>(&other);
  return o && outer == o->outer && optional == o->optional && join_keys == o->join_keys &&
         inner_keep_idx == o->inner_keep_idx && same_schema(schema_, o->schema_);
}

// The lengths are mixed in before the elements, so the boundary between join keys and kept indices
// also counts.
size_t OptionalMatchNode::hash_value() const {
  size_t seed = 0;
  hash_mix(seed, outer.hash());
  hash_mix(seed, optional.hash());
  hash_mix(seed, join_keys.size());
  for (const auto& [a, b] : join_keys) {
    hash_mix(seed, a);
    hash_mix(seed, b);
  }
  hash_mix(seed, inner_keep_idx.size());
  for (size_t i : inner_keep_idx) hash_mix(seed, i);
  hash_mix(seed, schema_hash(schema_));
  return seed;
}

}  // namespace kw::plan
