/*
 * Reads and changes the stored refresh policy, and reports it beside the freshness of one space
 * and the counters of this process's scheduler. The reads take no write slot. Both setters take it
 * first and pass their change through with_published_refresh, which ties the document to the graph
 * publication. The project setter also holds the scheduler lock from its idle check to the swap,
 * because the scheduler's limits derive from the project policy. The space setter leaves the
 * scheduler alone and answers with a fresh inspection.
 */
#include "api/embeddings/refresh_policy.h"

#include "api/embeddings/embedding_spaces.h"
#include "api/embeddings/refresh_binding.h"
#include "api/embeddings/refresh_publication.h"
#include "api/engine/engine.h"
#include "api/write/graph_publication.h"
#include "storage/embeddings/embedding_source.h"
#include "storage/embeddings/generation_verification.h"
#include "storage/embeddings/refresh_store.h"
#include "storage/refresh/refresh_state.h"

namespace kw::api {

namespace {

constexpr char kSchedulerPoisoned[] = "embedding refresh scheduler lock is poisoned";

KwError scheduler_poisoned() { return KwError::validation(kSchedulerPoisoned); }

KwError from_search(const storage::SearchStorageError& e) {
  return storage::search_storage_error_to_api(e);
}

// A provider space's current source is recomputed from the graph, as its notices journal it;
// other spaces carry their published source forward.
Result<std::optional<EmbeddingFreshnessReport>> refresh_freshness(
    const KnotWright& engine, const std::optional<std::string>& name,
    const ResolvedEmbeddingSpace& space) {
  using Out = std::optional<EmbeddingFreshnessReport>;
  // A lineage with nothing active has no generation to judge, which is an empty result and not an
  // error.
  if (!space.lineage.active) return Out();
  // Bindings are keyed by compatibility id, the same value the worker finds as the lineage key of
  // its lease.
  const auto binding = refresh_binding_of(engine, space.compatibility_id);
  if (!binding) {
    KW_ASSIGN_OR_RETURN(auto report, inspect_embedding_space_freshness(engine, name, false));
    return Out(std::move(report));
  }
  // A source that cannot be recomputed fails the whole inspection; it is not reported as a stale
  // space.
  KW_ASSIGN_OR_RETURN(const auto current, binding->refresh_source(engine));
  auto view = storage::open_active_embedding_generation(
      embedding_root(engine), space.lineage.descriptor, current,
      storage::CallerSourceKind::kRecomputed, false, storage::EmbeddingArtifactLimits{},
      storage::JournalLimits{}, storage::BesideRunner());
  if (!view) return fail(from_search(view.error()));
  // The open can succeed and still find no generation, which is answered like an inactive lineage.
  if (!*view) return Out();
  EmbeddingFreshnessReport report;
  report.decision = (*view)->decision;
  const auto& manifest = (*view)->generation.manifest;
  report.compatibility_id = digest_hex(manifest.compatibility_id);
  report.generation_id = digest_hex(manifest.generation_id);
  if ((*view)->freshness.reason) {
    report.reason = std::string(storage::embedding_stale_reason_name(*(*view)->freshness.reason));
  }
  report.state = std::string(storage::embedding_freshness_class_name((*view)->freshness.freshness));
  return Out(std::move(report));
}

// The scheduler lock is held until the return, so the counts, the flags and the totals all
// describe one moment.
Result<RefreshWorkerReport> worker_report(const KnotWright& engine, const Sha256Digest& lineage) {
  auto [scheduler, poisoned] = engine.embedding_refresh->lock_mutex();
  if (poisoned) return fail(scheduler_poisoned());
  auto snapshot = storage::inspect_embedding_scheduler(*scheduler);
  if (!snapshot) return fail(from_search(snapshot.error()));
  RefreshWorkerReport report;
  report.shutdown = snapshot->closed;
  report.queued_lineages = snapshot->queued.size();
  report.in_flight_lineages = snapshot->in_flight.size();
  // The two flags are independent, since a lineage may run while a follow-up of it waits. With A
  // and B queued and A in flight, the report for A says 2 queued, 1 in flight, and both flags
  // true.
  for (const auto& q : snapshot->queued) {
    report.selected_lineage_queued |= q.lineage_key == lineage;
  }
  for (const auto& r : snapshot->in_flight) {
    report.selected_lineage_in_flight |= r.lineage_key == lineage;
  }
  report.coalesced_notices = snapshot->coalesced_notices;
  report.succeeded = snapshot->succeeded;
  report.failed = snapshot->failed;
  report.cancelled = snapshot->cancelled;
  return report;
}

storage::RefreshDocumentLimits document_limits() { return storage::RefreshDocumentLimits{}; }

}  // namespace

// The document is loaded once, so the policies and the last outcome agree with each other; the
// worker counters and the freshness are read after it, each at its own moment.
Result<EmbeddingRefreshReport> inspect_embedding_refresh(const KnotWright& engine,
                                                         const std::optional<std::string>& name) {
  KW_ASSIGN_OR_RETURN(const auto space, resolve_embedding_space(engine, name));
  KW_ASSIGN_OR_RETURN(const auto document,
                      storage::load_embedding_refresh_document(engine.graph_workspace_path));
  EmbeddingRefreshReport report;
  report.compatibility_id = digest_hex(space.compatibility_id);
  report.project_policy = document.project;
  // A space without an entry is no error: its override and last outcome stay empty, and the
  // resolved policy is still worked out for it.
  if (auto entry = document.spaces.find(space.compatibility_id); entry != document.spaces.end()) {
    report.space_policy = entry->second.policy;
    report.last_outcome = entry->second.last_outcome;
  }
  report.resolved_policy = storage::effective_refresh_policy(document, space.compatibility_id);
  KW_ASSIGN_OR_RETURN(report.worker, worker_report(engine, space.compatibility_id));
  KW_ASSIGN_OR_RETURN(report.freshness, refresh_freshness(engine, name, space));
  return report;
}

Result<storage::RefreshProjectPolicy> embedding_refresh_project_policy(const KnotWright& engine) {
  return storage::load_embedding_refresh_config(engine.graph_workspace_path);
}

// The order is validation, write slot, scheduler lock, publication, swap. A failure at any step
// returns before the swap, so the running scheduler keeps its old limits.
Result<storage::RefreshProjectPolicy> set_embedding_refresh_project_policy(
    const KnotWright& engine, const storage::RefreshProjectPolicy& policy) {
  // The replacement is built before anything is locked or written, so limits that do not validate
  // leave the document and the scheduler untouched.
  auto replacement = storage::validate_scheduler_limits(storage::scheduler_limits_for(policy));
  if (!replacement) return fail(from_search(replacement.error()));
  KW_ASSIGN_OR_RETURN(auto slot, acquire_write_slot(engine.write_coordinator));
  auto [scheduler, poisoned] = engine.embedding_refresh->lock_mutex();
  if (poisoned) return fail(scheduler_poisoned());
  auto snapshot = storage::inspect_embedding_scheduler(*scheduler);
  if (!snapshot) return fail(from_search(snapshot.error()));
  // A swap would drop the queued lineages, and a running job would hand its lease back to a
  // scheduler that never gave it out. The lock stays held, so the worker cannot take a lineage
  // between this check and the swap.
  if (!snapshot->queued.empty() || !snapshot->in_flight.empty()) {
    return fail(KwError::validation(
        "embedding refresh policy cannot change while this process has queued or active work"));
  }
  KW_ASSIGN_OR_RETURN(const auto stored,
                      with_published_refresh(engine, [&](const storage::RefreshCommit& commit) {
                        return storage::apply_embedding_refresh_change(
                            engine.graph_workspace_path, document_limits(),
                            storage::RefreshProjectPolicyChange{policy}, commit);
                      }));
  // Only a published policy reaches the scheduler; a shut-down one stays shut: the engine is
  // closing.
  replacement->closed = scheduler->closed;
  *scheduler = std::move(*replacement);
  return stored.project;
}

Result<EmbeddingRefreshReport> set_embedding_refresh_space_policy(
    const KnotWright& engine, const std::optional<std::string>& name,
    const RefreshSpacePolicyRequest& request) {
  KW_ASSIGN_OR_RETURN(const auto space, resolve_embedding_space(engine, name));
  std::optional<storage::RefreshSpacePolicy> policy;
  // An empty policy is what removes the override, so a request with clear set ignores its other
  // fields. A request with only proactive set to false stores that and leaves the debounce unset.
  if (!request.clear) {
    policy = storage::RefreshSpacePolicy{request.proactive, request.debounce_millis};
  }
  {
    // No idle check is needed here, as the scheduler's limits come from the project policy alone.
    // The scope gives the slot back before the inspection, which may recompute a source and would
    // keep other writers waiting.
    KW_ASSIGN_OR_RETURN(auto slot, acquire_write_slot(engine.write_coordinator));
    KW_TRY(with_published_refresh(engine, [&](const storage::RefreshCommit& commit) {
      return storage::apply_embedding_refresh_change(
          engine.graph_workspace_path, document_limits(),
          storage::RefreshSpacePolicyChange{space.compatibility_id, policy}, commit);
    }));
  }
  return inspect_embedding_refresh(engine, name);
}

}  // namespace kw::api
