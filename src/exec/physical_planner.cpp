#include "exec/physical_planner.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "exec/adjacency/adjacency_construction.h"
#include "exec/deleted_holders.h"
#include "exec/demand/demand_rule.h"
#include "exec/operators/expand_aggregate_exec.h"
#include "exec/operators/expand_count_exec.h"
#include "exec/operators/expand_exec.h"
#include "exec/operators/expand_group_count_exec.h"
#include "exec/operators/path_group_count_exec.h"
#include "exec/operators/graph_create_exec.h"
#include "exec/operators/graph_delete_exec.h"
#include "exec/operators/graph_set_exec.h"
#include "exec/operators/ontology_infer_exec.h"
#include "exec/operator_common.h"
#include "exec/operators/optional_match_exec.h"
#include "exec/demand/selective_read_rule.h"
#include "exec/operators/unwind_exec.h"
#include "exec/operators/var_len_count_exec.h"
#include "exec/operators/var_len_expand_exec.h"
#include "plan/expand_nodes.h"
#include "plan/ontology_infer_node.h"
#include "plan/optional_match_node.h"
#include "plan/unwind_node.h"
#include "plan/write_nodes.h"
#include "relational/physical/operators.h"
#include "relational/physical/physical_expr.h"

namespace kw::exec {
namespace {

namespace rl = relational;
using PlanResult = rl::RelResult<std::optional<rl::ExecPlanPtr>>;

PlanResult missing(const char* message) { return rl::rel_fail(rl::EngineError::internal(message)); }

AdjacencyProviderPtr adjacency_handle(const rl::SessionState& state,
                                      const std::filesystem::path& dir, ir::OntologyMode mode) {
  if (auto ext = state.config().extensions.get<AdjacencyExtension>(); ext && ext->provider) {
    return ext->provider;
  }
  return std::make_shared<TopologyAdjacencySource>(dir, mode != ir::OntologyMode::kExploratory);
}

// A left join of an expansion's rows with a plan keyed by node_uuid on the destination's
// node_uuid (the lowering attaches node properties so) is answered by the expansion itself:
// it matches the keys to the node table once, instead of probing a hash table per row.
class AttachDestinationColumns final : public rl::PhysicalOptimizerRule {
 public:
  std::string name() const override { return "AttachDestinationColumns"; }
  rl::RelResult<rl::ExecPlanPtr> optimize(rl::ExecPlanPtr plan,
                                          const rl::ConfigOptions& config) const override {
    KW_ASSIGN_OR_RETURN(plan, optimize_children(std::move(plan), config));
    if (auto fused = attach(plan)) return *fused;
    return plan;
  }

