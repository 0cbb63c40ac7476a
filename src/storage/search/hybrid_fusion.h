// Reciprocal rank fusion of a text and a vector channel: only a node's positions in the two
// lists count, never the channel scores, so scores of different scales are never compared.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "storage/records/search_storage_error.h"
#include "storage/text/search_orderings.h"

namespace kw::storage {

enum class MatchChannel : uint8_t { kText = 0, kVector = 1, kTextAndVector = 2 };

// "text", "vector" or "text+vector".
std::string_view match_channel_name(MatchChannel channel);

struct FusedSearchHit {
  std::array<uint8_t, 16> node_uuid{};
  double score = 0;
  MatchChannel matched_on = MatchChannel::kText;
};

// At most `depth` hits, finite scores, each UUID once, best first and ties by ascending UUID;
// failures name the channel as `name`.
SearchResult<void> validate_search_channel(std::span<const SearchHit> hits, std::string_view name,
                                           uint64_t depth);

// Each hit adds 1 / (60 + its rank) to its node; the first `limit` fused hits, best first.
SearchResult<std::vector<FusedSearchHit>> fuse_search_hits(std::span<const SearchHit> text_hits,
                                                           std::span<const SearchHit> vector_hits,
                                                           uint64_t limit);

}  // namespace kw::storage
