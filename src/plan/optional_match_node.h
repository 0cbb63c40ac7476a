#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "relational/logical_plan.h"

namespace kw::plan {

// OPTIONAL MATCH: every outer row, joined with the optional rows whose key columns equal its
// own, or once with nulls when none does.
class OptionalMatchNode final : public relational::UserDefinedLogicalNode {
 public:
  using JoinKeys = std::vector<std::pair<size_t, size_t>>;

  // Outer fields, then the optional fields at `inner_keep_idx`, made nullable.
  static relational::RelResult<std::shared_ptr<const OptionalMatchNode>> make(
      relational::LogicalPlan outer, relational::LogicalPlan optional, JoinKeys join_keys,
      std::vector<size_t> inner_keep_idx);

  OptionalMatchNode(relational::LogicalPlan outer_plan, relational::LogicalPlan optional_plan,
                    JoinKeys keys, std::vector<size_t> keep, relational::SchemaPtr schema)
      : outer(std::move(outer_plan)), optional(std::move(optional_plan)),
        join_keys(std::move(keys)), inner_keep_idx(std::move(keep)), schema_(std::move(schema)) {}

  relational::LogicalPlan outer;
  relational::LogicalPlan optional;
  JoinKeys join_keys;  // (outer column index, optional column index)
  std::vector<size_t> inner_keep_idx;
  relational::SchemaPtr schema_;

  std::string name() const override { return "OptionalMatch"; }
  std::vector<relational::LogicalPlan> inputs() const override { return {outer, optional}; }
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
