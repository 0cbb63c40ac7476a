/*
 * Answers a nearest-vector query by bracketing its reads between snapshots of the source and
 * retrying once if they disagree. An attempt takes a snapshot, the label's members and a second
 * snapshot, then loads the vector blocks, scores them and takes a third snapshot. Hits are
 * returned only when all three snapshots are equal. The reads before the vectors may arrive
 * already taken in the query, in which case the first attempt uses them and the second reads
 * afresh.
 */
#include "api/search/embedding_query.h"

#include <algorithm>

#include "api/embeddings/embedding_freshness_report.h"
#include "storage/search/search_guards.h"
#include "storage/search/source_fingerprint.h"
#include "storage/vectors/vector_artifact_update.h"
#include "storage/vectors/vector_store.h"

namespace kw::api {

namespace {

using storage::SearchStorageError;

// Stops at the first failed read and leaves the later optionals empty, so an empty one means "not
// reached", while the failure sits in the last one filled.
EmbeddingQueryMembers observe_embedding_query_members(
    const std::filesystem::path& workspace, uint32_t label, storage::DecodedFileCache* cache,
    const storage::VectorSearchLimits& limits,
    const std::function<void(std::string_view)>& on_step) {
  const auto step = [&](std::string_view name) {
    // Calling an empty std::function throws, and the overload without a hook passes one.
    if (on_step) on_step(name);
  };
  EmbeddingQueryMembers out{
      storage::read_vector_source_snapshot(workspace, limits.vector_source_bytes, cache), {}, {}};
  if (!out.first) return out;
  step("snapshot");
  out.members = storage::collect_label_members(workspace, label,
                                               storage::vector_label_scan_bounds(limits), cache);
  if (!*out.members) return out;
  step("scan");
  out.second = storage::read_vector_source_snapshot(workspace, limits.vector_source_bytes, cache);
  return out;
}

}  // namespace

EmbeddingQueryMembers observe_embedding_query_members(const std::filesystem::path& workspace,
                                                      uint32_t label,
                                                      storage::DecodedFileCache* cache,
                                                      const storage::VectorSearchLimits& limits) {
  return observe_embedding_query_members(workspace, label, cache, limits, {});
}

EmbeddingQuerySpace embedding_query_space(const ActiveEmbeddingSpace& active) {
  return EmbeddingQuerySpace{active.space.lineage.descriptor.dimensions, active.view.decision,
                             active.view.generation.generation_dir,
                             active.view.generation.decoded_blocks,
                             active.view.generation.decoded_limits};
}

storage::SearchResult<std::vector<storage::VectorHit>> run_embedding_query(
    const std::filesystem::path& workspace, const EmbeddingQuery& query,
    const storage::VectorSearchLimits& limits) {
  // Both refusals come before any read, so they take precedence over an error held in the observed
  // reads.
  if (auto fresh = storage::refuse_substantially_stale(query.space.decision); !fresh) {
    return std::unexpected(fresh.error());
  }
  if (auto ok = storage::check_search_limit(query.limit, limits.vectors); !ok) {
    return std::unexpected(ok.error());
  }
  // Null when the query names a node; that node's vector can be looked up only once the blocks are
  // loaded.
  const auto* given = std::get_if<std::span<const float>>(&query.form);
  if (given != nullptr) {
    if (auto checked = storage::check_vector_values(*given, limits.vectors); !checked) {
      return std::unexpected(checked.error());
    }
  }
  const auto step = [&](std::string_view name) {
    if (query.on_step) query.on_step(name);
  };
  for (int attempt = 1; attempt <= 2; ++attempt) {
    EmbeddingQueryMembers taken;
    // Observed reads serve attempt 1 only: reusing them in attempt 2 would compare the same old
    // snapshots again.
    const EmbeddingQueryMembers* reads = attempt == 1 ? query.observed : nullptr;
    if (reads == nullptr) {
      taken = observe_embedding_query_members(workspace, query.label, query.cache, limits,
                                              query.on_step);
      reads = &taken;
    }
    // This order matters: `members` is filled only if `first` succeeded, and `second` only if
    // `members` did, so dereferencing one earlier could touch an empty optional.
    if (!reads->first) return std::unexpected(reads->first.error());
    if (!*reads->members) return std::unexpected(reads->members->error());
    const storage::EligibleNodes* eligible = (*reads->members)->get();
    if (!*reads->second) return std::unexpected(reads->second->error());
    const auto& first = reads->first;
    // The members may mix two states of the source, so the attempt ends before any vectors are
    // loaded.
    if (**reads->second != *first) continue;
    auto loaded = storage::load_vector_blocks(query.space.generation_dir, query.space.dimension,
                                              limits.vectors, query.vector_cache,
                                              query.space.decoded_blocks,
                                              query.space.decoded_limits);
    if (!loaded) return std::unexpected(loaded.error());
    const storage::VectorBlocks& blocks = *loaded->blocks;
    // Declared outside the branch below because `vector` may view it until scoring ends.
    std::vector<float> similar;
    std::span<const float> vector = given != nullptr ? *given : std::span<const float>();
    if (given == nullptr) {
      const auto& node = std::get<storage::NodeUuidBytes>(query.form);
      // Binary search relies on the members being in ascending order.
      if (!std::binary_search(eligible->begin(), eligible->end(), node)) {
        return storage::search_fail(SearchStorageError::invalid_selector(
            "similar_to", "node does not belong to the requested label"));
      }
      const Uuid key(node);
      // The position found in the sorted UUIDs is also the row number: a match at index 3 takes
      // row 3.
      const auto it = std::lower_bound(blocks.uuids.begin(), blocks.uuids.end(), key);
      if (it == blocks.uuids.end() || *it != key) {
        return storage::search_fail(SearchStorageError::invalid_selector(
            "similar_to", "node has no vector in the selected complete generation"));
      }
      similar = blocks.row(static_cast<size_t>(it - blocks.uuids.begin()));
      vector = similar;
    }
    // Checked after loading, so a given vector of 3 values against a dimension of 4 is refused
    // here, not before the reads.
    if (vector.size() != query.space.dimension) {
      return storage::search_fail(SearchStorageError::invalid_selector(
          "vector", "dimension " + std::to_string(vector.size()) +
                        " does not match embedding-space dimension " +
                        std::to_string(query.space.dimension)));
    }
    auto hits = storage::cosine_vector_search(blocks, vector, *eligible, query.limit,
                                              limits.vectors, query.runner);
    if (!hits) return std::unexpected(hits.error());
    step("search");
    auto third =
        storage::read_vector_source_snapshot(workspace, limits.vector_source_bytes, query.cache);
    if (!third) return std::unexpected(third.error());
    // `second` already equalled `first`, so this one comparison covers the whole attempt.
    if (*third == *first) return std::move(*hits);
  }
  // Reached when both attempts saw the source change; no partial hits are returned.
  return storage::search_fail(SearchStorageError::concurrent_mutation());
}

}  // namespace kw::api
