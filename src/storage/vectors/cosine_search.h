// Exact cosine search: every eligible stored row scored against the query in double precision
// by one fused multiply-add chain in index order, the best `limit` kept, best first and ties by
// ascending UUID. No approximation, and the same bits on every processor and at any split.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "storage/records/search_storage_error.h"
#include "storage/search/label_scan.h"
#include "storage/search/search_publication.h"
#include "storage/text/search_orderings.h"
#include "storage/vectors/vector_blocks.h"
#include "storage/vectors/vector_store.h"

namespace kw::storage {

class DecodedFileCache;
struct VectorSnapshotRows;

// A node and its cosine score, finite and within [-1, 1].
using VectorHit = SearchHit;

// Starts work beside the caller and returns the wait for it (the engine's workers).
using VectorWorkRunner = std::function<std::function<void()>(std::function<void()>)>;

// The process's cache of decoded vector files: whole snapshots are large, so they are kept
// apart from the table files, under a budget of their own.
DecodedFileCache& vector_block_cache();

// Rows already loaded and checked against the file they came from, in the scoring layout.
struct LoadedVectorRows {
  std::shared_ptr<const VectorBlocks> blocks;
};

// Loads dir/vectors.parquet as `load_vector_snapshot` does, in blocks; with a cache, an
// unchanged file (same identity) gives back what was laid out last time. `decoded`, when given,
// holds the file's rows as a check of it already decoded them under `decoded_limits`: when no
// bound of `limits` is tighter they are used instead of reading the file again.
SearchResult<LoadedVectorRows> load_vector_blocks(
    const std::filesystem::path& dir, uint64_t dimension, const VectorLimits& limits,
    DecodedFileCache* cache, std::shared_ptr<const VectorBlocks> decoded = nullptr,
    const VectorLimits& decoded_limits = {});

// Over rows held flat, checked first as stored vectors at "<memory>".
SearchResult<std::vector<VectorHit>> cosine_vector_search(const VectorSnapshotRows& rows,
                                                          std::span<const float> query,
                                                          const EligibleNodes& eligible,
                                                          uint64_t limit,
                                                          const VectorLimits& limits,
                                                          const VectorWorkRunner& runner = {});

// Over rows already in blocks, whose values passed the stored-vector checks when loaded.
SearchResult<std::vector<VectorHit>> cosine_vector_search(const VectorBlocks& blocks,
                                                          std::span<const float> query,
                                                          const EligibleNodes& eligible,
                                                          uint64_t limit,
                                                          const VectorLimits& limits,
                                                          const VectorWorkRunner& runner = {});

// From a published vector version: its dimension first, then its rows.
SearchResult<std::vector<VectorHit>> search_vector_generation(
    const PublishedSearch& version, std::span<const float> query, const EligibleNodes& eligible,
    uint64_t limit, const VectorLimits& limits, DecodedFileCache* cache = nullptr,
    const VectorWorkRunner& runner = {});

// The cosine of one query against one row by the same chain, for callers that check a score.
double cosine_score(double dot, double row_norm, double query_norm);

}  // namespace kw::storage
