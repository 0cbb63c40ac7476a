/*
 * Checks how two ranked hit lists, one per channel, are fused into one. The first test feeds small
 * lists to fuse_search_hits and compares ids, channels and exact scores. The second walks a table
 * of inputs and compares the error text, with an empty text standing for success. Both build their
 * hits with the same helpers, so a hit is just one id byte and a score.
 */
#include "storage/search/hybrid_fusion.h"

#include <gtest/gtest.h>

#include <limits>

namespace kw::storage::hybrid_fusion_test {
namespace {

// Only the last byte varies, so the byte order of these UUIDs is the order of the arguments:
// id('A') sorts before id('B').
std::array<uint8_t, 16> id(uint8_t last) {
  std::array<uint8_t, 16> u{};
  u[15] = last;
  return u;
}

SearchHit hit(uint8_t last, double score) { return SearchHit{id(last), score}; }

std::string failure(const SearchResult<std::vector<FusedSearchHit>>& r) {
  return r ? "" : r.error().to_string();
}

TEST(HybridFusionTest, WorkedExample) {
  const std::vector<SearchHit> text = {hit('A', 9.0), hit('B', 3.0)};
  const std::vector<SearchHit> vector = {hit('B', 0.9), hit('C', 0.5)};
  const auto fused = fuse_search_hits(text, vector, 3);
  ASSERT_TRUE(fused) << failure(fused);
  ASSERT_EQ(fused->size(), 3u);
  EXPECT_EQ((*fused)[0].node_uuid, id('B'));
  EXPECT_EQ((*fused)[0].matched_on, MatchChannel::kTextAndVector);
  // A hit adds 1 / (60 + rank), with ranks from 1. B is second in text (1/62) and first in vector
  // (1/61), which beats A with 1/61 alone and C with 1/62 alone.
  EXPECT_EQ((*fused)[0].score, 1.0 / 62 + 1.0 / 61);
  EXPECT_EQ((*fused)[1].node_uuid, id('A'));
  EXPECT_EQ((*fused)[1].matched_on, MatchChannel::kText);
  EXPECT_EQ((*fused)[1].score, 1.0 / 61);
  EXPECT_EQ((*fused)[2].node_uuid, id('C'));
  EXPECT_EQ(match_channel_name((*fused)[2].matched_on), "vector");
  EXPECT_EQ(match_channel_name(MatchChannel::kTextAndVector), "text+vector");

  // Channel scores do not count: scaled by ten, the same result.
  const std::vector<SearchHit> scaled = {hit('B', 9.0), hit('C', 5.0)};
  const auto again = fuse_search_hits(text, scaled, 3);
  ASSERT_TRUE(again) << failure(again);
  ASSERT_EQ(again->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*again)[i].node_uuid, (*fused)[i].node_uuid);
    EXPECT_EQ((*again)[i].score, (*fused)[i].score);
  }
  // Limit 1 keeps only the best.
  const auto best = fuse_search_hits(std::vector<SearchHit>{hit('A', 1)},
                                     std::vector<SearchHit>{hit('A', 1)}, 1);
  ASSERT_TRUE(best) << failure(best);
  ASSERT_EQ(best->size(), 1u);
  EXPECT_EQ(best->front().matched_on, MatchChannel::kTextAndVector);

  // Equal fused scores come out in UUID order.
  const auto tied = fuse_search_hits(std::vector<SearchHit>{hit('Z', 1)},
                                     std::vector<SearchHit>{hit('C', 1)}, 5);
  // Both hits are first in their own channel, so each scores 1/61. C comes from the vector list
  // and still goes first, so the text channel has no precedence.
  ASSERT_TRUE(tied);
  ASSERT_EQ(tied->size(), 2u);
  EXPECT_EQ((*tied)[0].node_uuid, id('C'));
  EXPECT_TRUE(fuse_search_hits({}, {}, 1)->empty());
}

TEST(HybridFusionTest, RefusesInOrder) {
  const double kNan = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<SearchHit> text;
    std::vector<SearchHit> vector;
    uint64_t limit;
    std::string message;
  };
  const std::string order = "hits must be ordered by descending score then ascending UUID bytes";
  // Several rows hold two faults, and the expected message shows which is found first. Signed
  // zeros count as different scores: -0.0 ranks below +0.0, so going from -0.0 to +0.0 is a rise
  // and is refused although the UUIDs ascend.
  const Case cases[] = {
      {"zero limit", {}, {}, 0, "invalid search limit: must be greater than zero"},
      {"limit above the bound", {}, {}, 10001,
       "search resource limit exceeded for search_results: limit 10000"},
      {"limit at the bound", {}, {}, 10000, ""},
      {"limit + 1 candidates", {hit(1, 3), hit(2, 2), hit(3, 1)}, {}, 2,
       "search resource limit exceeded for search_channel_candidates: limit 2"},
      {"limit candidates", {hit(1, 3), hit(2, 2)}, {}, 2, ""},
      {"NaN before a later duplicate", {hit(1, kNan), hit(1, 1)}, {}, 5,
       "invalid search text_hits: scores must be finite"},
      {"duplicate before a later infinity", {}, {hit(1, 2), hit(1, 2), hit(2, kInf)}, 5,
       "invalid search vector_hits: UUIDs must be unique within a channel"},
      {"infinite, otherwise ordered", {hit(1, kInf), hit(2, 1)}, {}, 5,
       "invalid search text_hits: scores must be finite"},
      {"rising", {hit(1, 1), hit(2, 2)}, {}, 5, "invalid search text_hits: " + order},
      {"equal scores descending UUIDs", {}, {hit(2, 1), hit(1, 1)}, 5,
       "invalid search vector_hits: " + order},
      {"-0.0 then +0.0", {}, {hit(1, -0.0), hit(2, 0.0)}, 5,
       "invalid search vector_hits: " + order},
      {"+0.0 then -0.0", {}, {hit(1, 0.0), hit(2, -0.0)}, 5, ""},
      {"text checked whole first", {hit(1, 1), hit(2, 2)}, {hit(1, kNan)}, 5,
       "invalid search text_hits: " + order},
      {"one node in both", {hit(1, 1)}, {hit(1, 1)}, 5, ""},
  };
  // An accepted case gives "" on both sides. An unexpected refusal therefore prints its own
  // message next to the case name.
  for (const auto& c : cases) {
    EXPECT_EQ(failure(fuse_search_hits(c.text, c.vector, c.limit)), c.message) << c.name;
  }
}

}  // namespace
}  // namespace kw::storage::hybrid_fusion_test
