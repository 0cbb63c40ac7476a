// One vector query against the published vector artifact of a label and a space, proved
// against concurrent graph writes by source snapshots of the node table; at most two attempts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "storage/records/search_storage_error.h"
#include "storage/vectors/cosine_search.h"
#include "storage/vectors/vector_search_limits.h"

namespace kw::storage {

// Steps between the reads of one attempt, for tests that write meanwhile.
using VectorSearchStep = std::function<void(std::string_view step)>;

// No published version gives no hits. With a cache, unchanged files are not decoded again.
SearchResult<std::vector<VectorHit>> run_bounded_vector_search(
    const std::filesystem::path& workspace, std::string_view label, std::string_view space,
    uint32_t label_id, std::span<const float> query, uint64_t limit,
    const VectorSearchLimits& limits, DecodedFileCache* cache = nullptr,
    const VectorSearchStep& on_step = {});

// The same with `node`'s stored row as the query, read from the version each attempt searches,
// with the attempt's members of the label: the node must be one ("node does not belong to the
// requested label") and have a row there ("node has no vector in the selected complete
// generation"). The row is checked as a caller's vector would be, and only then the limit.
SearchResult<std::vector<VectorHit>> run_bounded_similar_to_search(
    const std::filesystem::path& workspace, std::string_view label, std::string_view space,
    uint32_t label_id, const NodeUuidBytes& node, uint64_t limit,
    const VectorSearchLimits& limits, DecodedFileCache* cache = nullptr,
    const VectorSearchStep& on_step = {});

}  // namespace kw::storage
