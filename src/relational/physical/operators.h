#pragma once

#include <arrow/type_fwd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relational/physical/execution_plan.h"
#include "relational/expr.h"
#include "relational/functions/function.h"
#include "relational/logical_plan.h"
#include "relational/physical/physical_expr.h"

namespace kw::relational {

// Shared members of the built-in operators.
class BaseExec : public ExecutionPlan {
 public:
  const std::shared_ptr<const PlanProperties>& properties() const override { return props_; }
  std::vector<ExecPlanPtr> children() const override { return children_; }

 protected:
  BaseExec(std::shared_ptr<arrow::Schema> schema, std::vector<ExecPlanPtr> children,
           size_t partitions = 1, EmissionType emission = EmissionType::kIncremental);
  RelStatus expect_children(const std::vector<ExecPlanPtr>& children, size_t n) const;

  std::shared_ptr<const PlanProperties> props_;
  std::vector<ExecPlanPtr> children_;
};

// A stream whose batches come from a function; the function answers null at the end.
class FnStream final : public RecordBatchStream {
 public:
  using Next = std::function<RelResult<std::shared_ptr<arrow::RecordBatch>>()>;
  FnStream(std::shared_ptr<arrow::Schema> schema, Next next)
      : schema_(std::move(schema)), next_(std::move(next)) {}
  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  RelResult<std::shared_ptr<arrow::RecordBatch>> next() override;

 private:
  std::shared_ptr<arrow::Schema> schema_;
  Next next_;
  bool done_ = false;
};

// `batch` handed on in slices of at most `batch_size` rows (at least one).
StreamPtr batch_slices(std::shared_ptr<arrow::Schema> schema,
                       std::shared_ptr<arrow::RecordBatch> batch, int64_t batch_size);

// Batches held in memory, by partition, with an optional projection and row limit.
class MemoryExec final : public BaseExec {
 public:
  MemoryExec(std::shared_ptr<arrow::Schema> table_schema,
             std::vector<std::vector<std::shared_ptr<arrow::RecordBatch>>> partitions,
             std::optional<std::vector<size_t>> projection, std::optional<size_t> fetch = {});
  std::string name() const override { return "MemoryExec"; }
  RelResult<ExecPlanPtr> with_new_children(std::vector<ExecPlanPtr> children) const override;
  RelResult<StreamPtr> execute(size_t partition, TaskContextPtr context) const override;
  std::string explain_line(DisplayFormat format) const override;
  std::optional<size_t> fetch() const override { return fetch_; }
  ExecPlanPtr with_fetch(std::optional<size_t> limit) const override;

 private:
  std::shared_ptr<arrow::Schema> table_schema_;
  std::vector<std::vector<std::shared_ptr<arrow::RecordBatch>>> partitions_;
  std::optional<std::vector<size_t>> projection_;
  std::optional<size_t> fetch_;
};

// No rows; or one row without columns (the placeholder row) when `one_row`.
class EmptyExec final : public BaseExec {
 public:
  EmptyExec(std::shared_ptr<arrow::Schema> schema, bool one_row);
  std::string name() const override { return one_row_ ? "PlaceholderRowExec" : "EmptyExec"; }
  RelResult<ExecPlanPtr> with_new_children(std::vector<ExecPlanPtr> children) const override;
  RelResult<StreamPtr> execute(size_t partition, TaskContextPtr context) const override;
  std::string explain_line(DisplayFormat) const override { return name(); }

 private:
  bool one_row_;
};

class FilterExec final : public BaseExec {
 public:
  static RelResult<std::shared_ptr<FilterExec>> make(PhysicalExprPtr predicate, ExecPlanPtr input);
  std::string name() const override { return "FilterExec"; }
  RelResult<ExecPlanPtr> with_new_children(std::vector<ExecPlanPtr> children) const override;
  RelResult<StreamPtr> execute(size_t partition, TaskContextPtr context) const override;
  std::string explain_line(DisplayFormat format) const override;
  bool maintains_input_order() const override { return true; }
  const PhysicalExprPtr& predicate() const { return predicate_; }

 private:
  FilterExec(PhysicalExprPtr predicate, ExecPlanPtr input);
  PhysicalExprPtr predicate_;
};

class ProjectionExec final : public BaseExec {
 public:
  // Each expression with its output field.
  ProjectionExec(std::vector<PhysicalExprPtr> exprs, std::shared_ptr<arrow::Schema> schema,
                 ExecPlanPtr input);
  std::string name() const override { return "ProjectionExec"; }
  const std::vector<PhysicalExprPtr>& exprs() const { return exprs_; }
  RelResult<ExecPlanPtr> with_new_children(std::vector<ExecPlanPtr> children) const override;
  RelResult<StreamPtr> execute(size_t partition, TaskContextPtr context) const override;
  std::string explain_line(DisplayFormat format) const override;
  bool maintains_input_order() const override { return true; }

