/*
 * Filters and projects record batches, one partition of output for each partition of input. Both
 * operators wrap an input stream in a parallel map whose callback handles one batch at a time, and
 * they answer null for a batch when the filter leaves it no rows. A projection of plain columns
 * directly over a filter bypasses the filter's `execute`, reads the filter's input and applies the
 * predicate itself. The row rules are therefore written twice, in `FilterExec::execute` and
 * `filter_and_project`, and have to change together.
 */
#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <algorithm>

#include "relational/functions/function_util.h"
#include "relational/physical/operators.h"
#include "relational/parallel.h"
#include "relational/physical/physical_expr.h"

namespace kw::relational {

namespace {

// A predicate every row of the batch passes (a label all the scanned nodes carry) keeps the
// batch's own columns: copying them through the filter kernel would give the same values.
bool keeps_every_row(const arrow::Datum& mask) {
  // Only a plain boolean array is judged here; any other form answers false and is left to the
  // general path.
  if (!mask.is_array() || mask.type()->id() != arrow::Type::BOOL) return false;
  const arrow::BooleanArray values(mask.array());
  // A null is not a pass: [true, null] has one null and answers false. An empty mask answers true
  // (0 == 0), so callers look at the row count themselves.
  return values.null_count() == 0 && values.true_count() == values.length();
}

}  // namespace

// `input` is copied into the child list, not moved: the order in which constructor arguments are
// evaluated is unspecified, and the others read through it.
FilterExec::FilterExec(PhysicalExprPtr predicate, ExecPlanPtr input)
    : BaseExec(input->schema(), {input}, input->output_partitions()), predicate_(std::move(predicate)) {}

RelResult<std::shared_ptr<FilterExec>> FilterExec::make(PhysicalExprPtr predicate, ExecPlanPtr input) {
  const auto id = predicate->data_type()->id();
  // The null type is let through because `execute` treats such a mask as keeping no row.
  if (id != arrow::Type::BOOL && id != arrow::Type::NA) {
    return rel_fail(EngineError::plan("Filter predicate must return Boolean values, got " +
                                      type_display(*predicate->data_type())));
  }
  return std::shared_ptr<FilterExec>(new FilterExec(std::move(predicate), std::move(input)));
}

RelResult<ExecPlanPtr> FilterExec::with_new_children(std::vector<ExecPlanPtr> children) const {
  // The count is checked before `children[0]` is read, which would be undefined on an empty
  // vector.
  KW_TRY(expect_children(children, 1));
  return std::shared_ptr<FilterExec>(new FilterExec(predicate_, children[0]));
}

RelResult<StreamPtr> FilterExec::execute(size_t partition, TaskContextPtr context) const {
  KW_ASSIGN_OR_RETURN(auto input, children_[0]->execute(partition, context));
  // A copy of the shared pointer, so the callback does not depend on this operator still being
  // alive when the stream is pulled.
  auto pred = predicate_;
  return make_parallel_map_stream(
      schema(), std::move(input), context->threads(),
      [pred](const std::shared_ptr<arrow::RecordBatch>& b)
          -> RelResult<std::shared_ptr<arrow::RecordBatch>> {
        KW_ASSIGN_OR_RETURN(auto mask, pred->evaluate(*b));
        // Has to come before the scalar case: a scalar of null type is not a `BooleanScalar`, and
        // the cast below would be invalid.
        if (mask.type()->id() == arrow::Type::NA) return nullptr;
        // One value decides for the whole batch, which is passed on uncopied or dropped; a null
        // value drops it like false.
        if (mask.is_scalar()) {
          const auto& s = static_cast<const arrow::BooleanScalar&>(*mask.scalar());
          if (s.is_valid && s.value) return b;
          return nullptr;
        }
        if (keeps_every_row(mask)) return b->num_rows() > 0 ? b : nullptr;
        KW_ASSIGN_OR_RETURN(auto out, filter_batch(b, mask));
        if (out->num_rows() > 0) return out;
        return nullptr;
      });
}

std::string FilterExec::explain_line(DisplayFormat) const {
  return "FilterExec: " + predicate_->to_string();
}

ProjectionExec::ProjectionExec(std::vector<PhysicalExprPtr> exprs,
                               std::shared_ptr<arrow::Schema> schema, ExecPlanPtr input)
    : BaseExec(std::move(schema), {input}, input->output_partitions()), exprs_(std::move(exprs)) {}

RelResult<ExecPlanPtr> ProjectionExec::with_new_children(std::vector<ExecPlanPtr> children) const {
  KW_TRY(expect_children(children, 1));
  // The declared schema is carried over, not derived from the new child, so the expressions must
  // still yield its types there.
  return std::make_shared<ProjectionExec>(exprs_, schema(), children[0]);
}

namespace {

// A projected column under its declared field (list item names, nested nullability).
RelResult<std::shared_ptr<arrow::Array>> as_declared(const PhysicalExpr& expr,
                                                     std::shared_ptr<arrow::Array> a,
                                                     const std::shared_ptr<arrow::DataType>& want) {
  if (a->type()->Equals(*want)) return a;
  // `View` lays the wanted type over the same buffers and converts no values. It can bridge a
  // difference in nested field names, but not one in memory layout, which ends in the error below.
  auto view = a->View(want);
  if (!view.ok()) {
    return rel_fail(EngineError::internal("projection " + expr.to_string() + " produced " +
                                          type_display(*a->type()) + ", expected " +
                                          type_display(*want)));
  }
  return *view;
}

RelResult<std::shared_ptr<arrow::RecordBatch>> project_batch(
    const std::vector<PhysicalExprPtr>& exprs, const std::shared_ptr<arrow::Schema>& out_schema,
    const arrow::RecordBatch& b) {
  arrow::ArrayVector cols;
  cols.reserve(exprs.size());
  for (size_t i = 0; i < exprs.size(); ++i) {
    KW_ASSIGN_OR_RETURN(auto a, evaluate_to_array(*exprs[i], b));
    KW_ASSIGN_OR_RETURN(a, as_declared(*exprs[i], std::move(a),
                                       out_schema->field(static_cast<int>(i))->type()));
    cols.push_back(std::move(a));
  }
  // The row count is given explicitly, so a projection without expressions over 100 rows still
  // yields a batch of 100 rows and no columns.
  return arrow::RecordBatch::Make(out_schema, b.num_rows(), std::move(cols));
}

// Plain columns of the rows of `b` the predicate keeps, as FilterExec keeps them; null when
// none is kept. Only the columns projected are filtered: `columns[i]` is the input column of
// the i-th projected one.
RelResult<std::shared_ptr<arrow::RecordBatch>> filter_and_project(
    const PhysicalExpr& predicate, const std::vector<PhysicalExprPtr>& exprs,
    const std::vector<int>& columns, const std::shared_ptr<arrow::Schema>& out_schema,
    const std::shared_ptr<arrow::RecordBatch>& b) {
  // Evaluated on the full batch, since the predicate may read columns that are not projected.
  KW_ASSIGN_OR_RETURN(auto mask, predicate.evaluate(*b));
  if (mask.type()->id() == arrow::Type::NA) return nullptr;
  if (mask.is_scalar()) {
    const auto& s = static_cast<const arrow::BooleanScalar&>(*mask.scalar());
    if (s.is_valid && s.value) return project_batch(exprs, out_schema, *b);
    return nullptr;
  }
  if (keeps_every_row(mask)) {
    if (b->num_rows() == 0) return nullptr;
    return project_batch(exprs, out_schema, *b);
  }
  // Each input column once, however often it is projected.
  std::vector<int> distinct(columns);
  // For example, `columns` [4, 1, 4] becomes `distinct` [1, 4]; sorting also allows the binary
  // search further down.
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const int c : distinct) {
    fields.push_back(b->schema()->field(c));
    arrays.push_back(b->column(c));
  }
  // Fewer columns but the same rows in the same order, so the mask still lines up.
  const auto narrow = arrow::RecordBatch::Make(arrow::schema(fields), b->num_rows(), arrays);
  KW_ASSIGN_OR_RETURN(auto kept, filter_batch(narrow, mask));
  if (kept->num_rows() == 0) return nullptr;
  arrow::ArrayVector cols;
  for (size_t i = 0; i < exprs.size(); ++i) {
    // Maps an input column to its place in `kept`: with `distinct` [1, 4], column 4 is found at
    // position 1. The search cannot miss, as `distinct` was made from `columns`. A column
    // projected twice shares one filtered array.
    const auto at = std::lower_bound(distinct.begin(), distinct.end(), columns[i]);
    KW_ASSIGN_OR_RETURN(auto a, as_declared(*exprs[i],
                                            kept->column(static_cast<int>(at - distinct.begin())),
                                            out_schema->field(static_cast<int>(i))->type()));
    cols.push_back(std::move(a));
  }
  return arrow::RecordBatch::Make(out_schema, kept->num_rows(), std::move(cols));
}

}  // namespace

