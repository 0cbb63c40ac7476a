// The vector channel of find over the vectors `index` stores for a label under a space name,
// for a name that is no embedding alias: the caller's vector or a `similar_to` node's stored
// one, scored by the bounded vector search against the index's current version.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "api/engine/engine.h"
#include "contract/error.h"
#include "storage/records/search_storage_error.h"
#include "storage/search/label_scan.h"
#include "storage/vectors/cosine_search.h"
#include "storage/vectors/vector_search_limits.h"

namespace kw::api {

// Whether the label has a published vector index under `space` and no embedding alias of that
// name would answer before it. A published index that cannot be read is reported.
Result<bool> vector_index_answers(const KnotWright& engine, std::string_view label,
                                  std::string_view space);

struct VectorIndexQuery {
  std::string_view label;
  uint32_t label_id = 0;
  std::string_view space;
  // The caller's vector, or the node whose stored vector is the query.
  std::variant<std::span<const float>, storage::NodeUuidBytes> form;
  uint64_t limit = 0;
};

// Hits best first, ties by ascending UUID, at most `limit`; only current members of the label.
storage::SearchResult<std::vector<storage::VectorHit>> run_vector_index_query(
    const KnotWright& engine, const VectorIndexQuery& query,
    const storage::VectorSearchLimits& limits);

}  // namespace kw::api
