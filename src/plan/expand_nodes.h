#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "ir/ids.h"
#include "ir/plan_items.h"
#include "relational/logical_plan.h"
#include "relational/optimizer_pruning.h"

namespace kw::plan {

// One relationship hop from a bound source node.
class ExpandNode final : public relational::UserDefinedLogicalNode,
                         public relational::ColumnPrunableNode {
 public:
  explicit ExpandNode(relational::LogicalPlan input_plan) : input(std::move(input_plan)) {}

  relational::LogicalPlan input;
  std::string rel_type_name;  // "*" for an untyped step
  ir::VarId src_var;
  ir::VarId dst_var;
  ir::VarId edge_var;
  ir::Direction direction = ir::Direction::kOut;
  std::optional<uint32_t> rel_ty;
  std::filesystem::path dir;
  ir::OntologyMode mode = ir::OntologyMode::kExploratory;
  size_t edge_prop_count = 0;  // the last edge columns are property columns
  relational::SchemaPtr schema_;

  std::string name() const override { return "Expand"; }
  std::vector<relational::LogicalPlan> inputs() const override { return {input}; }
  relational::SchemaPtr schema() const override { return schema_; }
  std::vector<relational::Expr> expressions() const override { return {}; }
  std::string explain_line() const override;
  relational::RelResult<std::shared_ptr<const relational::UserDefinedLogicalNode>>
  with_exprs_and_inputs(std::vector<relational::Expr> exprs,
                        std::vector<relational::LogicalPlan> inputs) const override;
  std::vector<relational::Column> prevent_predicate_push_down_columns() const override;
  // The input columns read above, and the source's node_id.
  std::optional<std::vector<std::vector<size_t>>> necessary_children_exprs(
      const std::vector<size_t>& output_columns) const override;
  // Edge, edge property and destination columns nobody reads are not produced.
  relational::RelResult<std::shared_ptr<const relational::UserDefinedLogicalNode>>
  with_used_outputs(const std::vector<size_t>& output_columns,
                    std::vector<relational::LogicalPlan> inputs) const override;
  bool equals(const relational::UserDefinedLogicalNode& other) const override;
  size_t hash_value() const override;
};

// A path of `min_hops` to `max_hops` hops (unbounded when absent); the relationships of a row
// are one list column `rels`.
class VarLenExpandNode final : public relational::UserDefinedLogicalNode {
 public:
  explicit VarLenExpandNode(relational::LogicalPlan input_plan) : input(std::move(input_plan)) {}

  relational::LogicalPlan input;
  std::string rel_type_name;
  uint16_t min_hops = 1;
  std::optional<uint16_t> max_hops;
  ir::VarId src_var;
  ir::VarId dst_var;
  ir::VarId edge_var;
  ir::Direction direction = ir::Direction::kOut;
  std::optional<uint32_t> rel_ty;
  std::filesystem::path dir;
  ir::OntologyMode mode = ir::OntologyMode::kExploratory;
  relational::SchemaPtr schema_;

  std::string name() const override { return "VarLenExpand"; }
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
