#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "exec/operator_common.h"
#include "exec/topology_edits.h"
#include "relational/physical/execution_plan.h"
#include "relational/physical/physical_expr.h"

namespace kw::plan {
class GraphDeleteNode;
}

namespace kw::exec {

// (identity column, relationship flag)
using DeleteTargetColumns = std::vector<std::pair<size_t, bool>>;

// Reads the UUID of every non-null target cell of the batch into the node or relationship set.
Status collect_delete_targets(const arrow::RecordBatch& batch, const DeleteTargetColumns& targets,
                              UuidSet& nodes, UuidSet& edges);

// The number of property values the deleted entities hold in the property tables ("properties"
// for nodes, "edge_properties" for relationships).
enum class EntityKind : uint8_t { kNode, kEdge };
Result<uint64_t> count_deleted_entity_properties(const std::filesystem::path& root,
                                                 const UuidSet& deleted, EntityKind kind);
// The same over the tables as a write sees them: its staged versions first.
Result<uint64_t> count_deleted_entity_properties(const storage::StagedList& staged,
                                                 const std::filesystem::path& root,
                                                 const UuidSet& deleted, EntityKind kind);

struct DeleteCounts {
  uint64_t nodes_deleted = 0;
  uint64_t edges_deleted = 0;
};
// Removes the entities (with DETACH, the relationships of deleted nodes too) and publishes the
// new topology generation.
Result<DeleteCounts> delete_entities(const std::filesystem::path& root, UuidSet nodes,
                                     UuidSet edges, bool detach);
// Stages the removal into `staged` without publishing it; `edges` gains the relationships a
// DETACH takes with the nodes.
Result<DeleteCounts> stage_entity_deletion(storage::StagedList& staged,
                                           const std::filesystem::path& root, UuidSet& nodes,
                                           UuidSet& edges, bool detach);

class GraphDeleteExec final : public relational::ExecutionPlan {
 public:
  GraphDeleteExec(relational::ExecPlanPtr input, DeleteTargetColumns targets, bool detach,
                  std::filesystem::path dir, std::shared_ptr<arrow::Schema> schema,
                  std::vector<relational::PhysicalExprPtr> target_values = {});
  // Every target must resolve to its variable's identity column.
  static Result<std::shared_ptr<const GraphDeleteExec>> from_node(const plan::GraphDeleteNode& node,
                                                                  relational::ExecPlanPtr input);

  std::string name() const override { return "GraphDeleteExec"; }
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
  const DeleteTargetColumns& targets() const { return targets_; }

 private:
  relational::ExecPlanPtr input_;
  DeleteTargetColumns targets_;
  // Targets given as expressions, evaluated over every input batch.
  std::vector<relational::PhysicalExprPtr> target_values_;
  bool detach_;
  std::filesystem::path dir_;
  std::shared_ptr<const relational::PlanProperties> props_;
};

// One row of UInt64 counters against the schema.
Result<BatchPtr> counts_batch(const std::shared_ptr<arrow::Schema>& schema,
                              const std::vector<uint64_t>& counts);

}  // namespace kw::exec
