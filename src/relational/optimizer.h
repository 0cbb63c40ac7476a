#pragma once

#include <memory>
#include <string>
#include <vector>

#include "relational/config.h"
#include "relational/error.h"
#include "relational/logical_plan.h"

namespace kw::relational {

// One independent logical rewrite. The result must have the same schema as its input.
class OptimizerRule {
 public:
  virtual ~OptimizerRule() = default;
  virtual std::string name() const = 0;
  virtual RelResult<LogicalPlan> rewrite(const LogicalPlan& plan,
                                         const ConfigOptions& config) const = 0;
};

// Constant folding of immutable calls, filter push-down (respecting protected columns), limit
// push-down and projection pruning.
std::vector<std::shared_ptr<const OptimizerRule>> default_optimizer_rules();

class Optimizer final {
 public:
  explicit Optimizer(std::vector<std::shared_ptr<const OptimizerRule>> rules = default_optimizer_rules())
      : rules_(std::move(rules)) {}
  // Runs the rules in order; a rule whose result changes the schema, or that fails, fails the
  // optimisation unless `skip_failed_rules` is set, in which case its result is dropped.
  RelResult<LogicalPlan> optimize(const LogicalPlan& plan, const ConfigOptions& config) const;
  const std::vector<std::shared_ptr<const OptimizerRule>>& rules() const { return rules_; }

 private:
  std::vector<std::shared_ptr<const OptimizerRule>> rules_;
};

}  // namespace kw::relational
