/*
 * Turns a graph write into refresh work for provider spaces. Registration keeps the engine's
 * provider list sorted, with one binding per lineage. After a write, the notification walks a
 * snapshot of the bindings; for one whose source content differs from its active generation it
 * appends a journal batch, posts a notice to the shared scheduler if the policy is proactive, and
 * then wakes or starts the worker. The journal comes before the notice, and a step that fails ends
 * the work for that binding alone.
 */
#include "api/embeddings/refresh_notice.h"

#include <algorithm>

#include "api/embeddings/embedding_spaces.h"
#include "api/embeddings/refresh_worker.h"
#include "api/engine/engine.h"
#include "storage/embeddings/embedding_publication.h"
#include "storage/embeddings/generation_verification.h"
#include "storage/refresh/refresh_state.h"

namespace kw::api {

namespace {

constexpr uint64_t kNoticeChangedUuids = 1'000'000;
constexpr uint64_t kNoticeJournalBytes = 67'108'864;

// Whether the write changed what the space embeds; the graph generation takes no part.
bool source_changed(const storage::EmbeddingGenerationManifest& recorded,
                    const storage::EmbeddingCurrentSource& current) {
  const storage::EmbeddingCurrentSource published{
      recorded.source_fingerprint, recorded.graph_generation, recorded.label_membership_digest,
      recorded.dependency_input_digest, recorded.eligible_uuid_count};
  return !storage::same_source_content(published, current);
}

// Whether a notice was accepted for the binding.
bool notice_binding(const KnotWright& engine, const RefreshBinding& binding,
                    storage::SchedulerTime now) {
  // The name must still resolve to the binding's own lineage and have an active generation. If the
  // alias now points to another space, this binding writes no evidence and posts no notice.
  auto space = resolve_embedding_space(engine, binding.refresh_space_name());
  const Sha256Digest& key = binding.refresh_lineage_key();
  if (!space || space->compatibility_id != key || !space->lineage.active) {
    return false;
  }
  auto current = binding.refresh_source(engine);
  if (!current || !source_changed(space->lineage.active->manifest, *current)) return false;

  // Which nodes changed is not known here: the evidence proves no scope.
  storage::CommittedMutationBatch batch;
  batch.graph_generation = current->graph_generation;
  batch.label_membership_digest = current->label_membership_digest;
  batch.dependency_input_digest = current->dependency_input_digest;
  batch.eligible_uuid_count = current->eligible_uuid_count;
  batch.scope_proven = false;
  const storage::JournalLimits limits{kNoticeChangedUuids, kNoticeJournalBytes};
  // The evidence is written before the policy is read, so a space that is not proactive still has
  // its change journaled. If the append fails, no notice is posted.
  if (!storage::append_embedding_mutation_batch(embedding_root(engine), key, batch, limits,
                                                storage::WriterLockWait{})) {
    return false;
  }

  auto document = storage::load_embedding_refresh_document(engine.graph_workspace_path);
  if (!document) return false;
  const storage::RefreshProjectPolicy policy =
      storage::effective_refresh_policy(*document, binding.refresh_lineage_key());
  if (!policy.proactive) return false;

  auto [scheduler, poisoned] = engine.embedding_refresh->lock_mutex();
  if (poisoned) return false;
  return static_cast<bool>(storage::post_refresh_notice(
      *scheduler, binding.refresh_lineage_key(), *current, now,
      storage::SchedulerTime::from_millis(policy.debounce_millis)));
}

void start_worker(const KnotWright& engine) {
  if (!engine.refresh_worker) return;
  // A worker that is already active is woken by this, and the exchange below then fails. Only the
  // caller that turns the flag from false to true starts the worker, on a clone of the engine.
  engine.refresh_worker->wake()->notify();
  bool idle = false;
  if (!engine.refresh_worker_active->compare_exchange_strong(idle, true)) return;
  engine.refresh_worker->start(engine.clone());
}

}  // namespace

Status register_provider_refresh_binding(const KnotWright& engine,
                                         std::shared_ptr<RefreshBinding> binding) {
  if (!binding) return {};
  auto [providers, poisoned] = engine.refresh_providers->lock_mutex();
  if (poisoned) return fail(KwError::validation("provider refresh runtime lock is poisoned"));
  const auto key_of = [](const std::shared_ptr<ProviderRuntime>& p) -> const Sha256Digest* {
    const auto* b = dynamic_cast<const RefreshBinding*>(p.get());
    return b != nullptr ? &b->refresh_lineage_key() : nullptr;
  };
  // The key is read through `binding` here, so the pointer may be moved into the list only after
  // this erase.
  std::erase_if(*providers, [&](const auto& p) {
    const Sha256Digest* key = key_of(p);
    return key != nullptr && *key == binding->refresh_lineage_key();
  });
  providers->push_back(std::move(binding));
  // Runtimes that are not refresh bindings have no key and sort first; as they compare equal to
  // each other, the stable sort keeps their order.
  std::stable_sort(providers->begin(), providers->end(), [&](const auto& a, const auto& b) {
    const Sha256Digest* ka = key_of(a);
    const Sha256Digest* kb = key_of(b);
    if (ka == nullptr) return kb != nullptr;
    return kb != nullptr && *ka < *kb;
  });
  return {};
}

void notify_embedding_refresh(const KnotWright& engine) {
  if (!engine.refresh_providers || !engine.embedding_refresh) return;
  const auto bindings = refresh_bindings(engine);
  if (!bindings || bindings->empty()) return;
  const storage::SchedulerTime now = refresh_clock_now(engine.opened_at);
  for (const auto& binding : *bindings) {
    // The visibility lock is taken afresh for each binding and held through its notice and the
    // start of the worker.
    auto [visibility, poisoned] = engine.embedding_refresh_visibility->lock_mutex();
    if (poisoned) continue;
    try {
      if (notice_binding(engine, *binding, now)) start_worker(engine);
    } catch (...) {
      // The write is published already; a fault of its notice skips the binding.
    }
  }
}

}  // namespace kw::api
