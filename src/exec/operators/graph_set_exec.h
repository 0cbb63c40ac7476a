#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "exec/operator_common.h"
#include "exec/property_accumulators.h"
#include "relational/physical/execution_plan.h"
#include "relational/expr.h"
#include "relational/physical/physical_expr.h"

namespace kw::plan {
class GraphSetNode;
class GraphRemoveNode;
}  // namespace kw::plan

namespace kw::exec {

using TypeIdNames = std::unordered_map<uint32_t, std::string>;

// A SET or REMOVE item resolved against the input: the entity's identity column and, when
// present, its `type_id` (node) or `rel_type_name` (relationship) column.
struct MutationTarget {
  size_t uuid_column = 0;
  bool is_edge = false;
  std::string prop_name;
  std::optional<size_t> type_id_column;
  std::optional<size_t> rel_type_column;
  std::optional<relational::Expr> value;  // SET only
};

// The property table of the entity at a row.
Result<std::string> resolve_property_table(const MutationTarget& target,
                                           const arrow::RecordBatch& batch, int64_t row,
                                           uint8_t mode, const TypeIdNames& names);

// A cell as a stored property value (a null cell is the null value).
Result<storage::PropertyValue> cell_to_property_value(const arrow::Array& array, int64_t row);

// SET: evaluates each target's value and records one pending value per matched row.
Status collect_set_values(const arrow::RecordBatch& batch,
    const std::vector<MutationTarget>& targets,
                          const std::vector<relational::PhysicalExprPtr>& values,
                          uint8_t mode, const TypeIdNames& names, PropertySetAccumulators& acc);
// REMOVE: marks (entity, property) for every matched row.
Status collect_removal_targets(const arrow::RecordBatch& batch,
                               const std::vector<MutationTarget>& targets, uint8_t mode,
                               const TypeIdNames& names, PendingPropertyRemovals& removals);

class GraphSetExec final : public relational::ExecutionPlan {
 public:
  GraphSetExec(relational::ExecPlanPtr input, std::vector<MutationTarget> targets,
               TypeIdNames names, std::filesystem::path dir, uint8_t mode,
               relational::SchemaPtr input_logical_schema, std::shared_ptr<arrow::Schema> schema);
  // Every target must resolve to its variable's identity column.
  static Result<std::shared_ptr<const GraphSetExec>> from_node(const plan::GraphSetNode& node,
                                                               relational::ExecPlanPtr input);
  // The values of the given input rows staged into a write's tables, nothing published;
  // returns the count the operator reports, of the values not in `counted` (nor in `skip`)
  // when it is given.
  Result<uint64_t> stage_rows(std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                              storage::StagedList& staged, CountedValues* counted = nullptr,
                              const CountedValues* skip = nullptr) const;

  std::string name() const override { return "GraphSetExec"; }
  const std::shared_ptr<const relational::PlanProperties>& properties() const override {
    return props_;
  }
  std::vector<relational::ExecPlanPtr> children() const override { return {input_}; }
  relational::RelResult<relational::ExecPlanPtr> with_new_children(
      std::vector<relational::ExecPlanPtr> children) const override;
  relational::RelResult<relational::StreamPtr> execute(
      size_t partition, relational::TaskContextPtr context) const override;
  std::string explain_line(relational::DisplayFormat format) const override;
  std::string debug_text() const;

 private:
  relational::RelResult<BatchPtr> run(const relational::TaskContextPtr& context) const;

  relational::ExecPlanPtr input_;
  std::vector<MutationTarget> targets_;
  TypeIdNames names_;
  std::filesystem::path dir_;
  uint8_t mode_;
  relational::SchemaPtr input_logical_schema_;
  std::shared_ptr<const relational::PlanProperties> props_;
};

class GraphRemoveExec final : public relational::ExecutionPlan {
 public:
  GraphRemoveExec(relational::ExecPlanPtr input, std::vector<MutationTarget> targets,
                  TypeIdNames names, std::filesystem::path dir, uint8_t mode,
                  std::shared_ptr<arrow::Schema> schema);
  static Result<std::shared_ptr<const GraphRemoveExec>> from_node(
      const plan::GraphRemoveNode& node, relational::ExecPlanPtr input);
  // The removals of the given input rows staged into a write's tables, nothing published;
  // returns the count the operator reports.
  Result<uint64_t> stage_rows(std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                              storage::StagedList& staged) const;

  std::string name() const override { return "GraphRemoveExec"; }
  const std::shared_ptr<const relational::PlanProperties>& properties() const override {
    return props_;
  }
  std::vector<relational::ExecPlanPtr> children() const override { return {input_}; }
  relational::RelResult<relational::ExecPlanPtr> with_new_children(
      std::vector<relational::ExecPlanPtr> children) const override;
  relational::RelResult<relational::StreamPtr> execute(
      size_t partition, relational::TaskContextPtr context) const override;
  std::string explain_line(relational::DisplayFormat format) const override;
  std::string debug_text() const;

 private:
  relational::RelResult<BatchPtr> run(const relational::TaskContextPtr& context) const;

  relational::ExecPlanPtr input_;
  std::vector<MutationTarget> targets_;
  TypeIdNames names_;
  std::filesystem::path dir_;
  uint8_t mode_;
  std::shared_ptr<const relational::PlanProperties> props_;
};

}  // namespace kw::exec
