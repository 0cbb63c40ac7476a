#include "api/embeddings/embedding_freshness_report.h"

#include "api/embeddings/provider_embedding_plan.h"
#include "storage/embeddings/embedding_publication.h"
#include "storage/embeddings/embedding_source.h"
#include "storage/records/mutation_journal.h"
#include "storage/records/search_storage_error.h"

namespace kw::api {

namespace {

using storage::SearchStorageError;

KwError freshness_error(const SearchStorageError& e) {
  return storage::search_storage_error_to_api(e);
}

}  // namespace

Result<ActiveEmbeddingSpace> open_active_embedding_space(const KnotWright& engine,
                                                         const std::optional<std::string>& alias,
                                                         bool force_stale) {
  auto [visibility, poisoned] = engine.embedding_refresh_visibility->lock_mutex();
  if (poisoned) return fail(KwError::execution("embedding refresh visibility lock is poisoned"));
  KW_ASSIGN_OR_RETURN(auto space, resolve_embedding_space(engine, alias));
  const auto root = embedding_root(engine);
  const auto missing = [&] {
    return fail(freshness_error(SearchStorageError::missing(
        storage::space_dir_for_compatibility(root, space.compatibility_id) / "active.json")));
  };
  if (!space.lineage.active) return missing();
  // The generation and journal are read again as one state: a publication may have moved the
  // space on since the listing read it, and the checks below are made on what is served.
  const storage::JournalLimits journal_limits;
  auto state = storage::read_active_embedding_state(
      root, space.lineage.descriptor, storage::EmbeddingArtifactLimits{}, journal_limits,
      engine.runtime ? engine_worker_runner(*engine.runtime) : storage::BesideRunner());
  if (!state) return fail(freshness_error(state.error()));
  if (!*state) return missing();
  const storage::EmbeddingGenerationManifest& m = (*state)->generation.manifest;
  if (auto reverted = storage::check_space_not_reverted(
          storage::space_dir_for_compatibility(root, space.compatibility_id), m.generation_id);
      !reverted) {
    return fail(freshness_error(reverted.error()));
  }
  auto counter = storage::current_search_generation(engine.graph_workspace_path);
  if (!counter) return fail(freshness_error(counter.error()));
  if (*counter < m.graph_generation) {
    return fail(freshness_error(SearchStorageError::source_snapshot(
        "current graph generation predates the embedding generation")));
  }
  const auto& journal = (*state)->journal;
  if (journal && journal->current_graph_generation > *counter) {
    return fail(freshness_error(SearchStorageError::source_snapshot(
        "embedding mutation evidence is ahead of the current graph generation")));
  }
  // A provider space's source is recomputed from the graph, as its refresh notices journal it;
  // caller and algorithm vectors carry their published source forward to the current counter.
  auto recomputed = provider_descriptor_source(engine, space.lineage.descriptor);
  if (!recomputed) return fail(recomputed.error().to_api());
  const storage::EmbeddingSource current =
      *recomputed ? **recomputed
                  : storage::embedding_current_source(*counter, m.label_membership_digest,
                                                      m.dependency_input_digest,
                                                      m.eligible_uuid_count);
  auto view = storage::assess_active_embedding_state(
      std::move(**state), current,
      *recomputed ? storage::CallerSourceKind::kRecomputed
                  : storage::CallerSourceKind::kCarriedForward,
      force_stale);
  if (!view) return fail(freshness_error(view.error()));
  storage::ActiveEmbeddingView& active_view = *view;
  // The enumeration that resolved the space verified this generation first and decoded its rows;
  // they move to the view, so the search lays them out instead of decoding the file again while
  // the first copy is still held.
  storage::VerifiedEmbeddingGeneration& opened = active_view.generation;
  storage::VerifiedEmbeddingGeneration& enumerated = *space.lineage.active;
  if (!opened.decoded_blocks && enumerated.decoded_blocks &&
      enumerated.generation_dir == opened.generation_dir &&
      enumerated.manifest == opened.manifest) {
    opened.decoded_blocks = std::move(enumerated.decoded_blocks);
    opened.decoded_limits = enumerated.decoded_limits;
  }
  return ActiveEmbeddingSpace{std::move(space), std::move(active_view)};
}

Result<EmbeddingFreshnessReport> inspect_embedding_space_freshness(
    const KnotWright& engine, const std::optional<std::string>& alias, bool force_stale) {
  KW_ASSIGN_OR_RETURN(const auto active, open_active_embedding_space(engine, alias, force_stale));
  EmbeddingFreshnessReport report;
  report.decision = active.view.decision;
  if (report.decision.kind == storage::EmbeddingFreshnessDecision::Kind::kServeForcedStale) {
    report.diagnostic = storage::force_stale_marker(report.decision);
  }
  const auto& manifest = active.view.generation.manifest;
  report.compatibility_id = digest_hex(manifest.compatibility_id);
  report.generation_id = digest_hex(manifest.generation_id);
  if (active.view.freshness.reason) {
    report.reason = std::string(storage::embedding_stale_reason_name(*active.view.freshness.reason));
  }
  report.state = std::string(storage::embedding_freshness_class_name(active.view.freshness.freshness));
  return report;
}

}  // namespace kw::api
