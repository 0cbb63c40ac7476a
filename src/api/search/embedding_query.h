// The vector channel of find over an embedding space: the nodes of one label whose stored
// embeddings lie closest to a query vector, given or taken from a `similar_to` node, from the
// space's selected complete generation. Reads only, and proves by source snapshots of the node
// table that the graph did not change while it read; at most two attempts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "storage/records/search_storage_error.h"
#include "storage/search/embedding_freshness.h"
#include "storage/search/label_scan.h"
#include "storage/search/source_fingerprint.h"
#include "storage/vectors/cosine_search.h"
#include "storage/vectors/vector_search_limits.h"

namespace kw::storage {
class DecodedFileCache;
}  // namespace kw::storage

namespace kw::api {

struct ActiveEmbeddingSpace;

// What the query needs of a resolved space.
struct EmbeddingQuerySpace {
  uint32_t dimension = 0;
  storage::EmbeddingFreshnessDecision decision;
  std::filesystem::path generation_dir;  // holds the generation's vectors.parquet
  // Rows the opening of the space decoded; the query scores them rather than decoding again.
  std::shared_ptr<const storage::VectorBlocks> decoded_blocks;
  storage::VectorLimits decoded_limits;
};

EmbeddingQuerySpace embedding_query_space(const ActiveEmbeddingSpace& active);

// The reads of a query's first attempt that come before its vectors: a source snapshot, the
// label's members and a second snapshot, each taken only when the one before it succeeded. They
// need nothing of the space, so a caller may take them while the space is being opened; the
// query reports what they met at the point where it would have read them.
struct EmbeddingQueryMembers {
  storage::SearchResult<storage::SearchSourceIdentity> first;
  std::optional<storage::SearchResult<std::shared_ptr<const storage::EligibleNodes>>> members;
  std::optional<storage::SearchResult<storage::SearchSourceIdentity>> second;
};

// Under the limits the query is run with.
EmbeddingQueryMembers observe_embedding_query_members(const std::filesystem::path& workspace,
                                                      uint32_t label,
                                                      storage::DecodedFileCache* cache,
                                                      const storage::VectorSearchLimits& limits);

struct EmbeddingQuery {
  // The caller's vector, or the node whose stored vector is the query.
  std::variant<std::span<const float>, storage::NodeUuidBytes> form;
  EmbeddingQuerySpace space;
  uint64_t limit = 0;
  uint32_t label = 0;  // runtime label id of the candidates
  // Decoded files kept between calls (the table files, then the vector blocks); none reads
  // afresh.
  storage::DecodedFileCache* cache = nullptr;
  storage::DecodedFileCache* vector_cache = nullptr;
  storage::VectorWorkRunner runner;  // the second worker of the scoring
  // Called between the reads of an attempt ("snapshot", "scan", "search"), for tests.
  std::function<void(std::string_view)> on_step;
  // The first attempt's reads before the vectors, already taken; none: the query takes them.
  const EmbeddingQueryMembers* observed = nullptr;
};

// Hits best first, ties by ascending UUID, at most `limit`.
storage::SearchResult<std::vector<storage::VectorHit>> run_embedding_query(
    const std::filesystem::path& workspace, const EmbeddingQuery& query,
    const storage::VectorSearchLimits& limits);

}  // namespace kw::api
