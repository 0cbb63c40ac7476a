/*
 * Casts Arrow arrays to a target type and compares the result with an array parsed from JSON. The
 * first test covers leaves, lists and structs, where the target decides child names, order and
 * nullability and values that cannot be converted become null. The second covers the two cases
 * that depend on the input's memory: an unchanged type and a slice.
 */
#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include "rel/values/array_cast.h"

namespace kw::rel::array_cast_test {
namespace {

std::shared_ptr<arrow::Array> json(const std::shared_ptr<arrow::DataType>& type,
                                   const std::string& text) {
  auto a = arrow::json::ArrayFromJSONString(type, text);
  // EXPECT is used because ASSERT returns without a value and so cannot stand in a function with a
  // result. On a parse failure the caller gets a null pointer.
  EXPECT_TRUE(a.ok()) << a.status().ToString() << " for " << text;
  return a.ok() ? *a : nullptr;
}

TEST(CastArrayToTypeTest, ListsStructsAndLeaves) {
  const auto list_a = arrow::list(arrow::field("item", arrow::int64(), true));
  // Differs from list_a only in the item field's name and nullability, so the values stay as they
  // are while the type has to change.
  const auto list_b = arrow::list(arrow::field("element", arrow::int64(), false));
  const auto ab = arrow::struct_({arrow::field("a", arrow::int64()), arrow::field("b", arrow::int64())});
  const auto bc = arrow::struct_({arrow::field("b", arrow::utf8()), arrow::field("c", arrow::boolean())});
  struct Case {
    const char* what;
    std::shared_ptr<arrow::Array> input;
    std::shared_ptr<arrow::DataType> target;
    std::shared_ptr<arrow::Array> expected;
  };
  const std::vector<Case> cases = {
      {"a list follows the target's item field", json(list_a, "[[1, 2], null, []]"), list_b,
       json(list_b, "[[1, 2], null, []]")},
      {"integers become their decimal texts", json(arrow::int64(), "[7, -3, null]"), arrow::utf8(),
       json(arrow::utf8(), R"(["7", "-3", null])")},
      {"a text that is no number becomes null", json(arrow::utf8(), R"(["12", "abc"])"),
       arrow::int64(), json(arrow::int64(), "[12, null]")},
      {"struct children by name; missing ones are null, extra ones dropped",
       json(ab, R"([{"a": 1, "b": 2}, null])"), bc, json(bc, R"([{"b": "2", "c": null}, null])")},
      {"nested list of structs", json(arrow::list(ab), R"([[{"a": 1, "b": 5}]])"), arrow::list(bc),
       json(arrow::list(bc), R"([[{"b": "5", "c": null}]])")},
  };
  for (const auto& c : cases) {
    auto out = cast_array_to_type(c.input, c.target);
    ASSERT_TRUE(out.has_value()) << c.what << ": " << out.error().to_string();
    EXPECT_TRUE((*out)->type()->Equals(*c.target)) << c.what;
    EXPECT_TRUE((*out)->Equals(*c.expected)) << c.what << ": " << (*out)->ToString();
  }
}

TEST(CastArrayToTypeTest, SameTypeIsSharedAndSlicesKeepTheirRows) {
  const auto ab = arrow::struct_({arrow::field("a", arrow::int64()), arrow::field("b", arrow::int64())});
  const auto input = json(arrow::int64(), "[1, 2]");
  auto same = cast_array_to_type(input, arrow::int64());
  ASSERT_TRUE(same.has_value());
  // Compares pointers, so a new array with equal contents would not pass.
  EXPECT_EQ(same->get(), input.get());

  // The slice starts at the null row, followed by a = 3, b = 4. A cast that ignored the offset
  // would begin with b = 1 from the row before it.
  const auto sliced = json(ab, R"([{"a": 1, "b": 1}, null, {"a": 3, "b": 4}])")->Slice(1);
  const auto target = arrow::struct_({arrow::field("b", arrow::int64())});
  auto out = cast_array_to_type(sliced, target);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE((*out)->Equals(*json(target, R"([null, {"b": 4}])"))) << (*out)->ToString();
}

}  // namespace
}  // namespace kw::rel::array_cast_test
