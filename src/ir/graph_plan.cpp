/*
 * Compares whole plans and searches them for aggregation, recursing through nested plans; both
 * need the complete `GraphPlan` type.
 */
#include "ir/graph_plan.h"

#include <algorithm>

namespace kw::ir {

bool GraphOp::Union::operator==(const Union& other) const {
  return all == other.all && inputs == other.inputs;
}

// Written out because a defaulted comparison would also take in `variable_names`.
bool GraphPlan::operator==(const GraphPlan& other) const {
  return ir_version == other.ir_version && dialect == other.dialect &&
         ontology_version == other.ontology_version && ontology_mode == other.ontology_mode &&
         feature_flags == other.feature_flags && ops == other.ops && exprs == other.exprs;
}

// False for an empty list of operations; the first aggregate found ends the search.
bool ops_have_aggregate(std::span<const GraphOp> ops) {
  return std::any_of(ops.begin(), ops.end(), [](const GraphOp& op) {
    return std::visit(
        [](const auto& v) -> bool {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, GraphOp::Aggregate>) {
            return true;
          } else if constexpr (std::is_same_v<T, GraphOp::Union>) {
            return std::any_of(v.inputs.begin(), v.inputs.end(), plan_has_aggregate);
          } else if constexpr (requires { v.child; }) {
            // A null child counts as a plan without an aggregate.
            return v.child.get() != nullptr && plan_has_aggregate(*v.child);
          } else {
            return false;
          }
        },
        op.value);
  });
}

}  // namespace kw::ir
