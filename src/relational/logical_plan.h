#pragma once

#include <arrow/type_fwd.h>

#include <compare>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "relational/error.h"
#include "relational/expr.h"
#include "relational/plan_schema.h"
#include "relational/table_provider.h"

namespace kw::relational {

struct PlanNode;
class UserDefinedLogicalNode;

// A logical plan: an immutable tree of nodes shared by reference.
class LogicalPlan final {
 public:
  explicit LogicalPlan(std::shared_ptr<const PlanNode> node) : node_(std::move(node)) {}

  const PlanNode& node() const { return *node_; }
  const std::shared_ptr<const PlanNode>& shared() const { return node_; }
  template <typename T>
  const T* as() const;
  bool is_extension() const;
  SchemaPtr schema() const;
  std::vector<LogicalPlan> inputs() const;
  // The expressions of this node (not of its inputs), in a fixed order.
  std::vector<Expr> expressions() const;
  // The same node over new expressions (in the order of `expressions`) and inputs; schemas
  // are derived again.
  RelResult<LogicalPlan> with_new_exprs(std::vector<Expr> exprs,
                                        std::vector<LogicalPlan> inputs) const;
  // One line of EXPLAIN for this node.
  std::string display() const;
  // The indented plan, one node a line, each with its schema.
  std::string display_indent_schema() const;
  std::string display_indent() const;

  // Replaces every `$name` placeholder of the plan by the named value.
  RelResult<LogicalPlan> with_param_values(
      const std::map<std::string, std::shared_ptr<arrow::Scalar>>& values) const;

  bool operator==(const LogicalPlan& other) const;
  size_t hash() const;

 private:
  std::shared_ptr<const PlanNode> node_;
};

enum class JoinType : uint8_t { kInner, kLeft, kLeftSemi, kLeftAnti };
std::string_view join_type_name(JoinType type);

// No row, or one row without values, of the given schema.
struct EmptyRelation {
  bool produce_one_row = false;
  SchemaPtr schema;
};
struct Values {
  SchemaPtr schema;
  std::vector<std::vector<Expr>> rows;
};
struct TableScan {
  std::string table_name;  // also the qualifier of every output column
  TableProviderPtr source;
  std::optional<std::vector<size_t>> projection;
  std::vector<Expr> filters;
  std::optional<size_t> fetch;
  SchemaPtr schema;
};
struct Filter {
  LogicalPlan input;
  Expr predicate;
};
struct Projection {
  LogicalPlan input;
  std::vector<Expr> exprs;
  SchemaPtr schema;
};
struct Sort {
  LogicalPlan input;
  std::vector<SortExpr> exprs;
  std::optional<size_t> fetch;
};
struct Limit {
  LogicalPlan input;
  size_t skip = 0;
  std::optional<size_t> fetch;
};
// By position, duplicates kept; names and qualifiers of the first input.
struct Union {
  std::vector<LogicalPlan> inputs;
  SchemaPtr schema;
};
struct Distinct {
  LogicalPlan input;
};
struct Aggregate {
  LogicalPlan input;
  std::vector<Expr> group_exprs;
  std::vector<Expr> aggr_exprs;
  SchemaPtr schema;
};
// `on` pairs are left = right (or IS NOT DISTINCT FROM when `null_equals_null`); `filter` is an
// extra condition over both sides. An inner join without keys or filter is a cross join.
struct Join {
  LogicalPlan left;
  LogicalPlan right;
  std::vector<std::pair<Expr, Expr>> on;
  std::optional<Expr> filter;
  JoinType join_type = JoinType::kInner;
  bool null_equals_null = false;
  SchemaPtr schema;
};
struct CrossJoin {
  LogicalPlan left;
  LogicalPlan right;
  SchemaPtr schema;
};
// One output row per element of a list column (rows with null or empty lists are dropped);
// the column keeps its name and qualifier and takes the element type.
struct Unnest {
  LogicalPlan input;
  Column column;
  SchemaPtr schema;
};
struct SubqueryAlias {
  LogicalPlan input;
  std::string alias;
  SchemaPtr schema;
};
struct Extension {
  std::shared_ptr<const UserDefinedLogicalNode> node;
};

struct PlanNode {
  std::variant<EmptyRelation, Values, TableScan, Filter, Projection, Sort, Limit, Union, Distinct,
               Aggregate, Join, CrossJoin, Unnest, SubqueryAlias, Extension>
      value;
};

template <typename T>
const T* LogicalPlan::as() const {
  return std::get_if<T>(&node_->value);
}
inline bool LogicalPlan::is_extension() const { return as<Extension>() != nullptr; }

// A user-defined logical node.
class UserDefinedLogicalNode {
 public:
  virtual ~UserDefinedLogicalNode() = default;

