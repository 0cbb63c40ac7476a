/*
 * Merges a text and a vector hit list into one ranking by position. Both lists must first pass the
 * channel checks, since a hit's place in its span is the only rank information used. Both are then
 * added into one map keyed by UUID, which gathers a node's score and the channels that found it,
 * and its entries become hits that are sorted and cut to the limit.
 */
#include "storage/search/hybrid_fusion.h"

#include <cmath>
#include <map>
#include <set>
#include <string>

#include "storage/search/search_request.h"

namespace kw::storage {

namespace {

using FE = SearchStorageError;

constexpr uint32_t kRankOffset = 60;

struct Contribution {
  double score = 0.0;
  bool in_text = false;
  bool in_vector = false;
};

// Runs once per channel on the same map, so a node found by both gets the sum. Ranks start at 1:
// first in text and third in vector gives 1/61 + 1/63, about 0.0323, against 0.0164 for first
// place in one channel.
void add_ranks(std::span<const SearchHit> hits, bool text,
               std::map<std::array<uint8_t, 16>, Contribution>& fused) {
  uint32_t rank = 0;
  for (const auto& hit : hits) {
    ++rank;
    auto& entry = fused[hit.node_uuid];
    entry.score += 1.0 / static_cast<double>(kRankOffset + rank);
    (text ? entry.in_text : entry.in_vector) = true;
  }
}

}  // namespace

std::string_view match_channel_name(MatchChannel channel) {
  switch (channel) {
    case MatchChannel::kText:
      return "text";
    case MatchChannel::kVector:
      return "vector";
    case MatchChannel::kTextAndVector:
      return "text+vector";
  }
  return "text";
}

SearchResult<void> validate_search_channel(std::span<const SearchHit> hits, std::string_view name,
                                           uint64_t depth) {
  if (hits.size() > depth) {
    return search_fail(FE::resource_exhausted("search_channel_candidates", depth));
  }
  std::set<std::array<uint8_t, 16>> seen;
  for (const auto& hit : hits) {
    // Comes before the order check, because NaN compares false with everything and would make that
    // check meaningless.
    if (!std::isfinite(hit.score)) {
      return search_fail(FE::invalid_selector(std::string(name), "scores must be finite"));
    }
    // A repeated UUID would collect two ranks from a single channel.
    if (!seen.insert(hit.node_uuid).second) {
      return search_fail(
          FE::invalid_selector(std::string(name), "UUIDs must be unique within a channel"));
    }
  }
  if (!is_strict_hit_order(hits)) {
    return search_fail(FE::invalid_selector(
        std::string(name), "hits must be ordered by descending score then ascending UUID bytes"));
  }
  return {};
}

SearchResult<std::vector<FusedSearchHit>> fuse_search_hits(std::span<const SearchHit> text_hits,
                                                           std::span<const SearchHit> vector_hits,
                                                           uint64_t limit) {
  if (limit == 0) {
    return search_fail(FE::invalid_selector("limit", "must be greater than zero"));
  }
  if (limit > kSearchResultBound) {
    return search_fail(FE::resource_exhausted("search_results", kSearchResultBound));
  }
  // The limit doubles as the channel depth: a longer list is refused, not cut. Empty lists pass.
  if (auto ok = validate_search_channel(text_hits, "text_hits", limit); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = validate_search_channel(vector_hits, "vector_hits", limit); !ok) {
    return std::unexpected(ok.error());
  }
  std::map<std::array<uint8_t, 16>, Contribution> fused;
  add_ranks(text_hits, true, fused);
  add_ranks(vector_hits, false, fused);
  std::vector<FusedSearchHit> out;
  out.reserve(fused.size());
  for (const auto& [uuid, entry] : fused) {
    const MatchChannel channel = entry.in_text && entry.in_vector ? MatchChannel::kTextAndVector
                                 : entry.in_text                  ? MatchChannel::kText
                                                                  : MatchChannel::kVector;
    out.push_back(FusedSearchHit{uuid, entry.score, channel});
  }
  sort_search_hits(std::span<FusedSearchHit>(out));
  // Cut only after sorting, as the channels may hold up to twice `limit` distinct nodes. With
  // limit 2, text A, B and vector C, B, node B leads with 2/62 although it is second in both.
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace kw::storage
