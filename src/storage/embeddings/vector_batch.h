// The complete vector batch of a publication: every eligible node once, sorted by UUID, checked
// and optionally scaled to unit length, with its content digest.
#pragma once

#include <functional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "storage/embeddings/embedding_publication.h"
#include "storage/records/compatibility_descriptor.h"

namespace kw::storage {

// `uuids[i]` owns `values[i * dimension ...]`; rows come in caller order. Bounds are checked
// before anything is sorted or copied.
struct UnsortedVectorRows {
  std::vector<Uuid> uuids;
  std::vector<float> values;
};

SearchResult<EmbeddingVectorBatch> build_complete_vector_batch(
    UnsortedVectorRows rows, const std::set<Uuid>& eligible, uint32_t dimension,
    EmbeddingNormalization normalization, const EmbeddingArtifactLimits& limits);

// Asked whether to go on; its error ends the assembly as it is.
using VectorBatchCheck = std::function<SearchResult<void>()>;

// The same batch, asking `check` once at the start, before each row is checked and before each
// row is hashed; the dimension is checked against the limits first, before any bound.
SearchResult<EmbeddingVectorBatch> build_complete_vector_batch(
    UnsortedVectorRows rows, const std::set<Uuid>& eligible, uint64_t dimension,
    EmbeddingNormalization normalization, const EmbeddingArtifactLimits& limits,
    const VectorBatchCheck& check);

struct BatchOfRowsOptions {
  // The content digest may still be hashing when the batch comes back: `batch_content_digest`.
  bool hash_in_background = false;
  // The row numbers in UUID order, ties in row order, when the caller has sorted them already;
  // an order that is not exactly that is ignored.
  std::span<const uint32_t> rows_in_uuid_order;
  // Vectors taken as they are (no normalisation) are not copied: the batch points at the
  // caller's rows (`rows_in_place`), which must then outlive it.
  bool read_rows_in_place = false;
};

// The complete batch whose eligible nodes are the rows' own UUIDs, as the set form gives it with
// those UUIDs as the eligible set: `values[i]` points at the `dimension` floats of row i, read
// in place. Rows, cells and dimension must already be checked against the limits.
SearchResult<EmbeddingVectorBatch> build_vector_batch_of_rows(
    std::span<const Uuid> uuids, std::span<const float* const> values, uint32_t dimension,
    EmbeddingNormalization normalization, const EmbeddingArtifactLimits& limits,
    const BatchOfRowsOptions& options = {});

// The bounds alone: rows, eligible nodes, rows times dimension.
SearchResult<void> check_vector_batch_bounds(uint64_t rows, uint64_t eligible, uint64_t dimension,
                                             const EmbeddingArtifactLimits& limits);

}  // namespace kw::storage
