// The one current mutation observation of a space, reconciled from the caller's freshly computed
// source and the space's durable journal.
#pragma once

#include <cstdint>

#include "storage/records/search_storage_error.h"
#include "storage/search/embedding_freshness.h"

namespace kw::storage {

// How the caller's source came about. A provider space recomputes its source from the current
// graph; caller and algorithm spaces only carry the published source forward.
enum class CallerSourceKind : uint8_t { kRecomputed, kCarriedForward };

// The caller's source with no evidence: nothing changed on record, and nothing proven either.
EmbeddingMutationObservation observation_without_evidence(const EmbeddingCurrentSource& caller);

// An older journal is replaced by the caller's source without evidence, except that a
// recomputed source whose content equals the journal's keeps the journal's evidence under the
// caller's source: writes the journal found irrelevant advanced the generation, not the content.
SearchResult<EmbeddingMutationObservation> select_current_observation(
    const EmbeddingMutationObservation& journal, const EmbeddingCurrentSource& caller,
    CallerSourceKind kind);

}  // namespace kw::storage
