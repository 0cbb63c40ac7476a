/*
 * Declares the physical operator that turns list elements into rows, and the free function that
 * does so for batches already gathered. The operator stands over one input plan and stores what
 * describes the work: the list expression, the input's logical and Arrow schemas, and the
 * positions of the input columns to pass on.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "exec/operator_common.h"
#include "relational/physical/execution_plan.h"
#include "relational/expr.h"

namespace kw::plan {
// A forward declaration is enough, since the node is named below only as a reference.
class UnwindNode;
}

namespace kw::exec {

// One output row per list element of every input row: the input columns at `kept`, then the
// element (one column, or an entity struct's fields).
Result<BatchPtr> unwind_batches(const relational::Expr& list_expr,
                                const relational::PlanSchema& input_logical_schema,
                                const std::shared_ptr<arrow::Schema>& input_schema,
                                const std::shared_ptr<arrow::Schema>& output_schema,
                                const std::vector<int>& kept, const BatchVector& input);

class UnwindExec final : public relational::ExecutionPlan {
 public:
  UnwindExec(relational::ExecPlanPtr input, relational::Expr list_expr,
             relational::SchemaPtr input_logical_schema, std::shared_ptr<arrow::Schema> schema,
             std::vector<int> kept);
  // The child arrives as a physical plan already; the logical node supplies the rest.
  static std::shared_ptr<const UnwindExec> from_node(const plan::UnwindNode& node,
                                                     relational::ExecPlanPtr input);

  std::string name() const override { return "UnwindExec"; }
  const std::shared_ptr<const relational::PlanProperties>& properties() const override {
    return props_;
  }
  // The input is the single child, so a plan rewrite reaches it through here and
  // `with_new_children`.
  std::vector<relational::ExecPlanPtr> children() const override { return {input_}; }
  relational::RelResult<relational::ExecPlanPtr> with_new_children(
      std::vector<relational::ExecPlanPtr> children) const override;
  relational::RelResult<relational::StreamPtr> execute(
      size_t partition, relational::TaskContextPtr context) const override;
  std::string explain_line(relational::DisplayFormat format) const override;
  std::string debug_text() const;

 private:
  relational::ExecPlanPtr input_;
  relational::Expr list_expr_;
  // Not a constructor argument, unlike the logical schema that follows.
  std::shared_ptr<arrow::Schema> input_schema_;
  relational::SchemaPtr input_logical_schema_;
  // The input columns the output passes on, in its order.
  std::vector<int> kept_;
  std::shared_ptr<const relational::PlanProperties> props_;
};

}  // namespace kw::exec
