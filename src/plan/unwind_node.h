#pragma once

#include <arrow/type_fwd.h>

#include <memory>
#include <string>

#include "relational/logical_plan.h"
#include "relational/optimizer_pruning.h"

namespace kw::plan {

// One output row per element of a list evaluated per input row: the input's columns but those
// no later step reads (the list itself, most often, which repeated on every element's row would
// make the output grow with the square of the list), then the element.
class UnwindNode final : public relational::UserDefinedLogicalNode,
                         public relational::ColumnPrunableNode {
 public:
  // The element field is `element` renamed to `alias` and made nullable.
  static relational::RelResult<std::shared_ptr<const UnwindNode>> make(
      relational::LogicalPlan input, relational::Expr list_expr, std::string alias,
      const std::shared_ptr<arrow::Field>& element,
      std::vector<relational::Column> dropped = {});

  UnwindNode(relational::LogicalPlan input_plan, relational::Expr list, std::string alias_name,
             std::shared_ptr<arrow::Field> element, relational::SchemaPtr schema,
             std::vector<relational::Column> dropped_columns = {})
      : input(std::move(input_plan)), list_expr(std::move(list)), alias(std::move(alias_name)),
        element_field(std::move(element)), schema_(std::move(schema)),
        dropped(std::move(dropped_columns)) {}

  relational::LogicalPlan input;
  relational::Expr list_expr;
  std::string alias;
  std::shared_ptr<arrow::Field> element_field;
  relational::SchemaPtr schema_;
  // Input columns the output leaves out.
  std::vector<relational::Column> dropped;

  // How many of the output's leading columns are input columns passed on.
  size_t passed_count() const;

  std::string name() const override { return "Unwind"; }
  std::vector<relational::LogicalPlan> inputs() const override { return {input}; }
  relational::SchemaPtr schema() const override { return schema_; }
  std::vector<relational::Expr> expressions() const override { return {list_expr}; }
  std::string explain_line() const override { return "Unwind: alias=" + alias; }
  relational::RelResult<std::shared_ptr<const relational::UserDefinedLogicalNode>>
  with_exprs_and_inputs(std::vector<relational::Expr> exprs,
                        std::vector<relational::LogicalPlan> inputs) const override;
  std::vector<relational::Column> prevent_predicate_push_down_columns() const override;
  std::optional<std::vector<std::vector<size_t>>> necessary_children_exprs(
      const std::vector<size_t>& output_columns) const override;
  relational::RelResult<std::shared_ptr<const relational::UserDefinedLogicalNode>>
  with_used_outputs(const std::vector<size_t>& output_columns,
                    std::vector<relational::LogicalPlan> inputs) const override;
  bool equals(const relational::UserDefinedLogicalNode& other) const override;
  size_t hash_value() const override;
};

}  // namespace kw::plan
