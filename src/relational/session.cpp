/*
 * Holds the planning state of a session and takes a logical plan through to record batches.
 * SessionStateBuilder fills a SessionState with defaults and overrides, and SessionContext owns
 * that state and adds catalogs to it. A query is optimized logically, turned into a physical plan
 * by the query planner, passed through the physical rules in order, and then run with a task
 * context made from the state's config and registry.
 */
#include "relational/session.h"

#include <arrow/api.h>
#include <arrow/compute/initialize.h>

namespace kw::relational {

namespace {

// The static initializer runs once per process, even when several threads build sessions at once,
// so calling this repeatedly is cheap.
void init_compute() {
  static const bool kDone = [] {
    // The compute kernels live in a library of their own that registers them on demand.
    (void)arrow::compute::Initialize();
    return true;
  }();
  (void)kDone;
}

class DefaultQueryPlanner final : public QueryPlanner {
 public:
  RelResult<ExecPlanPtr> create_physical_plan(const LogicalPlan& plan,
                                              const SessionState& state) const override {
    return DefaultPhysicalPlanner().create_physical_plan(plan, state);
  }
};

}  // namespace

// Gives null for an unknown name. The map's transparent comparator allows the lookup by
// string_view without building a string.
CatalogProviderPtr SessionState::catalog(std::string_view name) const {
  const auto it = catalogs_.find(name);
  return it == catalogs_.end() ? nullptr : it->second;
}

std::vector<std::string> SessionState::catalog_names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : catalogs_) out.push_back(k);
  return out;
}

// A missing name at whichever level gives the same message with the full path. An error from the
// schema provider's own lookup is passed on instead of being reported as "not found".
RelResult<TableProviderPtr> SessionState::resolve_table(std::string_view catalog,
                                                        std::string_view schema,
                                                        std::string_view table) const {
  const std::string full = std::string(catalog) + "." + std::string(schema) + "." + std::string(table);
  auto cat = this->catalog(catalog);
  if (!cat) return rel_fail(EngineError::plan("table '" + full + "' not found"));
  auto sch = cat->schema(schema);
  if (!sch) return rel_fail(EngineError::plan("table '" + full + "' not found"));
  KW_ASSIGN_OR_RETURN(auto t, sch->table(table));
  if (!t) return rel_fail(EngineError::plan("table '" + full + "' not found"));
  return t;
}

RelResult<LogicalPlan> SessionState::optimize(const LogicalPlan& plan) const {
  return Optimizer(optimizer_rules_).optimize(plan, config_);
}

RelResult<ExecPlanPtr> SessionState::create_physical_plan(const LogicalPlan& plan) const {
  KW_ASSIGN_OR_RETURN(auto optimized, optimize(plan));
  return plan_without_optimizing(optimized);
}

// Rules run in list order, each on the plan the previous one returned, so their order can matter.
RelResult<ExecPlanPtr> SessionState::plan_without_optimizing(const LogicalPlan& plan) const {
  KW_ASSIGN_OR_RETURN(auto physical, query_planner_->create_physical_plan(plan, *this));
  for (const auto& rule : physical_rules_) {
    const auto before = physical->schema();
    KW_ASSIGN_OR_RETURN(auto next, rule->optimize(physical, config_));
    // Compared with the schema just before this rule, so the message names the rule that changed
    // it. The false leaves metadata out of the comparison; a rule can opt out through
    // schema_check.
    if (rule->schema_check() && !next->schema()->Equals(*before, false)) {
      return rel_fail(EngineError::internal("PhysicalOptimizer rule '" + rule->name() +
                                            "' failed. Schema mismatch. Expected original schema: " +
                                            before->ToString() + ", got new schema: " +
                                            next->schema()->ToString()));
    }
    physical = std::move(next);
  }
  return physical;
}

std::shared_ptr<TaskContext> SessionState::task_context() const {
  return std::make_shared<TaskContext>(config_, registry_);
}

SessionStateBuilder::SessionStateBuilder() {
  init_compute();
  state_.registry_ = FunctionRegistry::default_registry();
  state_.query_planner_ = std::make_shared<DefaultQueryPlanner>();
  state_.optimizer_rules_ = default_optimizer_rules();
  state_.physical_rules_ = default_physical_optimizer_rules();
}

SessionStateBuilder& SessionStateBuilder::with_config(ConfigOptions config) {
  state_.config_ = std::move(config);
  return *this;
}

SessionStateBuilder& SessionStateBuilder::with_query_planner(std::shared_ptr<const QueryPlanner> planner) {
  state_.query_planner_ = std::move(planner);
  return *this;
}

// Appends, so the rule runs after the defaults and those added earlier, whereas
// with_optimizer_rules replaces the whole logical list.
SessionStateBuilder& SessionStateBuilder::with_physical_optimizer_rule(
    std::shared_ptr<const PhysicalOptimizerRule> r) {
  state_.physical_rules_.push_back(std::move(r));
  return *this;
}

SessionStateBuilder& SessionStateBuilder::with_optimizer_rules(
    std::vector<std::shared_ptr<const OptimizerRule>> r) {
  state_.optimizer_rules_ = std::move(r);
  return *this;
}

SessionStateBuilder& SessionStateBuilder::with_registry(std::shared_ptr<const FunctionRegistry> registry) {
  state_.registry_ = std::move(registry);
  return *this;
}

// Moves the state out and leaves the builder without a registry or planner, so a builder serves
// for one build.
SessionState SessionStateBuilder::build() { return std::move(state_); }

SessionContext::SessionContext() : state_(SessionStateBuilder().build()) {}

// A SessionState can be default-constructed without the builder, so the kernels are initialized
// here too.
SessionContext::SessionContext(SessionState state) : state_(std::move(state)) { init_compute(); }

CatalogProviderPtr SessionContext::register_catalog(std::string name, CatalogProviderPtr catalog) {
  // A new name creates an empty slot, so the first registration returns null. Copies of the state
  // taken earlier keep their own map and do not see the change.
  auto& slot = state_.catalogs_[std::move(name)];
  auto old = std::move(slot);
  slot = std::move(catalog);
  return old;
}

RelResult<StreamPtr> SessionContext::execute_stream(const LogicalPlan& plan) const {
  KW_ASSIGN_OR_RETURN(auto physical, create_physical_plan(plan));
  // The qualified name is needed: unqualified, it would find this member function instead of the
  // free one.
  return kw::relational::execute_stream(physical, task_ctx());
}

RelResult<std::vector<std::shared_ptr<arrow::RecordBatch>>> SessionContext::collect(
    const LogicalPlan& plan) const {
  KW_ASSIGN_OR_RETURN(auto physical, create_physical_plan(plan));
  return kw::relational::collect(physical, task_ctx());
}

}  // namespace kw::relational