RelResult<StreamPtr> ProjectionExec::execute(size_t partition, TaskContextPtr context) const {
  auto exprs = exprs_;
  auto out_schema = schema();
  // Plain columns of a filter's rows: the filter is applied here, to those columns only, so
  // the columns nothing reads are not copied.
  const auto* filter =
      exprs_.empty() ? nullptr : dynamic_cast<const FilterExec*>(children_[0].get());
  std::vector<int> columns;
  // One expression that is not a plain column within range rules out the shortcut for the whole
  // projection. An empty projection never takes it, as there would be no columns to filter.
  for (const auto& e : exprs_) {
    if (filter == nullptr) break;
    const auto at = column_index(*e);
    if (!at || *at >= static_cast<size_t>(filter->schema()->num_fields())) {
      filter = nullptr;
      break;
    }
    columns.push_back(static_cast<int>(*at));
  }
  if (filter != nullptr) {
    // Reads the filter's child, not the filter, or the predicate would run twice. The column
    // numbers hold there because a filter has its input's schema.
    KW_ASSIGN_OR_RETURN(auto input, filter->children()[0]->execute(partition, context));
    auto predicate = filter->predicate();
    return make_parallel_map_stream(
        out_schema, std::move(input), context->threads(),
        [exprs, out_schema, predicate, columns](const std::shared_ptr<arrow::RecordBatch>& b)
            -> RelResult<std::shared_ptr<arrow::RecordBatch>> {
          return filter_and_project(*predicate, exprs, columns, out_schema, b);
        });
  }
  // The general path: a filter below, if there is one, runs as an ordinary child.
  KW_ASSIGN_OR_RETURN(auto input, children_[0]->execute(partition, context));
  return make_parallel_map_stream(
      out_schema, std::move(input), context->threads(),
      [exprs, out_schema](const std::shared_ptr<arrow::RecordBatch>& b)
          -> RelResult<std::shared_ptr<arrow::RecordBatch>> {
        return project_batch(exprs, out_schema, *b);
      });
}

std::string ProjectionExec::explain_line(DisplayFormat) const {
  std::string out = "ProjectionExec: expr=[";
  for (size_t i = 0; i < exprs_.size(); ++i) {
    if (i) out += ", ";
    // Pairs each expression with the output field at the same position, as in "a as x, b as y".
    out += exprs_[i]->to_string() + " as " + schema()->field(static_cast<int>(i))->name();
  }
  return out + "]";
}

}  // namespace kw::relational
