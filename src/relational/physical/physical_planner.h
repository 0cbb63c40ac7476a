#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relational/config.h"
#include "relational/error.h"
#include "relational/physical/execution_plan.h"
#include "relational/logical_plan.h"

namespace kw::relational {

class SessionState;
class PhysicalPlanner;

// Turns user-defined logical nodes into operators. Answers nothing for nodes it does not know.
class ExtensionPlanner {
 public:
  virtual ~ExtensionPlanner() = default;
  virtual RelResult<std::optional<ExecPlanPtr>> plan_extension(
      const PhysicalPlanner& planner, const UserDefinedLogicalNode& node,
      const std::vector<LogicalPlan>& logical_inputs,
      const std::vector<ExecPlanPtr>& physical_inputs, const SessionState& state) const = 0;
};

class PhysicalPlanner {
 public:
  virtual ~PhysicalPlanner() = default;
  virtual RelResult<ExecPlanPtr> create_physical_plan(const LogicalPlan& plan,
                                                      const SessionState& state) const = 0;
};

// Plans the built-in nodes itself and asks the extension planners, in order, for the others.
// A user-defined node that no planner takes is the plan error
// "No installed planner was able to convert the custom node to an execution plan: <name>".
class DefaultPhysicalPlanner final : public PhysicalPlanner {
 public:
  explicit DefaultPhysicalPlanner(std::vector<std::shared_ptr<const ExtensionPlanner>> planners = {})
      : planners_(std::move(planners)) {}
  RelResult<ExecPlanPtr> create_physical_plan(const LogicalPlan& plan,
                                              const SessionState& state) const override;

 private:
  std::vector<std::shared_ptr<const ExtensionPlanner>> planners_;
};

// The planner a session uses; by default a `DefaultPhysicalPlanner` without extensions.
class QueryPlanner {
 public:
  virtual ~QueryPlanner() = default;
  virtual RelResult<ExecPlanPtr> create_physical_plan(const LogicalPlan& plan,
                                                      const SessionState& state) const = 0;
};

class PhysicalOptimizerRule {
 public:
  virtual ~PhysicalOptimizerRule() = default;
  virtual std::string name() const = 0;
  virtual RelResult<ExecPlanPtr> optimize(ExecPlanPtr plan, const ConfigOptions& config) const = 0;
  // Whether the engine checks that the rewritten plan keeps the schema.
  virtual bool schema_check() const { return true; }

 protected:
  // The plan with this rule applied to each of its children (the plan itself when none
  // changed).
  RelResult<ExecPlanPtr> optimize_children(ExecPlanPtr plan, const ConfigOptions& config) const;
};

// The physical rules every session starts with: limits pushed into operators that take a
// fetch.
std::vector<std::shared_ptr<const PhysicalOptimizerRule>> default_physical_optimizer_rules();

}  // namespace kw::relational