 private:
  static std::optional<rl::ExecPlanPtr> attach(const rl::ExecPlanPtr& plan) {
    const auto* join = dynamic_cast<const rl::HashJoinExec*>(plan.get());
    if (join == nullptr || join->join_type() != rl::JoinType::kLeft || join->filter() ||
        join->null_equals_null() || join->on().size() != 1) {
      return std::nullopt;
    }
    const auto kids = join->children();
    const auto* expand = dynamic_cast<const ExpandExec*>(kids[0].get());
    if (expand == nullptr || expand->fetch() || expand->cancel() != nullptr ||
        expand->attached() || !expand->config().columns) {
      return std::nullopt;
    }
    const auto left = rl::column_index(*join->on()[0].first);
    const auto right = rl::column_index(*join->on()[0].second);
    if (!left || !right) return std::nullopt;
    // The key must be the destination's node_uuid: the last columns are the node's.
    const auto& config = expand->config();
    const size_t width = static_cast<size_t>(config.schema->num_fields());
    const size_t node_columns = config.columns->node.size();
    if (*left < width - node_columns || *left >= width ||
        config.columns->node[*left - (width - node_columns)] != "node_uuid") {
      return std::nullopt;
    }
    const auto& key_type = join->on()[0].second->data_type();
    if (!key_type->Equals(*config.schema->field(static_cast<int>(*left))->type())) {
      return std::nullopt;
    }
    return rl::ExecPlanPtr(
        expand->with_attached(AttachedColumns{kids[1], *right, plan}, plan->schema()));
  }
};

// A count of every row over expansions whose rows nobody reads is answered from the adjacency.
class CountThroughAdjacency final : public rl::PhysicalOptimizerRule {
 public:
  std::string name() const override { return "CountThroughAdjacency"; }
  rl::RelResult<rl::ExecPlanPtr> optimize(rl::ExecPlanPtr plan,
                                          const rl::ConfigOptions& config) const override {
    if (auto counted = count_through_adjacency(plan)) return *counted;
    if (auto counted = count_var_len_through_adjacency(plan)) return *counted;
    return optimize_children(std::move(plan), config);
  }
};

// A count grouped by columns attached to an expansion's destinations is answered from the
// adjacency and the destinations' rows; aggregates grouped by the expansion's sources from the
// adjacency, the sources' and the destinations' rows.
class GroupCountThroughAdjacency final : public rl::PhysicalOptimizerRule {
 public:
  std::string name() const override { return "GroupCountThroughAdjacency"; }
  rl::RelResult<rl::ExecPlanPtr> optimize(rl::ExecPlanPtr plan,
                                          const rl::ConfigOptions& config) const override {
    if (auto counted = group_count_through_adjacency(plan)) return *counted;
    if (auto counted = path_group_count_through_adjacency(plan)) return *counted;
    if (auto aggregated = aggregate_through_adjacency(plan)) return *aggregated;
    return optimize_children(std::move(plan), config);
  }
};

}  // namespace

PlanResult GraphExtensionPlanner::plan_extension(const rl::PhysicalPlanner&,
                                                 const rl::UserDefinedLogicalNode& node,
                                                 const std::vector<rl::LogicalPlan>&,
                                                 const std::vector<rl::ExecPlanPtr>& inputs,
                                                 const rl::SessionState& state) const {
  if (const auto* n = dynamic_cast<const plan::GraphCreateNode*>(&node)) {
    if (inputs.empty()) return missing("GraphCreate requires one physical input");
    return rl::ExecPlanPtr(GraphCreateExec::from_node(*n, inputs[0]));
  }
  if (const auto* n = dynamic_cast<const plan::GraphDeleteNode*>(&node)) {
    if (inputs.empty()) return missing("GraphDelete requires one physical input");
    auto built = GraphDeleteExec::from_node(*n, inputs[0]);
    if (!built) return rl::rel_fail(engine_error(std::move(built).error()));
    return rl::ExecPlanPtr(*built);
  }
  if (const auto* n = dynamic_cast<const plan::GraphSetNode*>(&node)) {
    if (inputs.empty()) return missing("GraphSet requires one physical input");
    auto built = GraphSetExec::from_node(*n, inputs[0]);
    if (!built) return rl::rel_fail(engine_error(std::move(built).error()));
    return rl::ExecPlanPtr(*built);
  }
  if (const auto* n = dynamic_cast<const plan::GraphRemoveNode*>(&node)) {
    if (inputs.empty()) return missing("GraphRemove requires one physical input");
    auto built = GraphRemoveExec::from_node(*n, inputs[0]);
    if (!built) return rl::rel_fail(engine_error(std::move(built).error()));
    return rl::ExecPlanPtr(*built);
  }
  if (const auto* n = dynamic_cast<const plan::ExpandNode*>(&node)) {
    if (inputs.empty()) return missing("Expand requires one physical input");
    return rl::ExecPlanPtr(ExpandExec::from_node(
        *n, inputs[0], adjacency_handle(state, n->dir, n->mode), next_ordinal_++));
  }
  if (const auto* n = dynamic_cast<const plan::VarLenExpandNode*>(&node)) {
    if (inputs.empty()) return missing("VarLenExpand requires one physical input");
    return rl::ExecPlanPtr(
        VarLenExpandExec::from_node(*n, inputs[0], adjacency_handle(state, n->dir, n->mode)));
  }
  if (const auto* n = dynamic_cast<const plan::OptionalMatchNode*>(&node)) {
    if (inputs.size() < 2) return missing("OptionalMatch requires two physical inputs");
    return rl::ExecPlanPtr(OptionalMatchExec::from_node(*n, inputs[0], inputs[1]));
  }
  if (const auto* n = dynamic_cast<const plan::UnwindNode*>(&node)) {
    if (inputs.empty()) return missing("Unwind requires one physical input");
    return rl::ExecPlanPtr(UnwindExec::from_node(*n, inputs[0]));
  }
  if (const auto* n = dynamic_cast<const plan::OntologyInferNode*>(&node)) {
    if (inputs.empty()) return missing("OntologyInfer requires one physical input");
    return rl::ExecPlanPtr(std::make_shared<OntologyInferExec>(*n, inputs[0]));
  }
  return std::optional<rl::ExecPlanPtr>();
}

rl::RelResult<rl::ExecPlanPtr> KnotWrightQueryPlanner::create_physical_plan(
    const rl::LogicalPlan& plan, const rl::SessionState& state) const {
  const rl::DefaultPhysicalPlanner planner({std::make_shared<GraphExtensionPlanner>()});
  return planner.create_physical_plan(plan, state);
}

ExecutorSession build_executor_session(std::shared_ptr<storage::GraphCatalog> catalog,
                                       std::shared_ptr<const ontology::OntologyHandle> ontology,
                                       std::filesystem::path workspace_dir, bool ontology_loaded,
                                       std::shared_ptr<AdjacencyState> adjacency,
                                       bool refreshed,
                                       std::optional<uint64_t> memory_limit_bytes) {
  if (adjacency) {
    if (!refreshed) adjacency->refresh_if_stale();
  } else {
    adjacency = std::make_shared<AdjacencyState>(workspace_dir, ontology_loaded);
  }
  rl::ConfigOptions config;
  if (memory_limit_bytes) config.execution.memory_limit_bytes = *memory_limit_bytes;
  config.extensions.set(std::make_shared<AdjacencyExtension>(AdjacencyExtension{adjacency}));
  rl::SessionStateBuilder builder;
  builder.with_config(std::move(config))
      .with_query_planner(std::make_shared<KnotWrightQueryPlanner>())
      .with_physical_optimizer_rule(std::make_shared<FixedHopDemandRule>())
      .with_physical_optimizer_rule(std::make_shared<AttachDestinationColumns>())
      .with_physical_optimizer_rule(std::make_shared<CountThroughAdjacency>())
      .with_physical_optimizer_rule(std::make_shared<GroupCountThroughAdjacency>())
      .with_physical_optimizer_rule(std::make_shared<SelectiveReadRule>());
  auto context = std::make_shared<rl::SessionContext>(builder.build());
  context->register_catalog(std::string(storage::kGraphSchemaName), catalog);
  return ExecutorSession{std::move(context), std::move(workspace_dir), std::move(catalog),
                         std::move(adjacency), std::move(ontology), ontology_loaded};
}

namespace {

bool references_deleted(const ir::ExprArena& arena, ir::ExprId id,
                        const DeletedHolders& deleted);

bool any_references(const ir::ExprArena& arena, const std::vector<ir::ExprId>& ids,
                    const DeletedHolders& deleted) {
  for (const auto id : ids) {
    if (references_deleted(arena, id, deleted)) return true;
  }
  return false;
}

bool references_deleted(const ir::ExprArena& arena, ir::ExprId id,
                        const DeletedHolders& deleted) {
  if (!arena.contains(id)) return false;
  const auto& e = arena[id];
  return std::visit(
      [&](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        const auto ref = [&](ir::ExprId sub) { return references_deleted(arena, sub, deleted); };
        if constexpr (std::is_same_v<T, ir::IrExpr::VarRef>) {
          return deleted.holds(v.var);
        } else if constexpr (std::is_same_v<T, ir::IrExpr::PropertyAccess>) {
          return ref(v.base);
        } else if constexpr (std::is_same_v<T, ir::IrExpr::BinaryOp>) {
          return ref(v.left) || ref(v.right);
        } else if constexpr (std::is_same_v<T, ir::IrExpr::UnaryOp>) {
          return ref(v.expr);
        } else if constexpr (std::is_same_v<T, ir::IrExpr::FunctionCall>) {
          // A relationship's end is the node there: deleted or not, whatever became of the
          // relationship.
          if (names_an_end(v)) return deleted.reaches(arena, id);
          return any_references(arena, v.args, deleted);
        } else if constexpr (std::is_same_v<T, ir::IrExpr::Case>) {
          if (v.operand && ref(*v.operand)) return true;
          for (const auto& arm : v.arms) {
            if (ref(arm.when) || ref(arm.then)) return true;
          }
          return v.else_expr && ref(*v.else_expr);
        } else if constexpr (std::is_same_v<T, ir::IrExpr::ListLiteral>) {
          return any_references(arena, v.items, deleted);
        } else if constexpr (std::is_same_v<T, ir::IrExpr::MapLiteral>) {
          for (const auto& [key, value] : v.entries) {
            if (ref(value)) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<T, ir::IrExpr::Quantifier>) {
          return ref(v.list) || ref(v.predicate);
        } else if constexpr (std::is_same_v<T, ir::IrExpr::ListComprehension>) {
          return ref(v.list) || (v.filter && ref(*v.filter)) ||
                 (v.projection && ref(*v.projection));
        } else {
          return false;
        }
      },
      e.value);
}

bool accesses_deleted(const ir::ExprArena& arena, ir::ExprId id, const DeletedHolders& holders) {
  if (!arena.contains(id)) return false;
  const auto& e = arena[id];
  const auto acc = [&](ir::ExprId sub) { return accesses_deleted(arena, sub, holders); };
  if (const auto* p = e.get_if<ir::IrExpr::PropertyAccess>()) {
    // Picking a map's entry reads no entity, even when the entry is one.
    if (holders.may_be_map(arena, p->base)) return acc(p->base);
    return references_deleted(arena, p->base, holders);
  }
  if (const auto* b = e.get_if<ir::IrExpr::BinaryOp>()) return acc(b->left) || acc(b->right);
  if (const auto* u = e.get_if<ir::IrExpr::UnaryOp>()) return acc(u->expr);
  if (const auto* f = e.get_if<ir::IrExpr::FunctionCall>()) {
    if (same_name_ignoring_case(f->name, "type")) return false;
    if (f->name == "labels" || f->name == "properties" || f->name == "_rel_struct" ||
        f->name == "_node_struct") {
      return any_references(arena, f->args, holders);
    }
    for (const auto arg : f->args) {
      if (acc(arg)) return true;
    }
    return false;
  }
  if (const auto* l = e.get_if<ir::IrExpr::ListLiteral>()) {
    for (const auto item : l->items) {
      if (acc(item)) return true;
    }
    return false;
  }
  if (const auto* m = e.get_if<ir::IrExpr::MapLiteral>()) {
    for (const auto& [key, value] : m->entries) {
      if (acc(value)) return true;
    }
  }
  return false;
}

// A path or a list of path pieces in the statement's output shows every property of the
// entities in it, as a returned node or relationship does.
bool shows_deleted(const ir::ExprArena& arena, ir::ExprId id, const DeletedHolders& deleted) {
  if (!arena.contains(id)) return false;
  const auto& e = arena[id];
  const auto shows = [&](ir::ExprId sub) { return shows_deleted(arena, sub, deleted); };
  if (const auto* f = e.get_if<ir::IrExpr::FunctionCall>()) {
    if (f->name == "_path_struct" || f->name == "_node_struct_list" ||
        f->name == "_rel_struct_list" || f->name == "_path_nodes") {
      return any_references(arena, f->args, deleted);
    }
    if (f->name == "tail") return std::ranges::any_of(f->args, shows);
    return false;
  }
  if (const auto* b = e.get_if<ir::IrExpr::BinaryOp>()) {
    return b->op == ir::BinaryOperator::kAdd && (shows(b->left) || shows(b->right));
  }
  if (const auto* c = e.get_if<ir::IrExpr::Case>()) {
    for (const auto& arm : c->arms) {
      if (shows(arm.then)) return true;
    }
    return c->else_expr && shows(*c->else_expr);
  }
  if (const auto* l = e.get_if<ir::IrExpr::ListLiteral>()) {
    return std::ranges::any_of(l->items, shows);
  }
  if (const auto* m = e.get_if<ir::IrExpr::MapLiteral>()) {
    // A list's items come wrapped as structs and are checked as such; a map holds its node or
    // relationship as the bare variable.
    for (const auto& [key, value] : m->entries) {
      const auto* ref =
          arena.contains(value) ? arena[value].get_if<ir::IrExpr::VarRef>() : nullptr;
      const bool entity =
          ref != nullptr && deleted.is_entity(ref->var) && deleted.holds(ref->var);
      if (entity || shows(value)) return true;
    }
  }
  return false;
}

}  // namespace

Status check_deleted_entity_access(const ir::GraphPlan& plan, size_t start,
                                   bool has_trailing_clauses, bool enabled) {
  if (!has_trailing_clauses || !enabled) return {};
  const auto holders = DeletedHolders::of(plan, start);
  if (holders.empty()) return {};
  const auto refuse = [] {
    return fail(KwError::execution(
        "DeletedEntityAccess: cannot access an entity after it has been deleted"));
  };
  const auto& arena = plan.exprs;
  const auto hit = [&](ir::ExprId id) { return accesses_deleted(arena, id, holders); };
  for (size_t i = start; i < plan.ops.size(); ++i) {
    const auto& op = plan.ops[i];
    if (const auto* f = op.get_if<ir::GraphOp::Filter>()) {
      if (hit(f->predicate)) return refuse();
    } else if (const auto* p = op.get_if<ir::GraphOp::Project>()) {
      for (const auto& item : p->items) {
        if (hit(item.expr) || shows_deleted(arena, item.expr, holders)) return refuse();
      }
    } else if (const auto* w = op.get_if<ir::GraphOp::With>()) {
      for (const auto& item : w->items) {
        if (hit(item.expr)) return refuse();
      }
      if (w->where_predicate && hit(*w->where_predicate)) return refuse();
    } else if (const auto* a = op.get_if<ir::GraphOp::Aggregate>()) {
      for (const auto key : a->group_by) {
        if (hit(key)) return refuse();
      }
      for (const auto& agg : a->aggs) {
        if (agg.arg && hit(*agg.arg)) return refuse();
      }
    } else if (const auto* s = op.get_if<ir::GraphOp::Sort>()) {
      for (const auto& key : s->keys) {
        if (hit(key.expr)) return refuse();
      }
    }
  }
  return {};
}

}  // namespace kw::exec
