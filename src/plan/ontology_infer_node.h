/*
 * Declares a plan node with one input and three strings naming the relationship type, the rule and
 * the confidence model. The node holds no expressions of its own, so a rewrite can change only its
 * input, and the output schema is captured from that input at construction.
 */
#pragma once

#include <memory>
#include <string>

#include "relational/logical_plan.h"

namespace kw::plan {

// Applies one ontology inference rule to the rows of a variable-length expansion; the output
// schema is the input's own.
class OntologyInferNode final : public relational::UserDefinedLogicalNode {
 public:
  // The schema is read from the member `input`, not from `input_plan`, which has been moved from
  // by then. This relies on `input` being declared before `schema_`, since members are initialized
  // in declaration order.
  OntologyInferNode(relational::LogicalPlan input_plan, std::string rel_type, std::string rule,
                    std::string confidence)
      : input(std::move(input_plan)), rel_type_name(std::move(rel_type)),
        rule_id(std::move(rule)), confidence_model(std::move(confidence)),
        schema_(input.schema()) {}

  relational::LogicalPlan input;
  std::string rel_type_name;
  std::string rule_id;
  std::string confidence_model;
  relational::SchemaPtr schema_;

  std::string name() const override { return "OntologyInfer"; }
  std::vector<relational::LogicalPlan> inputs() const override { return {input}; }
  relational::SchemaPtr schema() const override { return schema_; }
  std::vector<relational::Expr> expressions() const override { return {}; }
  std::string explain_line() const override;
  relational::RelResult<std::shared_ptr<const relational::UserDefinedLogicalNode>>
  with_exprs_and_inputs(std::vector<relational::Expr> exprs,
                        std::vector<relational::LogicalPlan> inputs) const override;
  std::vector<relational::Column> prevent_predicate_push_down_columns() const override;
  bool equals(const relational::UserDefinedLogicalNode& other) const override;
  size_t hash_value() const override;
};

}  // namespace kw::plan
