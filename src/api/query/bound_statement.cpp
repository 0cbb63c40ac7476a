#include "api/query/bound_statement.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/embeddings/refresh_notice.h"
#include "api/engine/caught_allocation.h"
#include "api/write/graph_publication.h"
#include "api/engine/ontology_adapters.h"
#include "api/query/statement_entry.h"
#include "contract/cancellation.h"
#include "storage/paging/committed_catalog.h"
#include "storage/workspace/workspace_rollback.h"

namespace kw::api {

namespace {

// Calls `visit` on every plan nested directly in `op`.
template <typename Plan, typename Visit>
void for_each_child(Plan& op, Visit&& visit) {
  using ir::GraphOp;
  if (auto* o = std::get_if<GraphOp::Optional>(&op.value)) visit(*o->child);
  if (auto* e = std::get_if<GraphOp::Exists>(&op.value)) visit(*e->child);
  if (auto* p = std::get_if<GraphOp::PatternComprehension>(&op.value)) visit(*p->child);
  if (auto* l = std::get_if<GraphOp::ListElementPatternComprehension>(&op.value)) visit(*l->child);
  if (auto* u = std::get_if<GraphOp::Union>(&op.value)) {
    for (auto& input : u->inputs) visit(input);
  }
}

// Whether `test` holds for an op of `ops` or of any plan nested in one.
template <typename Test>
bool any_op(const std::vector<ir::GraphOp>& ops, const Test& test) {
  for (const auto& op : ops) {
    if (test(op)) return true;
    bool found = false;
    for_each_child(op, [&](const ir::GraphPlan& child) {
      if (!found) found = any_op(child.ops, test);
    });
    if (found) return true;
  }
  return false;
}

bool is_write_op(const ir::GraphOp& op) {
  using ir::GraphOp;
  return op.get_if<GraphOp::Create>() || op.get_if<GraphOp::Merge>() ||
         op.get_if<GraphOp::Delete>() || op.get_if<GraphOp::Set>() || op.get_if<GraphOp::Remove>();
}

Result<uint64_t> current_generation_uuid_equals(const KnotWright& engine, const Uuid& expected) {
  KW_ASSIGN_OR_RETURN(auto guard, engine.lock_generation_uuid());
  return *guard == expected ? 1u : 0u;
}

// Puts the workspace back as it was before the write, unless the write's generation was
// published after all (then the workspace is the published content). Returns `error`, or the
// restore's own failure.
KwError restore_after_failure(const KnotWright& engine, const storage::WorkspaceRollback& rollback,
                              const Uuid& generation_at_start, KwError error) {
  auto unchanged = current_generation_uuid_equals(engine, generation_at_start);
  if (!unchanged) return unchanged.error();
  if (*unchanged == 0) return error;
  auto restored = rollback.restore(engine.graph_workspace_path);
  if (!restored) return restored.error();
  engine.adjacency->invalidate();
  return error;
}

}  // namespace

bool plan_writes(const std::vector<ir::GraphOp>& ops) { return any_op(ops, is_write_op); }

namespace {

bool counts_read_values(const std::vector<ir::GraphOp>& ops) {
  return any_op(ops, [](const ir::GraphOp& op) {
    using ir::GraphOp;
    return op.get_if<GraphOp::LimitParam>() || op.get_if<GraphOp::SkipParam>() ||
           op.get_if<GraphOp::LimitExpr>() || op.get_if<GraphOp::SkipExpr>();
  });
}

}  // namespace

bool lowering_reads_values(const ir::GraphPlan& plan) {
  return plan_contains_aggregate(plan.ops) || counts_read_values(plan.ops);
}

Status resolve_skip_limit_parameters(std::vector<ir::GraphOp>& ops,
                                     const ir::ParameterMap& params) {
  for (auto& op : ops) {
    if (const auto* limit = op.get_if<ir::GraphOp::LimitParam>()) {
      KW_ASSIGN_OR_RETURN(const uint64_t count,
                          storage::resolve_page_parameter("LIMIT", limit->name, params));
      op = ir::GraphOp::Limit{count};
      continue;
    }
    if (const auto* skip = op.get_if<ir::GraphOp::SkipParam>()) {
      KW_ASSIGN_OR_RETURN(const uint64_t count,
                          storage::resolve_page_parameter("SKIP", skip->name, params));
      op = ir::GraphOp::Skip{count};
      continue;
    }
    Status status = ok();
    for_each_child(op, [&](ir::GraphPlan& child) {
      if (status) status = resolve_skip_limit_parameters(child.ops, params);
    });
    KW_TRY(status);
  }
  return ok();
}

namespace {

// Every parameter the statement reads must have a value, checked before anything runs: the
// steps that would meet it later word and class the refusal each their own way.
Status check_parameter_values(const ir::GraphPlan& plan, const ir::ParameterMap& params) {
  for (size_t i = 0; i < plan.exprs.size(); ++i) {
    const auto* parameter =
        std::get_if<ir::IrExpr::Parameter>(&plan.exprs[ir::ExprArena::id_at(i)].value);
    if (parameter != nullptr && !params.contains(parameter->name)) {
      return fail(KwError::bind(
          "MissingParameter: no value supplied for `$" + parameter->name + "`", Span{0, 0}));
    }
  }
  Status status = ok();
  for (const auto& op : plan.ops) {
    for_each_child(op, [&](const ir::GraphPlan& child) {
      if (status) status = check_parameter_values(child, params);
    });
    KW_TRY(status);
  }
  return ok();
}

}  // namespace

Result<StatementRequest> engine_statement_request(
    const KnotWright& engine, const ir::GraphPlan& plan, const ir::ParameterMap& params,
    bool is_write, std::shared_ptr<storage::GraphCatalog> catalog,
    const PreparedStatement* prepared) {
  // A plan that gave new names ids lowers against the copy that holds them; any other plan's
  // names are all in the engine's catalog, which may also know relation types met since.
  const bool staged = prepared != nullptr && prepared->new_names && prepared->staged;
  StatementRequest request;
  request.is_write = is_write;
  request.plan = &plan;
  request.params = &params;
  request.runtime_catalog = staged ? prepared->staged : engine.runtime_catalog->shared;
  request.ontology = engine.live_ontology.handle;
  request.ontology_mode = engine.live_ontology.mode;
  request.write_target = engine.graph_workspace_path;
  request.adjacency = engine.adjacency;
  // Read after the caller's slot is taken: no writer of this engine moves it while it is held.
  if (engine.write_coordinator) request.writes = engine.write_coordinator->writes();
  request.memory_limit_bytes = engine.statement_options.memory_limit_bytes;
  if (catalog) {
    request.catalog = std::move(catalog);
    return request;
  }
  std::optional<storage::CatalogOntology> declared;
  if (engine.live_ontology.handle) declared = catalog_ontology(*engine.live_ontology.handle);
  // The names are copied out so that the catalog is built without holding the lock: running out
  // of memory there fails the statement, never the runtime catalog.
  std::vector<std::string> names;
  if (staged) {
    std::lock_guard lock(prepared->staged->mutex);
    for (const auto name : prepared->staged->catalog.relation_type_names()) {
      names.emplace_back(name);
    }
  } else {
    KW_ASSIGN_OR_RETURN(auto runtime, engine.lock_runtime_catalog());
    for (const auto name : runtime->relation_type_names()) names.emplace_back(name);
  }
  const std::vector<std::string_view> relation_types(names.begin(), names.end());
  request.catalog = storage::build_graph_catalog(engine.graph_workspace_path,
                                                 declared ? &*declared : nullptr, relation_types);
  return request;
}

Result<bool> statement_catalog_moved(const KnotWright& engine, const PreparedStatement& prepared) {
  KW_ASSIGN_OR_RETURN(auto guard, engine.lock_runtime_catalog());
  // The epoch, not the counts: a clear followed by as many new names has the counts it had.
  const ir::CatalogStamp now = guard->stamp();
  if (now.epoch != prepared.base.stamp.epoch) return true;
  // Names gained by others leave the ids a statement read where they were; only one that gave
  // names new ids needs those ids still to be the next ones.
  return prepared.new_names && now.revision != prepared.base.stamp.revision;
}

Result<bool> commit_statement_names(const KnotWright& engine, const PreparedStatement& prepared) {
  if (const auto& hook = ScopedStatementNamesHook::current()) KW_TRY(hook());
  KW_ASSIGN_OR_RETURN(auto guard, engine.lock_runtime_catalog());
  ir::RuntimeCatalog& shared = *guard;
  const bool held = !prepared.staged || ir::binder::position_of(shared) == prepared.base;
  if (!prepared.new_names) {
    // Every name is met again: no step can fail half way.
    KW_TRY(ir::binder::intern_names(shared, prepared.interned));
    return held;
  }
  // Replaced whole or not at all, as a bind replaces it; it only gains names, so its epoch stays.
  ir::RuntimeCatalog working(shared);
  KW_TRY(ir::binder::intern_names(working, prepared.interned));
  shared.take_grown(std::move(working));
  return held;
}

Status keep_prepared_statement(const KnotWright& engine, const PreparedStatement& prepared,
                               bool ids_held) {
  StatementCache* cache = engine.statement_cache.get();
  if (cache == nullptr || !prepared.keep_from || !ids_held) return ok();
  // The bind may have interned new names; the plan holds for the catalog that has them. Anything
  // else that moved meanwhile leaves the plan one of an older state, not worth keeping.
  KW_ASSIGN_OR_RETURN(auto after, current_statement_state(engine));
  StatementState names_only = *prepared.keep_from;
  names_only.catalog_entries = after.catalog_entries;
  names_only.next_type_id = after.next_type_id;
  names_only.next_property_id = after.next_property_id;
  names_only.catalog_epoch = after.catalog_epoch;
  if (!after.same_as(names_only)) return ok();
  auto kept = std::make_shared<PreparedStatement>();
  kept->state = std::move(after);
  kept->plan = prepared.plan;
  kept->interned = prepared.interned;
  kept->nesting = prepared.nesting;
  // A kept plan's names are all in the engine's catalog, so a run of it gives no name a new id:
  // only a replacement of the catalog makes it unfit.
  kept->base.stamp.epoch = kept->state.catalog_epoch;
  kept->catalog = std::make_shared<KeptCatalog>();
  if (!lowering_reads_values(*kept->plan)) {
    kept->lowered = std::make_shared<exec::driver::LoweredReadSlot>();
  }
  cache->store(prepared.keep_key, std::move(kept));
  return ok();
}

namespace {

// The engine's catalog with a write's names interned again, and the stamp of the catalog it
// was made from. A write publishes it, and only then may its names join the engine's catalog:
// so every step that can fail (the lock, the copy, the interning) runs before the publication,
// and what is left after it is a swap that cannot fail.
struct StatementNames {
  ir::RuntimeCatalog catalog;
  ir::CatalogStamp from;
};

Result<StatementNames> catalog_with_names(const KnotWright& engine,
                                          const PreparedStatement* prepared) {
  return catching_allocation([&]() -> Result<StatementNames> {
    if (const auto& hook = ScopedStatementNamesHook::current()) KW_TRY(hook());
    KW_ASSIGN_OR_RETURN(auto guard, engine.lock_runtime_catalog());
    StatementNames names{*guard, guard->stamp()};
    if (prepared != nullptr) KW_TRY(ir::binder::intern_names(names.catalog, prepared->interned));
    return names;
  });
}

}  // namespace

Result<StatementOutcome> run_bound_statement(const KnotWright& engine, const ir::GraphPlan& plan,
                                             const ir::ParameterMap& params,
                                             const std::vector<Uuid>* ordered_edge_inputs,
                                             const PreparedStatement* prepared,
                                             std::optional<WriteSlot>* exclusive,
                                             RunNotes* notes, std::optional<ReadSlot>* shared) {
  KW_TRY(check_parameter_values(plan, params));
  ir::GraphPlan copy = plan;
  if (plan_contains_aggregate(copy.ops)) copy.exprs.inline_parameters(params);
  KW_TRY(resolve_skip_limit_parameters(copy.ops, params));
  const bool is_write = plan_writes(copy.ops);

  std::optional<WriteSlot> write_slot;
  std::optional<ReadSlot> read_slot;
  if (exclusive != nullptr && exclusive->has_value()) {
    write_slot.emplace(std::move(**exclusive));
    exclusive->reset();
  } else if (!is_write && shared != nullptr && shared->has_value()) {
    read_slot.emplace(std::move(**shared));
    shared->reset();
  } else if (is_write) {
    KW_ASSIGN_OR_RETURN(auto slot, acquire_write_slot(engine.write_coordinator));
    write_slot.emplace(std::move(slot));
  } else {
    KW_ASSIGN_OR_RETURN(auto slot, acquire_read_slot(engine.write_coordinator));
    read_slot.emplace(std::move(slot));
  }
  if (prepared != nullptr) {
    KW_ASSIGN_OR_RETURN(const bool moved, statement_catalog_moved(engine, *prepared));
    if (moved) {
      if (notes != nullptr) notes->catalog_moved = true;
      return fail(internal_fault("runtime catalog moved since the statement was bound"));
    }
  }
  Uuid generation_at_start;
  {
    KW_ASSIGN_OR_RETURN(auto guard, engine.lock_generation_uuid());
    generation_at_start = *guard;
  }
  std::optional<storage::WorkspaceRollback> rollback;
  if (is_write) {
    KW_ASSIGN_OR_RETURN(auto captured,
                        storage::WorkspaceRollback::capture(engine.graph_workspace_path));
    rollback.emplace(std::move(captured));
  }

  // Checked again under the slot: a write published since the lookup makes what the entry
  // kept (lowering, catalog) that of an older state.
  bool kept_holds = false;
  if (prepared != nullptr && prepared->catalog && !is_write) {
    KW_ASSIGN_OR_RETURN(const auto state, current_statement_state(engine));
    kept_holds = state.same_as(prepared->state);
  }
  std::shared_ptr<storage::GraphCatalog> kept_catalog;
  if (kept_holds) kept_catalog = prepared->catalog->get();
  KW_ASSIGN_OR_RETURN(auto request, engine_statement_request(engine, copy, params, is_write,
                                                             kept_catalog, prepared));
  if (kept_holds) {
    if (!kept_catalog) prepared->catalog->put(request.catalog);
    request.lowered = prepared->lowered;
  }

  // A write restores the workspace on every failure after its snapshot, so a statement that
  // stopped half way, a failed catalog write or a failed publication leaves nothing torn.
  const auto undo = [&](KwError error) -> KwError {
    if (!rollback) return error;
    return restore_after_failure(engine, *rollback, generation_at_start, std::move(error));
  };

  auto outcome = block_on_engine_runtime<StatementOutcome>(
      *engine.runtime,
      [&]() -> Result<StatementOutcome> { return drive_statement_future(request); });
  if (!outcome) return fail(undo(std::move(outcome).error()));

  std::optional<StatementNames> names;
  if (is_write && (prepared != nullptr || engine.path)) {
    auto made = catalog_with_names(engine, prepared);
    if (!made) return fail(undo(made.error()));
    names.emplace(std::move(*made));
  }
  if (is_write && engine.path) {
    auto staged = stage_runtime_catalog_participant(engine.graph_workspace_path, names->catalog);
    if (!staged) return fail(undo(staged.error()));
  }

  // A write that changed the graph publishes, also when its change list names no entity; one
  // that changed nothing publishes only when it recorded a change (a MERGE that matched).
  const bool recorded = outcome->mutation_log && !outcome->mutation_log->by_kind.empty();
  const bool publishes = outcome->mutation_log && outcome->summary &&
                         (!outcome->summary->all_zero() || recorded);
  if (publishes) {
    if (!rollback) return fail(internal_fault("write path captured a rollback snapshot"));
    if (ordered_edge_inputs != nullptr) {
      outcome->mutation_log->ordered_edge_inputs = *ordered_edge_inputs;
    }
    // A cancelled write stops here at the latest, before anything is published.
    if (CallCancellationScope::requested()) return fail(undo(call_cancelled_error()));
    auto published = publish_graph_generation(engine, *outcome->mutation_log);
    if (!published) return fail(undo(published.error()));
  }
  // Only now has the statement succeeded; its names were nowhere but in its own copy.
  if (is_write && prepared != nullptr) {
    install_published_catalog(*engine.runtime_catalog, std::move(names->catalog), names->from);
  } else if (prepared != nullptr) {
    auto held = commit_statement_names(engine, *prepared);
    if (!held) return fail(undo(held.error()));
    if (!is_write) KW_TRY(keep_prepared_statement(engine, *prepared, *held));
  }
  if (publishes) {
    // The notice may wait for a space's writer lock, which a refresh job holds while it waits
    // for the write slot: it runs after the slot is given back.
    write_slot.reset();
    notify_embedding_refresh(engine);
  }
  return outcome;
}

}  // namespace kw::api
