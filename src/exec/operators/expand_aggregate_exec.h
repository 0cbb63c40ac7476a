#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "exec/operators/expand_exec.h"
#include "relational/physical/execution_plan.h"
#include "relational/physical/operators.h"

namespace kw::exec {

// Where one aggregate's argument is read from: nowhere (it counts every row), a column of the
// expansion's input rows, or a column attached to its destinations.
struct HopArgument {
  enum class Side { kNone, kSource, kAttached };
  Side side = Side::kNone;
  size_t column = 0;
};

// Aggregates grouped by columns of one expansion's input rows, over the rows the expansion
// would produce, without building them: the sources are grouped first, then each group's
// sources are walked in input order along their adjacency lists, the arguments gathered by
// row position, and the aggregates' own accumulators fed in the rows' order. Each group sees its
// rows in the order the aggregation over the rows gives them, whatever the threads, so the
// answers (float sums included) and the order of the groups are the same.
class ExpandAggregateExec final : public relational::ExecutionPlan {
 public:
  // `keys`: per group column of `schema`, its column in `input`. `attached`: the columns added
  // by destination, if any. `rows`: the plan it replaces, run instead when the attached rows
  // repeat a key.
  ExpandAggregateExec(relational::ExecPlanPtr input, ExpandConfig config,
                      std::optional<AttachedColumns> attached, std::vector<size_t> keys,
                      std::vector<relational::PhysicalAggregate> aggregates,
                      std::vector<HopArgument> arguments, std::shared_ptr<arrow::Schema> schema,
                      relational::ExecPlanPtr rows);

  std::string name() const override { return "ExpandAggregateExec"; }
  const std::shared_ptr<const relational::PlanProperties>& properties() const override {
    return props_;
  }
  std::vector<relational::ExecPlanPtr> children() const override {
    if (attached_) return {input_, attached_->plan};
    return {input_};
  }
  relational::RelResult<relational::ExecPlanPtr> with_new_children(
      std::vector<relational::ExecPlanPtr> children) const override;
  relational::RelResult<relational::StreamPtr> execute(
      size_t partition, relational::TaskContextPtr context) const override;
  std::string explain_line(relational::DisplayFormat format) const override;
  bool benefits_from_input_partitioning() const override { return false; }

 private:
  relational::ExecPlanPtr input_;
  ExpandConfig config_;
  std::optional<AttachedColumns> attached_;
  std::vector<size_t> keys_;
  std::vector<relational::PhysicalAggregate> aggregates_;
  std::vector<HopArgument> arguments_;
  std::shared_ptr<arrow::Schema> schema_;
  relational::ExecPlanPtr rows_;
  std::shared_ptr<const relational::PlanProperties> props_;
};

// `plan` answered by an ExpandAggregateExec when it groups by plain columns of one expansion's
// input rows and computes count, sum, avg, min or max (none DISTINCT, ordered or filtered) of
// plain columns of those rows or of columns attached to the destinations, or counts every row;
// none otherwise.
std::optional<relational::ExecPlanPtr> aggregate_through_adjacency(
    const relational::ExecPlanPtr& plan);

}  // namespace kw::exec
