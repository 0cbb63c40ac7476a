// Batch assembly for provider-side callers: the cancellation is a provider check, and when it
// stops the assembly its error waits in the caller's place while the assembly fails Cancelled.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "contract/uuid/uuid.h"
#include "providers/provider_cancellation.h"
#include "storage/embeddings/embedding_publication.h"
#include "storage/embeddings/vector_batch.h"
#include "storage/vectors/vector_store.h"

namespace kw::providers {

struct EmbeddingRow {
  std::vector<float> vector;
  Uuid node_uuid;
};

// Every eligible node once, sorted by UUID, each vector `dimension` long, finite and non-zero,
// scaled to unit length when `normalize` is set, sealed with the content digest.
storage::SearchResult<storage::EmbeddingVectorBatch> build_provider_embedding_batch(
    std::vector<EmbeddingRow> rows, const std::set<Uuid>& eligible, uint64_t dimension,
    bool normalize, const storage::VectorLimits& limits, const ProviderCancellation& cancellation,
    std::optional<ProviderInvocationError>& cancellation_error);

// The same over rows already laid out flat, `dimension` values each.
storage::SearchResult<storage::EmbeddingVectorBatch> build_provider_embedding_batch(
    storage::UnsortedVectorRows rows, const std::set<Uuid>& eligible, uint64_t dimension,
    bool normalize, const storage::VectorLimits& limits, const ProviderCancellation& cancellation,
    std::optional<ProviderInvocationError>& cancellation_error);

}  // namespace kw::providers
