/*
 * Reconciles the source a caller brings with the one in the journal by comparing graph
 * generations, yielding one observation that classify_embedding_freshness can judge.
 */
#include "storage/search/current_observation.h"

namespace kw::storage {

EmbeddingMutationObservation observation_without_evidence(const EmbeddingCurrentSource& caller) {
  return EmbeddingMutationObservation{caller, 0, 0, false, false};
}

SearchResult<EmbeddingMutationObservation> select_current_observation(
    const EmbeddingMutationObservation& journal, const EmbeddingCurrentSource& caller,
    CallerSourceKind kind) {
  const uint64_t journal_generation = journal.source.graph_generation;
  if (caller.graph_generation > journal_generation) {
    // Caller at generation 12, journal at 10, equal digests and count: the journal's counts and
    // flags survive and only the source moves to 12. A carried-forward source never takes this
    // branch, however equal its content.
    if (kind == CallerSourceKind::kRecomputed && same_source_content(caller, journal.source)) {
      EmbeddingMutationObservation kept = journal;
      kept.source = caller;
      return kept;
    }
    return observation_without_evidence(caller);
  }
  if (caller.graph_generation < journal_generation) {
    return search_fail(SearchStorageError::invalid_selector(
        "embedding current source", "caller source predates durable mutation evidence"));
  }
  if (!(caller == journal.source)) {
    return search_fail(SearchStorageError::invalid_selector(
        "embedding current source", "caller and journal disagree at the same graph generation"));
  }
  return journal;
}

}  // namespace kw::storage
