/*
 * Two plan nodes that rewrite a stream batch by batch: one keeps the rows a predicate accepts, the
 * other computes a new set of columns. In both, execute opens the same partition of the single
 * child and wraps its stream in a parallel map whose function works from captured copies and keeps
 * no state between batches.
 */
#include <arrow/api.h>
#include <arrow/compute/api.h>

#include "relational/function_util.h"
#include "relational/operators.h"
#include "relational/parallel.h"

namespace kw::relational {

FilterExec::FilterExec(PhysicalExprPtr predicate, ExecPlanPtr input)
    : BaseExec(input->schema(), {input}, input->output_partitions()), predicate_(std::move(predicate)) {}

RelResult<std::shared_ptr<FilterExec>> FilterExec::make(PhysicalExprPtr predicate, ExecPlanPtr input) {
  // Null type is let through beside Boolean: a predicate that is a bare null accepts no row, and
  // execute handles that mask on its own.
  const auto id = predicate->data_type()->id();
  if (id != arrow::Type::BOOL && id != arrow::Type::NA) {
    return rel_fail(EngineError::plan("Filter predicate must return Boolean values, got " +
                                      type_display(*predicate->data_type())));
  }
  return std::shared_ptr<FilterExec>(new FilterExec(std::move(predicate), std::move(input)));
}

RelResult<ExecPlanPtr> FilterExec::with_new_children(std::vector<ExecPlanPtr> children) const {
  KW_TRY(expect_children(children, 1));
  // The predicate passed the type test in make and is reused as it is, so the test is not
  // repeated.
  return std::shared_ptr<FilterExec>(new FilterExec(predicate_, children[0]));
}

RelResult<StreamPtr> FilterExec::execute(size_t partition, TaskContextPtr context) const {
  KW_ASSIGN_OR_RETURN(auto input, children_[0]->execute(partition, context));
  // Copied so that the function given to the stream does not depend on this node staying alive.
  auto pred = predicate_;
  return make_parallel_map_stream(
      schema(), std::move(input), context->threads(),
      [pred](const std::shared_ptr<arrow::RecordBatch>& b)
          -> RelResult<std::shared_ptr<arrow::RecordBatch>> {
        KW_ASSIGN_OR_RETURN(auto mask, pred->evaluate(*b));
        if (mask.type()->id() == arrow::Type::NA) return nullptr;
        // A scalar mask speaks for the whole batch: true passes it on untouched, false or null
        // drops it.
        if (mask.is_scalar()) {
          const auto& s = static_cast<const arrow::BooleanScalar&>(*mask.scalar());
          if (s.is_valid && s.value) return b;
          return nullptr;
        }
        KW_ASSIGN_OR_RETURN(auto out, filter_batch(b, mask));
        if (out->num_rows() > 0) return out;
        return nullptr;
      });
}

std::string FilterExec::explain_line(DisplayFormat) const {
  return "FilterExec: " + predicate_->to_string();
}

// Expression i fills field i of the schema, so the schema needs at least as many fields as there
// are expressions.
ProjectionExec::ProjectionExec(std::vector<PhysicalExprPtr> exprs,
                               std::shared_ptr<arrow::Schema> schema, ExecPlanPtr input)
    : BaseExec(std::move(schema), {input}, input->output_partitions()), exprs_(std::move(exprs)) {}

RelResult<ExecPlanPtr> ProjectionExec::with_new_children(std::vector<ExecPlanPtr> children) const {
  KW_TRY(expect_children(children, 1));
  return std::make_shared<ProjectionExec>(exprs_, schema(), children[0]);
}

RelResult<StreamPtr> ProjectionExec::execute(size_t partition, TaskContextPtr context) const {
  KW_ASSIGN_OR_RETURN(auto input, children_[0]->execute(partition, context));
  auto exprs = exprs_;
  auto out_schema = schema();
  return make_parallel_map_stream(
      out_schema, std::move(input), context->threads(),
      [exprs, out_schema](const std::shared_ptr<arrow::RecordBatch>& b)
          -> RelResult<std::shared_ptr<arrow::RecordBatch>> {
        arrow::ArrayVector cols;
        cols.reserve(exprs.size());
        for (size_t i = 0; i < exprs.size(); ++i) {
          KW_ASSIGN_OR_RETURN(auto a, evaluate_to_array(*exprs[i], *b));
          const auto& want = out_schema->field(static_cast<int>(i))->type();
          if (!a->type()->Equals(*want)) {
            // Same data under the declared field (list item names, nested nullability).
            auto view = a->View(want);
            // View relabels the data without converting it, so it fails when the layouts differ:
            // an int32 column under a declared int64 field ends here.
            if (!view.ok()) {
              return rel_fail(EngineError::internal("projection " + exprs[i]->to_string() +
                                                    " produced " + type_display(*a->type()) +
                                                    ", expected " + type_display(*want)));
            }
            a = *view;
          }
          cols.push_back(std::move(a));
        }
        // The row count comes from the input because there may be no column to take it from:
        // without expressions, a 5-row batch still gives 5 rows.
        return arrow::RecordBatch::Make(out_schema, b->num_rows(), std::move(cols));
      });
}

std::string ProjectionExec::explain_line(DisplayFormat) const {
  std::string out = "ProjectionExec: expr=[";
  for (size_t i = 0; i < exprs_.size(); ++i) {
    if (i) out += ", ";
    out += exprs_[i]->to_string() + " as " + schema()->field(static_cast<int>(i))->name();
  }
  return out + "]";
}

}  // namespace kw::relational
