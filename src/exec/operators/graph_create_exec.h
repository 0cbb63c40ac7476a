/*
 * Declares the plan operator for CREATE and the cell through which it reports totals when its
 * output is rows. The operator is copied freely, both when its child is replaced and when it is
 * executed, and the copies meet in one counter cell. Callers take that cell from counters() and
 * read it once the stream has finished.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "exec/create_kernels.h"
#include "exec/operator_common.h"
#include "relational/physical/execution_plan.h"

namespace kw::exec {

// The counters of a row-emitting CREATE, shared by every copy of the operator.
struct CreateCounterCell {
  // Guards the four totals below; a reader should hold it to see them as one consistent set. It
  // sits in this shared cell because a mutex member would make the operator itself uncopyable.
  std::mutex lock;
  uint64_t nodes_created = 0;
  uint64_t edges_created = 0;
  uint64_t properties_set = 0;
  uint64_t labels_added = 0;
};

class GraphCreateExec final : public relational::ExecutionPlan {
 public:
  GraphCreateExec(relational::ExecPlanPtr input, CreatePattern pattern, NodeBindings bindings,
                  std::filesystem::path dir, uint8_t mode, bool emit_rows,
                  std::shared_ptr<arrow::Schema> schema);
  static std::shared_ptr<const GraphCreateExec> from_node(const plan::GraphCreateNode& node,
                                                          relational::ExecPlanPtr input);

  std::string name() const override { return "GraphCreateExec"; }
  const std::shared_ptr<const relational::PlanProperties>& properties() const override {
    return props_;
  }
  std::vector<relational::ExecPlanPtr> children() const override { return {input_}; }
  relational::RelResult<relational::ExecPlanPtr> with_new_children(
      std::vector<relational::ExecPlanPtr> children) const override;
  relational::RelResult<relational::StreamPtr> execute(
      size_t partition, relational::TaskContextPtr context) const override;
  std::string explain_line(relational::DisplayFormat format) const override;
  std::string debug_text() const;

  // Stays at zero until a row-emitting run has committed. Without emitted rows the totals travel
  // in the output batch and this cell is not written.
  const std::shared_ptr<CreateCounterCell>& counters() const { return counters_; }
  const NodeBindings& bindings() const { return bindings_; }

 private:
  // An error of the input goes to `input_error`, to be passed on as it is.
  Result<BatchPtr> run(const relational::TaskContextPtr& context,
                       std::optional<relational::EngineError>& input_error) const;

  relational::ExecPlanPtr input_;
  CreatePattern pattern_;
  NodeBindings bindings_;
  std::filesystem::path dir_;
  // run distinguishes just zero from non-zero when it opens the topology.
  uint8_t mode_;
  // Chooses the output: the created rows, or a single row of counters.
  bool emit_rows_;
  std::shared_ptr<CreateCounterCell> counters_;
  std::shared_ptr<const relational::PlanProperties> props_;
};

}  // namespace kw::exec
