#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "exec/operators/expand_exec.h"
#include "exec/operators/var_len_expand_exec.h"
#include "relational/physical/execution_plan.h"

namespace kw::exec {

// The number of paths a variable-length expansion above `input` would produce, counted over the
// adjacency without building a row: a depth-first walk of the trails from each source, holding
// one path, where the last hop of a bounded walk adds the unused relationships of its node at
// once. Its one output row has the schema of the count it replaces.
class VarLenCountExec final : public relational::ExecutionPlan {
 public:
  // `dst_labels`: labels every destination must carry. `keyed`: rows whose keys must be unique
  // for the count to hold (left joins nothing counted reads); `rows` is run instead when not.
  VarLenCountExec(relational::ExecPlanPtr input, VarLenConfig config,
                  std::vector<uint32_t> dst_labels, std::shared_ptr<arrow::Schema> schema,
                  relational::ExecPlanPtr rows, std::vector<AttachedColumns> keyed);

  std::string name() const override { return "VarLenCountExec"; }
  const std::shared_ptr<const relational::PlanProperties>& properties() const override {
    return props_;
  }
  std::vector<relational::ExecPlanPtr> children() const override { return {input_}; }
  relational::RelResult<relational::ExecPlanPtr> with_new_children(
      std::vector<relational::ExecPlanPtr> children) const override;
  relational::RelResult<relational::StreamPtr> execute(
      size_t partition, relational::TaskContextPtr context) const override;
  std::string explain_line(relational::DisplayFormat format) const override;
  bool benefits_from_input_partitioning() const override { return false; }

 private:
  relational::ExecPlanPtr input_;
  VarLenConfig config_;
  std::vector<uint32_t> dst_labels_;
  std::shared_ptr<arrow::Schema> schema_;
  relational::ExecPlanPtr rows_;
  std::vector<AttachedColumns> keyed_;
  std::shared_ptr<const relational::PlanProperties> props_;
};

// Trails of `min_hops`..`max_hops` relationships from each of `sources` (a source listed twice
// counts twice) whose last node `admits`; as VarLenExpandExec would list them.
Result<uint64_t> count_trails(const VarLenConfig& config, const AdjacencyLists& adjacency,
                              const std::vector<uint64_t>& sources,
                              const std::function<Result<bool>(uint64_t)>* admits,
                              size_t threads);

// `plan` answered by a VarLenCountExec when it is a count of every row over a variable-length
// expansion (its destinations filtered on labels alone, their properties attached by a left
// join) whose columns nobody else reads; none otherwise.
std::optional<relational::ExecPlanPtr> count_var_len_through_adjacency(
    const relational::ExecPlanPtr& plan);

}  // namespace kw::exec
