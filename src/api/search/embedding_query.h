// The vector channel of find over an embedding space: the nodes of one label whose stored
// embeddings lie closest to a query vector, given or taken from a `similar_to` node, from the
// space's selected complete generation. Reads only, and proves by source snapshots of the node
// table that the graph did not change while it read; at most two attempts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <variant>
#include <vector>

#include "storage/records/search_storage_error.h"
#include "storage/search/embedding_freshness.h"
#include "storage/search/label_scan.h"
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
};

// Hits best first, ties by ascending UUID, at most `limit`.
storage::SearchResult<std::vector<storage::VectorHit>> run_embedding_query(
    const std::filesystem::path& workspace, const EmbeddingQuery& query,
    const storage::VectorSearchLimits& limits);

}  // namespace kw::api
