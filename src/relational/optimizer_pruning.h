#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "relational/logical_plan.h"

#include "relational/optimizer.h"

namespace kw::relational {

// An extension node that can leave out the columns it adds when nobody reads them. The pruning
// first asks it `necessary_children_exprs`, narrows its inputs accordingly, then rebuilds it.
class ColumnPrunableNode {
 public:
  virtual ~ColumnPrunableNode() = default;
  // The node over the narrowed inputs, keeping at least the output columns in `output_columns`
  // (positions in its current schema).
  virtual RelResult<std::shared_ptr<const UserDefinedLogicalNode>> with_used_outputs(
      const std::vector<size_t>& output_columns, std::vector<LogicalPlan> inputs) const = 0;
};

// An extension node that can test some conjuncts of a filter directly above it while it
// produces its rows, cheaper than the filter would on its output.
class FilterAbsorbingNode {
 public:
  virtual ~FilterAbsorbingNode() = default;
  // The node that also tests the conjuncts it takes, beside the conjuncts it leaves to the
  // filter (in their order); none when it takes none.
  virtual RelResult<std::optional<std::pair<std::shared_ptr<const UserDefinedLogicalNode>,
                                            std::vector<Expr>>>>
  absorb_conjuncts(const std::vector<Expr>& conjuncts) const = 0;
};

// Narrows every node, from the root down, to the columns the nodes above it read: table scans
// read fewer columns, inner projections drop unused outputs, and extension nodes that can narrow
// their own outputs are told which ones are used. The root's output never changes.
std::shared_ptr<const OptimizerRule> make_column_pruning_rule();

}  // namespace kw::relational