  virtual std::string name() const = 0;
  virtual std::vector<LogicalPlan> inputs() const = 0;
  virtual SchemaPtr schema() const = 0;
  virtual std::vector<Expr> expressions() const = 0;
  // The node's one-line display in EXPLAIN.
  virtual std::string explain_line() const = 0;
  virtual RelResult<std::shared_ptr<const UserDefinedLogicalNode>> with_exprs_and_inputs(
      std::vector<Expr> exprs, std::vector<LogicalPlan> inputs) const = 0;
  virtual RelStatus check_invariants() const { return {}; }
  // Output columns below which no filter on them may be pushed; by default all of them.
  virtual std::vector<Column> prevent_predicate_push_down_columns() const;
  virtual bool supports_limit_pushdown() const { return false; }
  // Input columns the node needs, per input; nothing means all of them.
  virtual std::optional<std::vector<std::vector<size_t>>> necessary_children_exprs(
      const std::vector<size_t>& output_columns) const {
    (void)output_columns;
    return std::nullopt;
  }
  virtual bool equals(const UserDefinedLogicalNode& other) const = 0;
  virtual size_t hash_value() const = 0;
  virtual std::partial_ordering compare(const UserDefinedLogicalNode& other) const {
    (void)other;
    return std::partial_ordering::unordered;
  }
};

// Builds plans step by step; every step types its expressions. The first failing step's
// plan error (naming the column or function it cannot resolve) is kept and returned by
// `build`; later steps are skipped.
class LogicalPlanBuilder final {
 public:
  explicit LogicalPlanBuilder(LogicalPlan plan) : plan_(std::move(plan)) {}
  explicit LogicalPlanBuilder(RelResult<LogicalPlan> plan) : plan_(std::move(plan)) {}

  static LogicalPlanBuilder empty(bool produce_one_row, SchemaPtr schema = PlanSchema::empty());
  // Rows of literal expressions; the columns are "column1", "column2", … typed by the common
  // type of each column's values.
  static LogicalPlanBuilder values(std::vector<std::vector<Expr>> rows);
  static LogicalPlanBuilder values_with_schema(SchemaPtr schema, std::vector<std::vector<Expr>> rows);
  static LogicalPlanBuilder scan(std::string table_name, TableProviderPtr source,
                                 std::optional<std::vector<size_t>> projection = {});
  static LogicalPlanBuilder memory_table(std::string table_name, std::shared_ptr<arrow::Schema> schema,
                                         std::vector<std::shared_ptr<arrow::RecordBatch>> batches);
  static LogicalPlanBuilder extension(std::shared_ptr<const UserDefinedLogicalNode> node);

  LogicalPlanBuilder filter(Expr predicate) &&;
  LogicalPlanBuilder project(std::vector<Expr> exprs) &&;
  LogicalPlanBuilder sort(std::vector<SortExpr> exprs, std::optional<size_t> fetch = {}) &&;
  LogicalPlanBuilder limit(size_t skip, std::optional<size_t> fetch) &&;
  LogicalPlanBuilder union_all(LogicalPlan other) &&;
  LogicalPlanBuilder distinct() &&;
  LogicalPlanBuilder aggregate(std::vector<Expr> group_exprs, std::vector<Expr> aggr_exprs) &&;
  LogicalPlanBuilder join(LogicalPlan right, JoinType type, std::vector<std::pair<Expr, Expr>> on,
                          std::optional<Expr> filter = {}, bool null_equals_null = false) &&;
  LogicalPlanBuilder cross_join(LogicalPlan right) &&;
  LogicalPlanBuilder unnest_column(Column column) &&;
  LogicalPlanBuilder alias(std::string alias) &&;

  // The plan so far, or the first error.
  const RelResult<LogicalPlan>& current() const { return plan_; }
  RelResult<LogicalPlan> build() && { return std::move(plan_); }

 private:
  template <typename F>
  LogicalPlanBuilder then(F&& f) &&;

  RelResult<LogicalPlan> plan_;
};

// Node constructors that derive and check the schema.
RelResult<LogicalPlan> make_filter(LogicalPlan input, Expr predicate);
RelResult<LogicalPlan> make_projection(LogicalPlan input, std::vector<Expr> exprs);
RelResult<LogicalPlan> make_aggregate(LogicalPlan input, std::vector<Expr> group_exprs,
                                      std::vector<Expr> aggr_exprs);
RelResult<LogicalPlan> make_join(LogicalPlan left, LogicalPlan right, JoinType type,
                                 std::vector<std::pair<Expr, Expr>> on, std::optional<Expr> filter,
                                 bool null_equals_null);
RelResult<LogicalPlan> make_union(std::vector<LogicalPlan> inputs);
RelResult<LogicalPlan> make_extension(std::shared_ptr<const UserDefinedLogicalNode> node);
LogicalPlan make_plan(PlanNode node);

// Rewrites a plan bottom-up: inputs first, then `f` on the rebuilt node.
using PlanRewriter = std::function<RelResult<std::optional<LogicalPlan>>(const LogicalPlan&)>;
RelResult<LogicalPlan> transform_plan_up(const LogicalPlan& plan, const PlanRewriter& f);

}  // namespace kw::relational
