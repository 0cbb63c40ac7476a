/*
 * Runs the string and string_view joins over one table, so both must give the same text.
 */
#include "contract/text_join.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kw::text_join_test {
namespace {

TEST(TextJoinTest, BothFormsJoinAlike) {
  struct Case {
    std::vector<std::string> items;
    std::string separator;
    std::string expected;
  };
  // Empty items still get their separators: two empty items joined by "; " give "; ", while no
  // items give nothing.
  const std::vector<Case> cases = {
      {{}, ", ", ""},
      {{}, "", ""},
      {{"only"}, ", ", "only"},
      {{"a", "", "b"}, ", ", "a, , b"},
      {{"a", "b", "c"}, "", "abc"},
      {{"", ""}, "; ", "; "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_strings(c.items, c.separator), c.expected);
    const std::vector<std::string_view> views(c.items.begin(), c.items.end());
    EXPECT_EQ(join_str_slices(views, c.separator), c.expected);
  }
}

}  // namespace
}  // namespace kw::text_join_test
