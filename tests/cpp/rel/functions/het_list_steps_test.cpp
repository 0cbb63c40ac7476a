/*
 * Calls the steps behind heterogeneous lists directly on small arrays, scalars and types: the
 * validity bits, the child column of one tag, and the reading of element types and map keys. Each
 * step is checked on its own, without assembling a whole list.
 */
#include "rel/functions/het_list_steps.h"

#include <arrow/api.h>
#include <arrow/util/bit_util.h>
#include <gtest/gtest.h>

#include "function_fixture.h"
#include "rel/values/het_arrays.h"

namespace kw::rel::het_list_steps_test {
namespace {

using testing::arr;
using testing::sc;

TEST(HetListStepsTest, DynamicListValidityIsRowMajor) {
  const auto x = arr(arrow::int64(), "[1, null, 3, 4]");
  const auto always_null = arr(arrow::utf8(), "[null, null, null, null]");
  const auto y = arr(arrow::boolean(), "[true, true, null, false]");
  auto bits = dynamic_het_list_validity({x, always_null, y}, 4);
  ASSERT_TRUE(bits.has_value()) << bits.error().to_string();
  std::string out;
  for (int64_t i = 0; i < 12; ++i) out += arrow::bit_util::GetBit((*bits)->data(), i) ? '1' : '0';
  // The bit for row r and argument c sits at r * 3 + c. Row 1 has a null x and a true y, hence
  // 001; row 3 ends in 1 because a false value is still a valid one.
  EXPECT_EQ(out, "101" "001" "100" "101");
}

TEST(HetListStepsTest, ChildByTagTakesOnlyItsOwnElements) {
  const auto null_int = arrow::MakeNullScalar(arrow::int64());
  const auto null_text = arrow::MakeNullScalar(arrow::utf8());
  const std::vector<ScalarPtr> values = {sc(arrow::int64(), "1"), sc(arrow::utf8(), "\"a\""),
                                         sc(arrow::int64(), "7")};
  // The last element has no variant: it fills no field.
  const std::vector<int8_t> tags = {0, 1, -1};
  // Each child is as long as the input and null wherever the tag differs, so positions stay
  // aligned. The 7 is an int64 but carries tag -1, so ints becomes 1, null, null.
  const auto ints = het_child_by_tag(tags, values, 0, null_int);
  const auto texts = het_child_by_tag(tags, values, 1, null_text);
  ASSERT_EQ(ints.size(), 3u);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(ints[0]->ToString(), "1");
  EXPECT_FALSE(ints[1]->is_valid);
  EXPECT_FALSE(ints[2]->is_valid);
  EXPECT_FALSE(texts[0]->is_valid);
  EXPECT_EQ(texts[1]->ToString(), "a");
  EXPECT_FALSE(texts[2]->is_valid);
}

std::string type_names(const std::vector<std::shared_ptr<arrow::DataType>>& types) {
  std::string out;
  for (const auto& t : types) out += (out.empty() ? "" : ",") + t->ToString();
  return out;
}

TEST(HetListStepsTest, ElementAndVariantTypes) {
  const auto variants = het_variant_list_type({arrow::date32(), arrow::int64()});
  const auto variant_item = static_cast<const arrow::ListType&>(*variants).value_type();
  struct Case {
    relational::DataTypes args;
    std::string expected;
  };
  // A list gives its item type, a variant list gives each of its variants, and a non-list operand
  // gives its own type. Null types add nothing, so a list of nulls leaves no types at all.
  const std::vector<Case> cases = {
      {{arrow::list(arrow::int64()), arrow::null()}, "int64"},
      {{variants}, "date32[day],int64"},
      {{arrow::utf8(), arrow::large_list(arrow::boolean())}, "string,bool"},
      {{arrow::list(arrow::null())}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(type_names(list_plus_element_types(c.args)), c.expected);
  EXPECT_EQ(type_names(het_value_field_types(*variant_item)), "date32[day],int64");
  const auto plain = arrow::struct_({arrow::field("b", arrow::int64()), arrow::field("a", arrow::utf8())});
  // An ordinary struct is a map, not a set of variants. Its keys come in field order, b before a,
  // and are not sorted.
  EXPECT_TRUE(het_value_field_types(*plain).empty());
  EXPECT_EQ(map_key_names(*plain), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(map_key_names(*arrow::int64()).empty());
}

}  // namespace
}  // namespace kw::rel::het_list_steps_test
