#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "contract/error.h"
#include "exec/adjacency/adjacency_state.h"
#include "ir/graph_plan.h"
#include "relational/physical/physical_planner.h"
#include "relational/session.h"
#include "storage/catalog/graph_catalog.h"

namespace kw::ontology {
class OntologyHandle;
}

namespace kw::exec {

// The configuration extension through which the planner finds the statement's adjacency.
struct AdjacencyExtension {
  AdjacencyProviderPtr provider;
};

// Turns the graph logical nodes into the graph operators; answers nothing for other nodes.
class GraphExtensionPlanner final : public relational::ExtensionPlanner {
 public:
  relational::RelResult<std::optional<relational::ExecPlanPtr>> plan_extension(
      const relational::PhysicalPlanner& planner, const relational::UserDefinedLogicalNode& node,
      const std::vector<relational::LogicalPlan>& logical_inputs,
      const std::vector<relational::ExecPlanPtr>& physical_inputs,
      const relational::SessionState& state) const override;

 private:
  // The expansions of one plan are numbered in the order they are planned (inputs first), so
  // each has its own entry in the demand statistics.
  mutable std::atomic<uint32_t> next_ordinal_{0};
};

// The engine's default planner with the graph extension planner.
class KnotWrightQueryPlanner final : public relational::QueryPlanner {
 public:
  relational::RelResult<relational::ExecPlanPtr> create_physical_plan(
      const relational::LogicalPlan& plan, const relational::SessionState& state) const override;
  std::string debug_text() const { return "KnotWrightQueryPlanner"; }
};

// The query execution context of one statement.
struct ExecutorSession {
  std::shared_ptr<relational::SessionContext> context;
  std::filesystem::path workspace_dir;
  std::shared_ptr<storage::GraphCatalog> catalog;
  std::shared_ptr<AdjacencyState> adjacency;
  std::shared_ptr<const ontology::OntologyHandle> ontology;
  bool ontology_loaded = false;
};

// The statement's context: the engine's adjacency (refreshed when stale, unless the caller has
// just `refreshed` it, or a new state when none is given) as configuration extension, the graph
// planner, the demand rule appended to the physical rules, and the catalog registered as "graph".
ExecutorSession build_executor_session(std::shared_ptr<storage::GraphCatalog> catalog,
                                       std::shared_ptr<const ontology::OntologyHandle> ontology,
                                       std::filesystem::path workspace_dir, bool ontology_loaded,
                                       std::shared_ptr<AdjacencyState> adjacency,
                                       bool refreshed = false,
                                       std::optional<uint64_t> memory_limit_bytes = std::nullopt);

// Refuses a plan that reads a property, labels or properties of an entity deleted by an earlier
// clause of the same statement, whichever variable, list, map, path or relationship end it is
// reached through.
Status check_deleted_entity_access(const ir::GraphPlan& plan, size_t start,
                                   bool has_trailing_clauses, bool enabled);

}  // namespace kw::exec
