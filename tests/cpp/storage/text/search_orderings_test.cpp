/*
 * Checks the orderings used for search hits, queued lineages and embedding rows. Hits are compared
 * in both directions, tested for strict order and then sorted. The lineage and row tests pass
 * structs defined here to the sort functions, which therefore depend on field names and not on one
 * fixed type.
 */
#include "storage/text/search_orderings.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace kw::storage::search_orderings_test {
namespace {

// Sets only the outer bytes. A difference in the first is met at once, while one in the last
// counts only if all sixteen are compared.
std::array<uint8_t, 16> uuid(uint8_t first, uint8_t last) {
  std::array<uint8_t, 16> u{};
  u[0] = first;
  u[15] = last;
  return u;
}

// The sign matters because the hit order places the two NaNs at opposite ends.
double nan_with_sign(bool negative) {
  const double n = std::numeric_limits<double>::quiet_NaN();
  return negative ? -n : n;
}

TEST(SearchOrderingsTest, HitPairs) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    SearchHit first;  // ranks before `second`
    SearchHit second;
  };
  // Higher scores come first and equal scores go by ascending UUID. Where the score must decide,
  // the first hit has the larger UUID, so a false tie would reverse the pair. This shows that 0.0
  // ranks before -0.0, although == calls them equal, and that positive NaN ranks before infinity
  // and negative NaN after minus infinity.
  const Case cases[] = {
      {{uuid(0, 1), 0.5}, {uuid(0, 2), 0.5}},
      {{uuid(0xff, 0xff), 1.0}, {uuid(0, 0), 0.9}},
      {{uuid(9, 9), 0.0}, {uuid(0, 0), -0.0}},
      {{uuid(0x7f, 0), 0.5}, {uuid(0x80, 0), 0.5}},  // unsigned bytes, not signed halves
      {{uuid(9, 9), nan_with_sign(false)}, {uuid(0, 0), inf}},
      {{uuid(9, 9), -inf}, {uuid(0, 0), nan_with_sign(true)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_search_hits(c.first, c.second), std::strong_ordering::less);
    EXPECT_EQ(compare_search_hits(c.second, c.first), std::strong_ordering::greater);
  }
  EXPECT_EQ(compare_search_hits(SearchHit{uuid(1, 1), 0.5}, SearchHit{uuid(1, 1), 0.5}),
            std::strong_ordering::equal);
}

TEST(SearchOrderingsTest, StrictHitOrder) {
  using Hits = std::vector<SearchHit>;
  struct Case {
    Hits hits;
    bool strict;
  };
  // Strict means that each hit ranks before the next. An exact duplicate therefore fails, while an
  // empty list or a single hit passes.
  const Case cases[] = {
      {{}, true},
      {{{uuid(0, 1), 0.2}}, true},
      {{{uuid(0, 5), 0.9}, {uuid(0, 1), 0.5}, {uuid(0, 2), 0.5}}, true},
      {{{uuid(0, 5), 0.9}, {uuid(0, 2), 0.5}, {uuid(0, 1), 0.5}}, false},
      {{{uuid(0, 1), 0.5}, {uuid(0, 1), 0.5}}, false},
      {{{uuid(0, 1), 0.4}, {uuid(0, 2), 0.5}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_strict_hit_order(std::span<const SearchHit>(c.hits)), c.strict);
  }
  // UUID 1 appears twice but with scores 0.1 and 0.5, so these are different hits and the sorted
  // list is still strict.
  Hits shuffled = {{uuid(0, 2), 0.5}, {uuid(0, 1), 0.1}, {uuid(0, 1), 0.5}, {uuid(0, 3), 0.9}};
  sort_search_hits(std::span<SearchHit>(shuffled));
  EXPECT_TRUE(is_strict_hit_order(std::span<const SearchHit>(shuffled)));
  EXPECT_EQ(shuffled.front().node_uuid, uuid(0, 3));
  EXPECT_EQ(shuffled.back().score, 0.1);
}

struct Lineage {
  uint64_t deadline_seconds = 0;
  uint32_t deadline_nanos = 0;
  std::array<uint8_t, 32> compatibility_id{};
  int collected = 0;  // carried along, never compared
};

TEST(SearchOrderingsTest, LineageQueue) {
  std::array<uint8_t, 32> low{};
  std::array<uint8_t, 32> high{};
  high[0] = 0xa0;
  std::vector<Lineage> entries = {
      {5, 2, low, 0}, {5, 1, high, 1}, {4, 999'999'999, high, 2},
      {5, 2, low, 3},  // equal to the first: stays behind it
      {5, 1, low, 4},
  };
  // Seconds decide first, then nanoseconds, then the id. Entry 2 leads with 4 seconds despite its
  // large nanosecond part, entry 4 precedes 1 by its lower id, and 0 and 3 tie, so they keep their
  // input order.
  sort_queued_lineages(std::span<Lineage>(entries));
  std::vector<int> order;
  for (const auto& e : entries) order.push_back(e.collected);
  EXPECT_EQ(order, (std::vector<int>{2, 4, 1, 0, 3}));
}

struct Row {
  std::array<uint8_t, 16> node_uuid{};
  std::vector<float> vector;
};

TEST(SearchOrderingsTest, EmbeddingRows) {
  std::vector<Row> rows = {{uuid(3, 0), {1}}, {uuid(2, 0), {2}}, {uuid(3, 0), {3}},
                           {uuid(1, 0), {4}}};
  // Rows 0 and 2 share a UUID but hold different vectors, so only the UUID counts. The checks
  // after the sort leave the order of these two open.
  EXPECT_EQ(compare_embedding_rows(rows[0], rows[2]), std::strong_ordering::equal);
  sort_embedding_rows(std::span<Row>(rows));
  EXPECT_EQ(rows[0].node_uuid, uuid(1, 0));
  EXPECT_EQ(rows[1].node_uuid, uuid(2, 0));
  EXPECT_EQ(rows[2].node_uuid, uuid(3, 0));
  EXPECT_EQ(rows[3].node_uuid, uuid(3, 0));
}

}  // namespace
}  // namespace kw::storage::search_orderings_test
