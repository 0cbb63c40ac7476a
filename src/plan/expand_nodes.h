#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ir/ids.h"
#include "ir/plan_items.h"
#include "relational/logical_plan.h"
#include "relational/optimizer_pruning.h"

namespace kw::plan {

// One relationship hop from a bound source node.
class ExpandNode final : public relational::UserDefinedLogicalNode,
                         public relational::ColumnPrunableNode,
                         public relational::FilterAbsorbingNode {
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
  // Tested while expanding, taken from a filter above: label type ids every destination
  // carries, and input columns holding a relationship the new one differs from.
  std::vector<uint32_t> dst_labels;
  std::vector<relational::Column> distinct_from;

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
  // Takes label tests of the destination (`array_has` of its `type_ids` and a UInt32 literal)
  // and `cypher_relationship_disjoint` of the new relationship and a single relationship of
  // the input.
  relational::RelResult<std::optional<std::pair<
      std::shared_ptr<const relational::UserDefinedLogicalNode>, std::vector<relational::Expr>>>>
  absorb_conjuncts(const std::vector<relational::Expr>& conjuncts) const override;
  bool equals(const relational::UserDefinedLogicalNode& other) const override;
  size_t hash_value() const override;
};

// A path of `min_hops` to `max_hops` hops (unbounded when absent); the relationships of a row
// are one list column `rels`.
class VarLenExpandNode final : public relational::UserDefinedLogicalNode,
                               public relational::ColumnPrunableNode {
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
  // False once nobody above reads `rels`: the relationships are then not looked up.
  bool emits_rels = true;

  std::string name() const override { return "VarLenExpand"; }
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
  // Destination columns and `rels` nobody reads are not produced.
  relational::RelResult<std::shared_ptr<const relational::UserDefinedLogicalNode>>
  with_used_outputs(const std::vector<size_t>& output_columns,
                    std::vector<relational::LogicalPlan> inputs) const override;
  bool equals(const relational::UserDefinedLogicalNode& other) const override;
  size_t hash_value() const override;
};

}  // namespace kw::plan