 private:
  std::vector<PhysicalExprPtr> exprs_;
};

// Skips and fetches over all input partitions merged.
class GlobalLimitExec final : public BaseExec {
 public:
  GlobalLimitExec(ExecPlanPtr input, size_t skip, std::optional<size_t> fetch);
  std::string name() const override { return "GlobalLimitExec"; }
  RelResult<ExecPlanPtr> with_new_children(std::vector<ExecPlanPtr> children) const override;
  RelResult<StreamPtr> execute(size_t partition, TaskContextPtr context) const override;
  std::string explain_line(DisplayFormat format) const override;
  std::optional<size_t> fetch() const override { return fetch_; }
  size_t skip() const { return skip_; }
  bool maintains_input_order() const override { return true; }

 private:
  size_t skip_;
  std::optional<size_t> fetch_;
};

// At most `fetch` rows from each partition.
class LocalLimitExec final : public BaseExec {
 public:
  LocalLimitExec(ExecPlanPtr input, size_t fetch);
  std::string name() const override { return "LocalLimitExec"; }
  RelResult<ExecPlanPtr> with_new_children(std::vector<ExecPlanPtr> children) const override;
  RelResult<StreamPtr> execute(size_t partition, TaskContextPtr context) const override;
  std::string explain_line(DisplayFormat format) const override;
  std::optional<size_t> fetch() const override { return fetch_; }
  bool maintains_input_order() const override { return true; }

 private:
  size_t fetch_;
};

// All input partitions as one.
class CoalescePartitionsExec final : public BaseExec {
 public:
  explicit CoalescePartitionsExec(ExecPlanPtr input, std::optional<size_t> fetch = {});
  std::string name() const override { return "CoalescePartitionsExec"; }
  RelResult<ExecPlanPtr> with_new_children(std::vector<ExecPlanPtr> children) const override;
  RelResult<StreamPtr> execute(size_t partition, TaskContextPtr context) const override;
  std::string explain_line(DisplayFormat format) const override;
  std::optional<size_t> fetch() const override { return fetch_; }
  ExecPlanPtr with_fetch(std::optional<size_t> limit) const override;

 private:
  std::optional<size_t> fetch_;
};

// Redistributes batches over `partitioning.count` partitions. Streams pull synchronously, so
// each output partition reads the whole input and keeps its share.
class RepartitionExec final : public BaseExec {
 public:
  RepartitionExec(ExecPlanPtr input, Partitioning partitioning, bool preserve_order = false);
  std::string name() const override { return "RepartitionExec"; }
  RelResult<ExecPlanPtr> with_new_children(std::vector<ExecPlanPtr> children) const override;
  RelResult<StreamPtr> execute(size_t partition, TaskContextPtr context) const override;
  std::string explain_line(DisplayFormat format) const override;
  bool preserve_order() const { return preserve_order_; }
  bool maintains_input_order() const override { return preserve_order_; }

 private:
  bool preserve_order_;
};

// The inputs one after the other, cast to the output schema by position.
class UnionExec final : public BaseExec {
 public:
  UnionExec(std::vector<ExecPlanPtr> inputs, std::shared_ptr<arrow::Schema> schema);
  std::string name() const override { return "UnionExec"; }
  RelResult<ExecPlanPtr> with_new_children(std::vector<ExecPlanPtr> children) const override;
  RelResult<StreamPtr> execute(size_t partition, TaskContextPtr context) const override;
  std::string explain_line(DisplayFormat) const override { return "UnionExec"; }
};

struct PhysicalSortExpr {
  PhysicalExprPtr expr;
  bool asc = true;
  bool nulls_first = false;
};

// Full sort of the merged input; with a fetch only the first rows are kept. On several threads
// runs of the input are sorted at once and merged; ties keep input order either way.
class SortExec final : public BaseExec {
 public:
  SortExec(std::vector<PhysicalSortExpr> keys, ExecPlanPtr input, std::optional<size_t> fetch = {});
  std::string name() const override { return "SortExec"; }
  RelResult<ExecPlanPtr> with_new_children(std::vector<ExecPlanPtr> children) const override;
  RelResult<StreamPtr> execute(size_t partition, TaskContextPtr context) const override;
  std::string explain_line(DisplayFormat format) const override;
  std::optional<size_t> fetch() const override { return fetch_; }
  ExecPlanPtr with_fetch(std::optional<size_t> limit) const override;

