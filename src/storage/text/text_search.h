// Ranked retrieval from one text index version: the request checks and one search of a checked
// index, ranked by BM25 and put into hit order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <xapian.h>

#include "storage/records/search_storage_error.h"
#include "storage/text/search_orderings.h"
#include "storage/text/text_limits.h"

namespace kw::storage {

class DecodedFileCache;

// The query analyses to at least one token within its bounds, and 0 < limit <= text_results.
SearchResult<void> validate_text_find_request(std::string_view query, uint64_t limit,
                                              const TextLimits& limits);
// The same checks, giving the query's terms as `analyze_text_query` does.
SearchResult<std::vector<std::string>> analyze_text_find_request(std::string_view query,
                                                                 uint64_t limit,
                                                                 const TextLimits& limits);

SearchStorageError text_search_error(const std::filesystem::path& dir, const Xapian::Error& error);
SearchStorageError stored_uuid_read_error(const std::filesystem::path& dir,
                                          const Xapian::Error& error);

struct CheckedTextIndex;

// Searches the full index at `dir`, built for `properties`, after the checks of verification.
// Hits rank by score then UUID: documents are stored in UUID order, so ties break by document id
// and only `limit` hits are ever collected.
SearchResult<std::vector<SearchHit>> search_checked_text_index(const CheckedTextIndex& index,
                                                               const std::filesystem::path& dir,
                                                               std::string_view query,
                                                               uint64_t limit,
                                                               const TextLimits& limits);
// The same search for the terms `analyze_text_query` gave for the query.
SearchResult<std::vector<SearchHit>> search_checked_text_terms(const CheckedTextIndex& index,
                                                               const std::filesystem::path& dir,
                                                               std::span<const std::string> tokens,
                                                               uint64_t limit,
                                                               const TextLimits& limits);
SearchResult<std::vector<SearchHit>> search_text_index_dir(const std::filesystem::path& dir,
                                                           std::span<const std::string> properties,
                                                           std::string_view query, uint64_t limit,
                                                           const TextLimits& limits,
                                                           DecodedFileCache* cache = nullptr);

}  // namespace kw::storage
