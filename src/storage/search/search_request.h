// The one check of a search request before any artifact is opened: which kind of search it asks
// for, and that its label, space, text query and query vector are each acceptable to the parts
// that will use them. It keeps nothing and changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "storage/records/search_storage_error.h"
#include "storage/text/text_limits.h"
#include "storage/vectors/vector_search_limits.h"

namespace kw::storage {

inline constexpr uint64_t kSearchResultBound = 10'000;

struct SearchLimits {
  TextLimits text;
  VectorSearchLimits vector;
};

// Borrowed from the caller; a present but empty query or vector still counts as given.
struct SearchRequest {
  std::string_view label;
  std::optional<std::string_view> query;
  std::optional<std::span<const float>> vector;
  std::optional<std::string_view> space;
  uint64_t limit = 0;
  uint32_t label_id = 0;  // for the search that follows
};

struct SearchQuery {
  enum class Kind : uint8_t { kText, kVector, kHybrid };
  Kind kind = Kind::kText;
  std::string_view query;         // untrimmed; text and hybrid
  std::span<const float> vector;  // vector and hybrid
  std::string_view space;         // vector and hybrid
};

SearchResult<SearchQuery> validate_search_request(const SearchRequest& request,
                                                  const SearchLimits& limits);

}  // namespace kw::storage
