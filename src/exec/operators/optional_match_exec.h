/*
 * Declares a left outer equi-join over batches held in memory, as a free function, and a physical
 * plan node with two children that carries the key pairs and column positions such a join takes.
 * The node's instance methods are all const, so changed children go into the plan that
 * with_new_children returns, not into this node.
 */
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "exec/operator_common.h"
#include "relational/physical/execution_plan.h"

namespace kw::plan {
// A forward declaration is enough here because from_node takes the node by reference; code that
// reads its members needs the full definition.
class OptionalMatchNode;
}

namespace kw::exec {

using JoinKeys = std::vector<std::pair<size_t, size_t>>;

// Left outer equi-join of the outer rows with the optional rows on node identity keys (UInt64
// ids or 16-byte UUIDs); a null key part never matches.
Result<BatchPtr> optional_match_join(const JoinKeys& join_keys,
                                     const std::vector<size_t>& inner_keep_idx,
                                     const std::shared_ptr<arrow::Schema>& output,
                                     const std::shared_ptr<arrow::Schema>& outer_schema,
                                     const std::shared_ptr<arrow::Schema>& inner_schema,
                                     const BatchVector& outer, const BatchVector& inner);

class OptionalMatchExec final : public relational::ExecutionPlan {
 public:
  OptionalMatchExec(relational::ExecPlanPtr outer, relational::ExecPlanPtr optional,
                    JoinKeys join_keys, std::vector<size_t> inner_keep_idx,
                    std::shared_ptr<arrow::Schema> schema);
  static std::shared_ptr<const OptionalMatchExec> from_node(const plan::OptionalMatchNode& node,
                                                            relational::ExecPlanPtr outer,
                                                            relational::ExecPlanPtr optional);

  std::string name() const override { return "OptionalMatchExec"; }
  // The reference points at the member, so it stays valid only as long as this node does; copy the
  // pointer to keep the properties longer.
  const std::shared_ptr<const relational::PlanProperties>& properties() const override {
    return props_;
  }
  // The order carries meaning: the outer plan first, the optional one second. A left outer join is
  // not symmetric, so swapping them would change which side keeps its unmatched rows.
  std::vector<relational::ExecPlanPtr> children() const override { return {outer_, optional_}; }
  relational::RelResult<relational::ExecPlanPtr> with_new_children(
      std::vector<relational::ExecPlanPtr> children) const override;
  relational::RelResult<relational::StreamPtr> execute(
      size_t partition, relational::TaskContextPtr context) const override;
  std::string explain_line(relational::DisplayFormat format) const override;
  std::string debug_text() const;

 private:
  relational::ExecPlanPtr outer_;
  relational::ExecPlanPtr optional_;
  JoinKeys join_keys_;
  std::vector<size_t> inner_keep_idx_;
  std::shared_ptr<const relational::PlanProperties> props_;
};

}  // namespace kw::exec
