#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "exec/operators/expand_count_exec.h"
#include "relational/physical/execution_plan.h"

namespace kw::exec {

// The rows of a count grouped by columns of the start rows over a chain of one to three
// expansions, without building the chain's rows: the start rows are grouped by those columns,
// and each group's paths counted from the adjacency as one ungrouped count of its starts.
// Groups come out in the order of the first start row that has a path, as the aggregation over
// the expanded rows would give them.
class PathGroupCountExec final : public relational::ExecutionPlan {
 public:
  // `keys`: per group column of `schema`, its column in `chain.sources`. `rows`: the plan it
  // replaces, run instead when attached or joined rows repeat a key.
  PathGroupCountExec(CountedChain chain, std::vector<size_t> keys,
                     std::shared_ptr<arrow::Schema> schema, relational::ExecPlanPtr rows);

  std::string name() const override { return "PathGroupCountExec"; }
  const std::shared_ptr<const relational::PlanProperties>& properties() const override {
    return props_;
  }
  std::vector<relational::ExecPlanPtr> children() const override { return {chain_.sources}; }
  relational::RelResult<relational::ExecPlanPtr> with_new_children(
      std::vector<relational::ExecPlanPtr> children) const override;
  relational::RelResult<relational::StreamPtr> execute(
      size_t partition, relational::TaskContextPtr context) const override;
  std::string explain_line(relational::DisplayFormat format) const override;
  bool benefits_from_input_partitioning() const override { return false; }

 private:
  CountedChain chain_;
  std::vector<size_t> keys_;
  std::shared_ptr<arrow::Schema> schema_;
  relational::ExecPlanPtr rows_;
  std::shared_ptr<const relational::PlanProperties> props_;
};

// `plan` answered by a PathGroupCountExec when it counts every row of a counted chain grouped by
// plain columns the chain passes through from its start rows; none otherwise.
std::optional<relational::ExecPlanPtr> path_group_count_through_adjacency(
    const relational::ExecPlanPtr& plan);

}  // namespace kw::exec
