/*
 * Publishes graph mutations and knowledge rows as one project generation under the write slot, and
 * keeps the engine's workspace, runtime catalog, generation UUID and adjacency in step with it. An
 * attempt reads the current generation, adopts it if the engine differs, resolves references,
 * changes the workspace, then stages and publishes. After a failure the engine goes back to the
 * captured state or forward to a generation another writer published, and is marked inconsistent
 * when the workspace cannot be put back. Optimistic writers then rebase and try again, up to a
 * limit.
 */
#include "api/composite/composite_publication.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/engine/ontology_adapters.h"
#include "api/write/graph_publication.h"
#include "api/write/write_coordinator.h"
#include "composite/composite_base_state.h"
#include "composite/composite_catalogue.h"
#include "composite/composite_family_tables.h"
#include "composite/composite_rebase.h"
#include "composite/composite_receipt.h"
#include "composite/composite_references.h"
#include "composite/composite_topology.h"
#include "runtime/fork_safe_mutex.h"
#include "storage/paging/committed_catalog.h"
#include "storage/project/publication/participant_staging.h"
#include "storage/project/publication/participants.h"
#include "storage/project/publication.h"
#include "storage/workspace/graph_workspace.h"
#include "storage/workspace/workspace_rollback.h"

namespace kw::api {

namespace {

using composite::CompositeTransactionRequest;
using Receipt = std::shared_ptr<arrow::RecordBatch>;

runtime::ForkSafeMutex g_hook_lock;
std::function<Status(std::string_view)> g_hook;

Status hook(std::string_view point) {
  // Copied under the lock and called outside it, so a hook that itself sets the hook does not
  // deadlock.
  std::function<Status(std::string_view)> copy;
  {
    std::lock_guard lock(g_hook_lock);
    copy = g_hook;
  }
  return copy ? copy(point) : ok();
}

// `catalog` is passed on as a pointer: the publishing loop builds its view once and refreshes the
// catalog behind it, so that catalog must outlive the view.
composite::EngineView view_of(const KnotWright& engine, const ir::RuntimeCatalog* catalog) {
  return {engine.graph_workspace_path, engine.live_ontology.mode,
          engine.live_ontology.handle.get(), catalog,
          strict_ontology_lookup(engine.live_ontology.mode, engine.live_ontology.handle)};
}

Result<ir::RuntimeCatalog> catalog_copy(const KnotWright& engine) {
  KW_ASSIGN_OR_RETURN(auto guard, engine.lock_runtime_catalog());
  return *guard;
}

Result<Uuid> engine_generation_uuid(const KnotWright& engine) {
  KW_ASSIGN_OR_RETURN(auto guard, engine.lock_generation_uuid());
  return *guard;
}

// The adjacency is invalidated even when the restore failed, since a failed one may have changed
// part of the workspace. An error from the hook returns before either step.
Status restore_workspace(const KnotWright& engine, const storage::WorkspaceRollback& rollback) {
  KW_TRY(hook("restore"));
  auto restored = rollback.restore(engine.graph_workspace_path);
  engine.adjacency->invalidate();
  return restored;
}

// The workspace is back as the rollback holds it, or the engine refuses from now on.
void restore_or_poison(const KnotWright& engine, const storage::WorkspaceRollback& rollback) {
  if (!restore_workspace(engine, rollback)) mark_workspace_inconsistent(engine);
}

// The order matters: the catalog is loaded from the workspace, so the snapshot must be applied
// first. Nothing is undone here; an early return leaves the earlier steps in place, so a caller
// needs a rollback captured beforehand.
Status adopt_steps(const KnotWright& engine, const storage::GenerationHandle& generation) {
  KW_ASSIGN_OR_RETURN(auto snapshot,
                      storage::open_participant_file(generation, "graph", "snapshot"));
  if (!snapshot) return fail(KwError::validation("generation is missing graph snapshot"));
  KW_TRY(storage::apply_graph_workspace_participant(*snapshot, engine.graph_workspace_path));
  KW_ASSIGN_OR_RETURN(auto catalog,
                      storage::load_runtime_catalog_participant(engine.graph_workspace_path));
  {
    KW_ASSIGN_OR_RETURN(auto guard, engine.lock_runtime_catalog());
    *guard = std::move(catalog);
  }
  KW_TRY(set_engine_generation(engine, generation.generation_uuid));
  engine.adjacency->invalidate();
  return ok();
}

KwError project_error(ProjectErrorCode code, std::string message) {
  return KwError::project(code, std::move(message));
}

constexpr std::string_view kGenerationChanged =
    "project generation changed before composite publication";

// State of one pass of the publishing loop. `rebased` records that this pass moved the engine onto
// `base`, which makes a taken identity a lost race even at attempt 0.
struct Attempt {
  storage::GenerationHandle base;
  bool rebased = false;
};

}  // namespace

// An empty function removes the hook; `hook` then answers ok at each point.
void set_composite_hook_for_testing(std::function<Status(std::string_view)> h) {
  std::lock_guard lock(g_hook_lock);
  g_hook = std::move(h);
}

// At attempt 0 with no adoption the conflict keeps its code, as the request clashes with a graph
// the engine already had. At attempt 1, or at 0 after an adoption, it becomes a write conflict.
KwError map_rebase_identity_conflict(KwError error, bool rebased, uint32_t attempt) {
  if (error.is_api(ApiErrorCode::kIdentityConflict) && (attempt != 0 || rebased)) {
    return project_error(ProjectErrorCode::kWriteConflict,
                         "concurrent operation occupied a requested identity");
  }
  return error;
}

Status adopt_generation_into_engine(const KnotWright& engine,
                                    const storage::GenerationHandle& generation) {
  // The generation UUID moves last, so a failure leaves it naming the generation the captured
  // workspace belongs to.
  KW_ASSIGN_OR_RETURN(auto rollback,
                      storage::WorkspaceRollback::capture(engine.graph_workspace_path));
  auto adopted = adopt_steps(engine, generation);
  if (!adopted) restore_or_poison(engine, rollback);
  return adopted;
}

Result<Receipt> publish_composite_transaction(const KnotWright& engine,
                                              const CompositeTransactionRequest& request,
                                              const CancellationToken* cancellation) {
  KW_TRY(check_workspace_consistent(engine));
  KW_ASSIGN_OR_RETURN(auto slot, acquire_write_slot(engine.write_coordinator, cancellation));
  // Checked again because another writer may have left the workspace inconsistent while this call
  // waited for the slot.
  KW_TRY(check_workspace_consistent(engine));
  KW_ASSIGN_OR_RETURN(const auto identity, composite::composite_request_identity(request));
  // Derived from the operation UUID and the request's identity, so a repeat of the same request
  // arrives at the same generation UUID and can be recognised below.
  const Uuid authorized = composite::composite_generation_uuid(request.operation_uuid, identity);
  const auto& root = engine.generation.root;
  KW_ASSIGN_OR_RETURN(auto published, storage::find_published_transaction(root,
      request.operation_uuid));
  // A replay writes nothing: its receipt is rebuilt from the request. The same operation UUID with
  // another generation UUID means other content and is refused.
  if (published) {
    if (published->generation_uuid == authorized) {
      return composite::build_composite_receipt(request, identity);
    }
    return fail(project_error(
        ProjectErrorCode::kIdempotencyConflict,
        "composite request identity reused with different canonical content"));
  }
  const bool optimistic = engine.write_options.write_mode == WriteMode::kOptimisticMultiWriter;
  // The catalog as the workspace stands, for the names of its type ids; refreshed whenever the
  // engine adopts another generation.
  ir::RuntimeCatalog names;
  composite::EngineView view = view_of(engine, &names);
  std::optional<composite::RebaseBaseline> baseline;
  std::optional<std::vector<composite::ConfigurationEntry>> opened_configuration;
  uint32_t attempt = 0;

  while (true) {
    // 6.1 - 6.7: nothing changes here but an adoption.
    Attempt a;
    KW_ASSIGN_OR_RETURN(a.base, storage::resolve_current_generation(root));
    KW_TRY(storage::verify_participant_inventory(a.base));
    KW_ASSIGN_OR_RETURN(const Uuid engine_uuid, engine_generation_uuid(engine));
    // The engine and the project stand on different generations. A strict writer stops here; an
    // optimistic one adopts the project's, provided the configuration is still the one the engine
    // opened with.
    if (engine_uuid != a.base.generation_uuid) {
      if (!optimistic) {
        return fail(project_error(ProjectErrorCode::kIdempotencyConflict,
                                  std::string(kGenerationChanged)));
      }
      // Computed at first need and kept, so later passes compare with the same fingerprint.
      if (!opened_configuration) {
        KW_ASSIGN_OR_RETURN(opened_configuration,
                            composite::configuration_fingerprint(engine.generation));
      }
      KW_ASSIGN_OR_RETURN(auto now_configuration, composite::configuration_fingerprint(a.base));
      if (now_configuration != *opened_configuration) {
        return fail(project_error(
            ProjectErrorCode::kWriteConflict,
            "project capabilities or workspace configuration changed since open"));
      }
      KW_TRY(adopt_generation_into_engine(engine, a.base));
      a.rebased = true;
    }
    KW_ASSIGN_OR_RETURN(names, catalog_copy(engine));
    // Captured once and kept over all passes: the recheck after a conflict gets this first
    // baseline, however often the base has moved since.
    if (optimistic && !baseline) {
      KW_ASSIGN_OR_RETURN(baseline, composite::capture_rebase_baseline(view, request, a.base));
    }
    KW_ASSIGN_OR_RETURN(const auto base_state, composite::load_composite_base_state(view, a.base));
    // Resolved before the workspace is touched, and returned as it is once `run` succeeds.
    auto receipt = composite::resolve_composite_references(request, identity, base_state);
    if (!receipt) {
      return fail(map_rebase_identity_conflict(std::move(receipt.error()), a.rebased, attempt));
    }
    KW_TRY(composite::require_knowledge_capabilities(a.base, request.knowledge));

    // 6.8 - 6.18: a failure goes to the rollback (once the workspace may have changed) and
    // then to the conflict handler.
    std::optional<storage::WorkspaceRollback> rollback;
    ir::RuntimeCatalog saved;
    // Read from the engine's catalog: the assignment to `saved` moved its own epoch.
    ir::CatalogStamp saved_stamp;
    bool touched = false;
    // A lambda, so that KW_TRY inside it returns here and not from the whole function; the
    // rollback and the conflict handler below depend on seeing the failure.
    const auto run = [&]() -> Result<Uuid> {
      KW_ASSIGN_OR_RETURN(rollback,
                          storage::WorkspaceRollback::capture(engine.graph_workspace_path));
      {
        KW_ASSIGN_OR_RETURN(auto guard, engine.lock_runtime_catalog());
        saved = *guard;
        saved_stamp = guard->stamp();
      }
      // Topology changes go into this copy; the engine's own catalog stays as it was until the
      // generation is published.
      ir::RuntimeCatalog working = saved;
      int64_t now = 0;
      {
        KW_ASSIGN_OR_RETURN(auto clock, engine.lock_clock());
        KW_ASSIGN_OR_RETURN(now, (*clock)->now_micros());
      }
      KW_TRY(composite::check_composite_rows_against_base(a.base, request, now));
      // Set right before the first step that may change the workspace. A failure before this, as
      // in the row checks above, skips the rollback.
      touched = true;
      KW_TRY(composite::build_composite_node_topology(view, request, working, now));
      // Goes into the workspace ahead of the snapshot below, since an adopting engine loads its
      // catalog from the workspace that snapshot gives it.
      if (engine.path) KW_TRY(stage_runtime_catalog_participant(engine.graph_workspace_path,
          working));
      KW_TRY(hook("after_topology"));
      KW_ASSIGN_OR_RETURN(auto snapshot,
                          storage::stream_graph_workspace_snapshot(engine.graph_workspace_path,
                              root));
      KW_ASSIGN_OR_RETURN(auto tables, composite::write_composite_family_tables(a.base, request));
      std::vector<ParticipantName> replaced;
      // The rewritten families are named to the carry-over from the base, as their new tables are
      // appended from `tables.staged` below.
      for (const auto& key : tables.replaced) {
        replaced.push_back({key.capability_id, key.record_family_id});
      }
      KW_ASSIGN_OR_RETURN(auto participants, carry_over_participants(a.base, replaced));
      participants.push_back(std::move(snapshot));
      for (auto& p : tables.staged) participants.push_back(std::move(p));
      // Puts the list in one order however it was collected: capability first, then family, so
      // ("a", "z") comes before ("b", "a"). Digests are filled in afterwards.
      std::sort(participants.begin(), participants.end(), [](const auto& x, const auto& y) {
        if (x.capability_id != y.capability_id) return x.capability_id < y.capability_id;
        return x.record_family_id < y.record_family_id;
      });
      storage::fill_participant_digests(participants);
      storage::PublicationRequest plan;
      plan.transaction_uuid = request.operation_uuid;
      plan.generation_uuid = authorized;
      plan.capabilities = storage::list_capabilities(a.base);
      plan.participants = std::move(participants);
      KW_TRY(hook("before_stage"));
      KW_ASSIGN_OR_RETURN(auto staged,
                          optimistic
                              ? storage::stage_participant_file_optimistic(root, plan, identity)
                              : storage::stage_participant_file(root, plan, identity));
      Uuid generation;
      // A receipt instead of a transaction leaves nothing to validate or publish; its generation
      // UUID still goes through the check below.
      if (auto* done = std::get_if<storage::PublicationReceipt>(&staged)) {
        generation = done->generation_uuid;
      } else {
        storage::PublisherContext context;
        // The code decides whether the loop goes on: the conflict handler retries on
        // KW_WRITE_CONFLICT alone, so a moved parent is final for a strict writer.
        context.parent_changed = [optimistic] {
          return project_error(optimistic ? ProjectErrorCode::kWriteConflict
                                          : ProjectErrorCode::kIdempotencyConflict,
                               std::string(kGenerationChanged));
        };
        KW_ASSIGN_OR_RETURN(auto validated,
                            storage::validate_staged_publication(
                                std::move(std::get<storage::PublicationTransaction>(staged)),
                                a.base.generation_uuid, context));
        KW_ASSIGN_OR_RETURN(auto receipt_of_store,
                            storage::publish_generation(std::move(validated)));
        generation = receipt_of_store.generation_uuid;
      }
      // The receipt was made before publishing, for `authorized`; another UUID here would make it
      // wrong.
      if (generation != authorized) {
        return fail(KwError::validation(
            "composite publication generation UUID drifted from the authorized receipt"));
      }
      // Published: the catalog goes in first, by a step that cannot fail, so no later failure
      // leaves the engine without names the published generation has.
      install_published_catalog(*engine.runtime_catalog, std::move(working), saved_stamp);
      // A failure from here on comes after publication: the rollback then finds the project past
      // the base and follows it instead of restoring.
      KW_TRY(set_engine_generation(engine, generation));
      engine.adjacency->invalidate();
      return generation;
    };
    auto outcome = run();
    if (outcome) return *receipt;
    KwError failure = std::move(outcome.error());

    // 7: rollback. The project, not the engine, tells whether someone else published.
    if (touched && rollback) {
      auto current = storage::resolve_current_generation(root);
      // Still on the base, so nobody published and the captured workspace and catalog are the
      // state to return to.
      if (current && current->generation_uuid == a.base.generation_uuid) {
        if (restore_workspace(engine, *rollback)) {
          if (auto guard = engine.lock_runtime_catalog()) **guard = saved;
        } else {
          mark_workspace_inconsistent(engine);
        }
      } else if (current) {
        // Another writer published: follow it. A failed adoption restores the base's workspace
        // (the engine's UUID still names the base) or poisons the engine.
        auto adopted = adopt_steps(engine, *current);
        if (!adopted) {
          if (restore_workspace(engine, *rollback)) {
            if (auto guard = engine.lock_runtime_catalog()) **guard = saved;
          } else {
            mark_workspace_inconsistent(engine);
          }
        }
      } else {
        // The project cannot be read: the workspace cannot be trusted to match either side.
        restore_or_poison(engine, *rollback);
        if (auto guard = engine.lock_runtime_catalog()) **guard = saved;
      }
    }

    // 8: conflict handler.
    if (!optimistic || failure.code() != "KW_WRITE_CONFLICT") return fail(std::move(failure));
    KW_TRY(check_workspace_consistent(engine));
    // `baseline` is set at this point, since an optimistic pass captures it before `run`. Requests
    // with deletes are not rebased.
    if (baseline->has_delete) {
      return fail(project_error(ProjectErrorCode::kWriteConflict,
                           "concurrent change conflicts with delete or administrative graph work"));
    }
    // With a limit of 2, passes 0, 1 and 2 may run, and a conflict in the last one reports
    // attempts=3. A limit of 0 allows one pass and no rebase.
    if (attempt >= engine.write_options.max_rebase_attempts) {
      return fail(project_error(ProjectErrorCode::kRebaseExhausted,
                                "operation_uuid=" + request.operation_uuid.to_string() +
                                    " attempts=" + std::to_string(attempt + 1) +
                                    " cause=optimistic_contention"));
    }
    KW_ASSIGN_OR_RETURN(auto newest, storage::resolve_current_generation(root));
    KW_TRY(adopt_generation_into_engine(engine, newest));
    KW_ASSIGN_OR_RETURN(names, catalog_copy(engine));
    // Must follow the adoption and the refresh of `names`, which `view` points to. If it fails,
    // the call ends with the engine already on the newer generation.
    KW_TRY(composite::recheck_composite_rebase(view, request, newest, *baseline));
    // If the project has not moved again, the next pass finds the engine up to date and leaves
    // `rebased` false; the attempt count then tells that a rebase took place.
    ++attempt;
  }
}

}  // namespace kw::api
