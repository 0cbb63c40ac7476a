#pragma once

#include <arrow/type_fwd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "relational/config.h"
#include "relational/error.h"
#include "relational/physical/execution_plan.h"
#include "relational/functions/function.h"
#include "relational/logical_plan.h"
#include "relational/optimizer.h"
#include "relational/physical/physical_planner.h"
#include "relational/table_provider.h"

namespace kw::relational {

// Everything a session plans with. Immutable once built; copies are cheap.
class SessionState final {
 public:
  const ConfigOptions& config() const { return config_; }
  const std::shared_ptr<const FunctionRegistry>& registry() const { return registry_; }
  const std::shared_ptr<const QueryPlanner>& query_planner() const { return query_planner_; }
  const std::vector<std::shared_ptr<const OptimizerRule>>& optimizer_rules() const {
    return optimizer_rules_;
  }
  const std::vector<std::shared_ptr<const PhysicalOptimizerRule>>& physical_optimizer_rules()
      const {
    return physical_rules_;
  }
  CatalogProviderPtr catalog(std::string_view name) const;
  std::vector<std::string> catalog_names() const;
  // The table "catalog.schema.table" of the registered catalogs; a missing catalog, schema or
  // table is the plan error "table '<name>' not found".
  RelResult<TableProviderPtr> resolve_table(std::string_view catalog, std::string_view schema,
                                            std::string_view table) const;

  RelResult<LogicalPlan> optimize(const LogicalPlan& plan) const;
  // Optimizes the logical plan, plans it and runs the physical rules.
  RelResult<ExecPlanPtr> create_physical_plan(const LogicalPlan& plan) const;
  // Plans a logical plan as it is (no logical rule runs) and runs the physical rules.
  RelResult<ExecPlanPtr> plan_without_optimizing(const LogicalPlan& plan) const;
  std::shared_ptr<TaskContext> task_context() const;

 private:
  friend class SessionStateBuilder;
  friend class SessionContext;
  ConfigOptions config_;
  std::shared_ptr<const FunctionRegistry> registry_;
  std::shared_ptr<const QueryPlanner> query_planner_;
  std::vector<std::shared_ptr<const OptimizerRule>> optimizer_rules_;
  std::vector<std::shared_ptr<const PhysicalOptimizerRule>> physical_rules_;
  std::map<std::string, CatalogProviderPtr, std::less<>> catalogs_;
};

class SessionStateBuilder final {
 public:
  // The engine's defaults: built-in functions, the default planner and rule sets.
  SessionStateBuilder();
  SessionStateBuilder& with_config(ConfigOptions config);
  SessionStateBuilder& with_query_planner(std::shared_ptr<const QueryPlanner> planner);
  SessionStateBuilder& with_physical_optimizer_rule(std::shared_ptr<const PhysicalOptimizerRule> r);
  SessionStateBuilder& with_optimizer_rules(std::vector<std::shared_ptr<const OptimizerRule>> r);
  SessionStateBuilder& with_registry(std::shared_ptr<const FunctionRegistry> registry);
  SessionState build();

 private:
  SessionState state_;
};

// A session: its state plus the catalogs registered on it.
class SessionContext final {
 public:
  SessionContext();
  explicit SessionContext(SessionState state);

  const SessionState& state() const { return state_; }
  // Replaces (and returns) a catalog registered under the same name.
  CatalogProviderPtr register_catalog(std::string name, CatalogProviderPtr catalog);

  RelResult<LogicalPlan> optimize(const LogicalPlan& plan) const { return state_.optimize(plan); }
  RelResult<ExecPlanPtr> create_physical_plan(const LogicalPlan& plan) const {
    return state_.create_physical_plan(plan);
  }
  std::shared_ptr<TaskContext> task_ctx() const { return state_.task_context(); }
  RelResult<StreamPtr> execute_stream(const LogicalPlan& plan) const;
  RelResult<std::vector<std::shared_ptr<arrow::RecordBatch>>> collect(const LogicalPlan& plan) const;

 private:
  SessionState state_;
};

}  // namespace kw::relational
