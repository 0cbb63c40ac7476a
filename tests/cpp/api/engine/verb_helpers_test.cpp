#include "api/engine/verb_helpers.h"

#include <gtest/gtest.h>

namespace kw::api::verb_helpers_test {
namespace {

Uuid uuid_of(uint8_t last) {
  Uuid::Bytes bytes{};
  bytes[15] = last;
  return Uuid(bytes);
}

TEST(VerbHelpersTest, WildcardSelector) {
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

TEST(VerbHelpersTest, PropertyNames) {
  EXPECT_FALSE(has_invalid_property_name({"name", "age"}));
  EXPECT_TRUE(has_invalid_property_name({"name", ""}));
  EXPECT_TRUE(has_invalid_property_name({"node_uuid"}));
  EXPECT_TRUE(has_invalid_property_name({"a\x01"}));
  EXPECT_TRUE(has_invalid_property_name({"e\xCC\x81"}));  // decomposed: not NFC
}

}  // namespace
}  // namespace kw::api::verb_helpers_test
