#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "exec/operators/expand_exec.h"
#include "relational/physical/execution_plan.h"

namespace kw::exec {

// The rows of a count grouped by columns attached to one expansion's destinations, without
// building the expansion's rows: how often each destination is reached is counted from the
// adjacency, then the destinations reached are grouped by their attached columns, each weighing
// its count. Groups come out in the order of the first expanded row reaching them, as the
// aggregation over the rows would give them.
class ExpandGroupCountExec final : public relational::ExecutionPlan {
 public:
  // `keys`: per group column of `schema`, its column in `attached.plan`. `rows`: the plan it
  // replaces, run instead when the attached rows repeat a key. `keyed`: rows whose keys must be
  // unique for the count to hold (a left join taken out of the input because nothing reads its
  // right side).
  ExpandGroupCountExec(relational::ExecPlanPtr input, ExpandConfig config,
                       AttachedColumns attached, std::vector<size_t> keys,
                       std::shared_ptr<arrow::Schema> schema, relational::ExecPlanPtr rows,
                       std::optional<AttachedColumns> keyed = std::nullopt);

  std::string name() const override { return "ExpandGroupCountExec"; }
  const std::shared_ptr<const relational::PlanProperties>& properties() const override {
    return props_;
  }
  std::vector<relational::ExecPlanPtr> children() const override {
    return {input_, attached_.plan};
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
  AttachedColumns attached_;
  std::vector<size_t> keys_;
  std::shared_ptr<arrow::Schema> schema_;
  relational::ExecPlanPtr rows_;
  std::optional<AttachedColumns> keyed_;
  std::shared_ptr<const relational::PlanProperties> props_;
};

// `plan` answered by an ExpandGroupCountExec when it counts every row grouped by plain columns
// attached to the destinations of one expansion whose other columns nothing reads; none
// otherwise.
std::optional<relational::ExecPlanPtr> group_count_through_adjacency(
    const relational::ExecPlanPtr& plan);

}  // namespace kw::exec
