#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include "rel/values/het_value.h"
#include "rel/values/user_values.h"

namespace kw::rel::user_values_test {
namespace {

std::shared_ptr<arrow::Array> json(const std::shared_ptr<arrow::DataType>& type,
                                   const std::string& text) {
  auto a = arrow::json::ArrayFromJSONString(type, text);
  EXPECT_TRUE(a.ok()) << a.status().ToString() << " for " << text;
  return a.ok() ? *a : nullptr;
}

// Each tagged row becomes the union member its tag names; a null row is a null of the first
// member; sliced inputs keep their own rows.
TEST(UserValuesTest, TaggedValuesBecomeUnionsOfTheirKinds) {
  const auto het = het_value_type(1);
  const auto readable = user_value_type(het);
  const auto node = arrow::struct_({arrow::field("name", arrow::utf8()), arrow::field("v", het)});
  struct Case {
    const char* what;
    std::shared_ptr<arrow::Array> input;
    std::string expected;  // JSON of the readable type
  };
  const auto rows = json(het, R"([
      {"__het_tag": 0, "__het_int": 7, "__het_key": 7.0},
      {"__het_tag": 2, "__het_str": "x"},
      null,
      {"__het_tag": 4, "__het_list": [{"__het_tag": 3, "__het_bool": true}, null]},
      {"__het_tag": 5, "__het_map": [{"__het_mkey": "a", "__het_mval": {"__het_tag": 1, "__het_float": 2.5}}]}
  ])");
  const std::vector<Case> cases = {
      {"every kind", rows,
       R"([[0, 7], [2, "x"], [0, null], [4, [[3, true], [0, null]]], [5, [["a", [1, 2.5]]]]])"},
      {"a slice", rows->Slice(1, 3), R"([[2, "x"], [0, null], [4, [[3, true], [0, null]]]])"},
  };
  for (const auto& c : cases) {
    auto out = to_user_values(c.input);
    ASSERT_TRUE(out.ok()) << c.what << ": " << out.status().ToString();
    ASSERT_TRUE((*out)->ValidateFull().ok()) << c.what;
    const auto want = json(readable, c.expected);
    EXPECT_TRUE((*out)->Equals(*want)) << c.what << ": " << (*out)->ToString();
  }
  // Inside a struct (an entity's property) and a list, also from an offset.
  const auto nodes = json(node, R"([{"name": "a", "v": {"__het_tag": 0, "__het_int": 1}},
                                    {"name": "b", "v": {"__het_tag": 2, "__het_str": "s"}}])");
  auto inner = to_user_values(nodes->Slice(1, 1));
  ASSERT_TRUE(inner.ok());
  EXPECT_TRUE((*inner)->Equals(*json(user_value_type(node), R"([{"name": "b", "v": [2, "s"]}])")))
      << (*inner)->ToString();
  // A column with nothing tagged in it leaves as it is.
  const auto plain = json(arrow::list(arrow::int64()), "[[1, 2]]");
  auto same = to_user_values(plain);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->get(), plain.get());
}

// A stored property of mixed kinds is in the tagged-variant form, its members numbered by
// place: the union names them by kind as it names the fixed form's, a second member of one kind
// by its tag as well.
TEST(UserValuesTest, VariantMembersAreNamedByTheirKinds) {
  const auto date = arrow::struct_({arrow::field("epoch_day", arrow::int64())});
  const auto duration = arrow::struct_(
      {arrow::field("months", arrow::int64()), arrow::field("days", arrow::int64()),
       arrow::field("seconds", arrow::int64()), arrow::field("nanos", arrow::int64())});
  struct Case {
    std::vector<std::shared_ptr<arrow::DataType>> members;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {{arrow::int64(), arrow::float64(), arrow::utf8(), arrow::boolean()},
       {"int", "float", "string", "bool"}},
      {{arrow::utf8(), arrow::list(arrow::int64()), arrow::list(arrow::utf8())},
       {"string", "list", "list_2"}},
      {{arrow::int64(), date, duration, arrow::list(date)}, {"int", "date", "duration", "list"}},
      {{arrow::fixed_size_binary(16), arrow::int64()}, {"value_0", "int"}},
  };
  for (const auto& c : cases) {
    arrow::FieldVector fields{arrow::field("__het_tag", arrow::int8(), false)};
    for (size_t i = 0; i < c.members.size(); ++i) {
      fields.push_back(arrow::field("__het_value_" + std::to_string(i), c.members[i]));
    }
    const auto readable = user_value_type(arrow::struct_(fields));
    ASSERT_EQ(readable->id(), arrow::Type::DENSE_UNION) << readable->ToString();
    std::vector<std::string> names;
    for (const auto& f : readable->fields()) names.push_back(f->name());
    EXPECT_EQ(names, c.names) << readable->ToString();
  }
}

}  // namespace
}  // namespace kw::rel::user_values_test