 private:
  std::vector<PhysicalSortExpr> keys_;
  std::optional<size_t> fetch_;
};

// Sort indices of a batch by keys (a stable lexicographic sort).
RelResult<std::shared_ptr<arrow::Array>> sort_indices(
    const std::vector<std::shared_ptr<arrow::Array>>& keys, const std::vector<bool>& asc,
    const std::vector<bool>& nulls_first, std::optional<size_t> limit = {});

// One aggregate call prepared for execution.
struct PhysicalAggregate {
  Expr call;  // the AggregateFunctionExpr, unaliased
  std::shared_ptr<const AggregateFunction> func;
  std::vector<PhysicalExprPtr> args;
  std::optional<PhysicalExprPtr> filter;
  std::vector<PhysicalSortExpr> order_by;
  bool distinct = false;
  std::shared_ptr<arrow::Field> field;
  Fields arg_fields;
  SchemaPtr input_schema;
};

// Hash aggregation over arrow::compute::Grouper; without group keys one row is produced even
// for no input. Groups come out in the order of their first input row; on several threads the
// rows are split by key hash, so each group still sees its rows in input order.
class AggregateExec final : public BaseExec {
 public:
  AggregateExec(std::vector<PhysicalExprPtr> groups, std::vector<PhysicalAggregate> aggrs,
                std::shared_ptr<arrow::Schema> schema, ExecPlanPtr input);
  std::string name() const override { return "AggregateExec"; }
  RelResult<ExecPlanPtr> with_new_children(std::vector<ExecPlanPtr> children) const override;
  RelResult<StreamPtr> execute(size_t partition, TaskContextPtr context) const override;
  std::string explain_line(DisplayFormat format) const override;
  const std::vector<PhysicalExprPtr>& groups() const { return groups_; }
  const std::vector<PhysicalAggregate>& aggregates() const { return aggrs_; }

 private:
  std::vector<PhysicalExprPtr> groups_;
  std::vector<PhysicalAggregate> aggrs_;
};

// Inner, left, left semi and left anti equi-joins: the right side is built into a hash table
// (one integer key in a table of its own, other keys in an arrow::compute::Grouper), the left
// side probes it batch by batch, several batches at once on several threads, and the output
// keeps the left order. `filter` is evaluated over the joined row (left columns, then right
// columns).
class HashJoinExec final : public BaseExec {
 public:
  HashJoinExec(ExecPlanPtr left, ExecPlanPtr right,
               std::vector<std::pair<PhysicalExprPtr, PhysicalExprPtr>> on,
               std::optional<PhysicalExprPtr> filter, JoinType type, bool null_equals_null,
               std::shared_ptr<arrow::Schema> schema);
  std::string name() const override { return "HashJoinExec"; }
  RelResult<ExecPlanPtr> with_new_children(std::vector<ExecPlanPtr> children) const override;
  RelResult<StreamPtr> execute(size_t partition, TaskContextPtr context) const override;
  std::string explain_line(DisplayFormat format) const override;
  const std::vector<std::pair<PhysicalExprPtr, PhysicalExprPtr>>& on() const { return on_; }
  const std::optional<PhysicalExprPtr>& filter() const { return filter_; }
  JoinType join_type() const { return type_; }
  bool null_equals_null() const { return null_equals_null_; }

 private:
  std::vector<std::pair<PhysicalExprPtr, PhysicalExprPtr>> on_;
  std::optional<PhysicalExprPtr> filter_;
  JoinType type_;
  bool null_equals_null_;
};

// For each probe key, the row of the build keys holding it (-1 where none does, or the probe
// key is null); none when a build key occurs twice, so that a match is not one row. Both
// columns must be of one type that a hash join keys directly by value (integers, temporal
// values, 16-byte binaries).
RelResult<std::optional<std::vector<int64_t>>> match_unique_keys(const arrow::Array& build,
                                                                 const arrow::Array& probe);
// The same match, shared with the one kept for these keys rather than copied.
RelResult<std::shared_ptr<const std::optional<std::vector<int64_t>>>> shared_unique_key_match(
    const arrow::Array& build, const arrow::Array& probe);

// Joins without keys: every left row with every right row, then the filter.
class NestedLoopJoinExec final : public BaseExec {
 public:
  NestedLoopJoinExec(ExecPlanPtr left, ExecPlanPtr right, std::optional<PhysicalExprPtr> filter,
                     JoinType type, std::shared_ptr<arrow::Schema> schema);
  std::string name() const override {
    return filter_ || type_ != JoinType::kInner ? "NestedLoopJoinExec" : "CrossJoinExec";
  }
  RelResult<ExecPlanPtr> with_new_children(std::vector<ExecPlanPtr> children) const override;
  RelResult<StreamPtr> execute(size_t partition, TaskContextPtr context) const override;
  std::string explain_line(DisplayFormat format) const override;

 private:
  std::optional<PhysicalExprPtr> filter_;
  JoinType type_;
};

class UnnestExec final : public BaseExec {
 public:
  UnnestExec(ExecPlanPtr input, size_t column, std::shared_ptr<arrow::Schema> schema);
  std::string name() const override { return "UnnestExec"; }
  RelResult<ExecPlanPtr> with_new_children(std::vector<ExecPlanPtr> children) const override;
  RelResult<StreamPtr> execute(size_t partition, TaskContextPtr context) const override;
  std::string explain_line(DisplayFormat format) const override;

 private:
  size_t column_;
};

}  // namespace kw::relational
