/*
 * Checks small helpers that need no engine: selector normalisation, the rank order of find rows,
 * bulk lookup in a sorted key set, and property name rules. Most checks are tables of inputs with
 * their expected answers. The lookup test instead derives its answer from a plain binary search
 * per key.
 */
#include "api/engine/verb_helpers.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kw::api::verb_helpers_test {
namespace {

// Only the last byte varies, so these UUIDs sort by the number given.
Uuid uuid_of(uint8_t last) {
  Uuid::Bytes bytes{};
  bytes[15] = last;
  return Uuid(bytes);
}

TEST(VerbHelpersTest, WildcardSelector) {
  // Only the exact text "*" means no selector. An empty string stays a selector of its own and is
  // not treated as absent.
  EXPECT_EQ(normalize_wildcard_selector("*"), std::nullopt);
  EXPECT_EQ(normalize_wildcard_selector("**"), "**");
  EXPECT_EQ(normalize_wildcard_selector(""), "");
  EXPECT_EQ(normalize_wildcard_selector(std::nullopt), std::nullopt);
}

TEST(VerbHelpersTest, RankOrder) {
  struct Case {
    std::vector<CanonicalFindRow> rows;
    bool out_of_order;
  };
  // Scores must fall, and rows with equal scores must have strictly rising UUIDs, so a repeated
  // row is out of order. Zero ranks above negative zero: 0.0 then -0.0 is in order, while -0.0
  // then 0.0 is not, even though its UUIDs rise and == calls the scores equal.
  const Case cases[] = {
      {{}, false},
      {{{uuid_of(1), 0.9, 0}}, false},
      {{{uuid_of(1), 0.9, 0}, {uuid_of(2), 0.9, 0}, {uuid_of(0), 0.5, 0}}, false},
      {{{uuid_of(1), 0.9, 0}, {uuid_of(1), 0.9, 0}}, true},
      {{{uuid_of(2), 0.9, 0}, {uuid_of(1), 0.9, 0}}, true},
      {{{uuid_of(1), 0.5, 0}, {uuid_of(2), 0.9, 0}}, true},
      {{{uuid_of(1), 0.0, 0}, {uuid_of(2), -0.0, 0}}, false},
      {{{uuid_of(1), -0.0, 0}, {uuid_of(2), 0.0, 0}}, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(find_rows_out_of_rank_order(cases[i].rows), cases[i].out_of_order) << i;
  }
}

// Keys looked up in ascending order, from dense runs to lone keys far apart, answer as a
// search of each key alone would.
TEST(VerbHelpersTest, ContainsAllSortedMatchesOneSearchPerKey) {
  std::vector<SortedNodeUuids::Key> held;
  // Ten groups of 100 keys in ascending order, with second parts 0, 3, up to 297. For example, i =
  // 513 gives {5, 39}. The gaps of three leave room for missing keys: {0, 31} falls between {0,
  // 30} and {0, 33}, and {8, 1} just after {8, 0}.
  for (uint64_t i = 0; i < 1000; ++i) held.push_back({i / 100, (i % 100) * 3});
  const SortedNodeUuids set(held);
  using Keys = std::vector<SortedNodeUuids::Key>;
  struct Case {
    std::string name;
    Keys wanted;
  };
  const Case cases[] = {
      {"none", {}},
      {"every key", held},
      {"the first and the last", {held.front(), held.back()}},
      {"repeats", {held[5], held[5], held[700], held[700]}},
      {"far apart", {held[1], held[513], held[998]}},
      {"before every key", {{0, 0}, {0, 0}}},
      {"missing below the first", {SortedNodeUuids::Key{0, 0}, {0, 1}}},
      {"missing between two", {held[10], {0, 31}, held[20]}},
      {"missing past the last", {held[0], held.back(), {10, 0}}},
      {"missing after a long gap", {held[0], {8, 1}}},
  };
  for (const auto& c : cases) {
    // Starts as true, so an empty list of wanted keys counts as contained.
    bool each = true;
    for (const auto& key : c.wanted) {
      each = each && std::binary_search(held.begin(), held.end(), key);
    }
    EXPECT_EQ(set.contains_all_sorted(c.wanted), each) << c.name;
  }
}

TEST(VerbHelpersTest, PropertyNames) {
  // One bad name spoils the whole list. Bad here are an empty name, the name node_uuid, a control
  // character and text that is not in NFC.
  EXPECT_FALSE(has_invalid_property_name({"name", "age"}));
  EXPECT_TRUE(has_invalid_property_name({"name", ""}));
  EXPECT_TRUE(has_invalid_property_name({"node_uuid"}));
  EXPECT_TRUE(has_invalid_property_name({"a\x01"}));
  EXPECT_TRUE(has_invalid_property_name({"e\xCC\x81"}));  // decomposed: not NFC
}

}  // namespace
}  // namespace kw::api::verb_helpers_test
