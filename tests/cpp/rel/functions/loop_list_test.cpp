#include <arrow/api.h>
#include <gtest/gtest.h>

#include "function_fixture.h"
#include "rel/functions/loop_list_function.h"
#include "rel/values/het_value.h"

namespace kw::rel::loop_list_test {
namespace {

using testing::arr;

// A value as a query sees it: mixed-kind values decoded at every level, lists as "[a, b]".
std::string plain(std::shared_ptr<arrow::Scalar> s) {
  s = normalize_het_scalar(std::move(s));
  if (!s->is_valid) return "null";
  if (s->type->id() != arrow::Type::LIST) return s->ToString();
  const auto& items = *static_cast<const arrow::ListScalar&>(*s).value;
  std::string out = "[";
  for (int64_t k = 0; k < items.length(); ++k) {
    if (k > 0) out += ", ";
    out += plain(*items.GetScalar(k));
  }
  return out + "]";
}

// The walked lists of every row, or the error text.
std::string walk(const std::shared_ptr<arrow::Array>& operand) {
  const auto f = loop_list_function("list comprehension");
  relational::ScalarFunctionArgs a;
  a.args = {operand};
  a.num_rows = operand->length();
  auto out = f->invoke(a);
  if (!out) return out.error().to_string();
  const auto lists = out->make_array();
  const auto planned = f->return_type({operand->type()});
  EXPECT_TRUE(planned && lists->type()->Equals(**planned)) << lists->type()->ToString();
  std::string text;
  for (int64_t r = 0; r < lists->length(); ++r) {
    text += (r > 0 ? " " : "") + plain(*lists->GetScalar(r));
  }
  return text;
}

std::shared_ptr<arrow::DataType> variants(const arrow::DataTypeVector& types) {
  arrow::FieldVector fields{arrow::field("__het_tag", arrow::int8(), false)};
  for (size_t i = 0; i < types.size(); ++i) {
    fields.push_back(arrow::field("__het_value_" + std::to_string(i), types[i], true));
  }
  return arrow::struct_(fields);
}

TEST(CypherLoopListTest, RowsGiveTheirListsUnderOneItemType) {
  const auto i64 = arrow::int64();
  const auto ints_or_text = variants({arrow::list(i64), arrow::utf8()});
  const auto two_lists = variants({arrow::list(i64), arrow::list(arrow::utf8()), arrow::utf8()});
  const auto nested = variants({arrow::list(arrow::list(i64)), arrow::list(arrow::utf8())});
  const std::string het_list = R"({"__het_tag":4,"__het_list":[)" + testing::het_int(1) + "," +
                               testing::het_str("a") + "]}";
  struct Case {
    const char* what;
    std::shared_ptr<arrow::DataType> type;
    std::string rows;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"one list variant keeps its item type", ints_or_text,
       R"([{"__het_tag":0,"__het_value_0":[1,2]}, null, {"__het_tag":0,"__het_value_0":[]}])",
       "[1, 2] null []"},
      {"lists of different item types", two_lists,
       R"([{"__het_tag":0,"__het_value_0":[1,null]}, {"__het_tag":1,"__het_value_1":["a"]}])",
       "[1, null] [a]"},
      {"nested lists beside texts", nested,
       R"([{"__het_tag":0,"__het_value_0":[[1],[]]}, {"__het_tag":1,"__het_value_1":["b"]}])",
       "[[1], []] [b]"},
      {"a row that holds text", two_lists,
       R"([{"__het_tag":1,"__het_value_1":["a"]}, {"__het_tag":2,"__het_value_2":"s"}])",
       "Execution error: invalid argument type: list comprehension requires a list or null, got "
       "String"},
      {"the fixed form's list", testing::het1(), "[" + het_list + ", null]", "[1, a] null"},
      {"the fixed form's integer", testing::het1(), "[" + testing::het_int(3) + "]",
       "Execution error: invalid argument type: list comprehension requires a list or null, got "
       "Integer"},
      {"the fixed form's map", testing::het1(), R"([{"__het_tag":5,"__het_map":[]}])",
       "Execution error: invalid argument type: list comprehension requires a list or null, got "
       "Map"},
      {"integers that are all null", i64, "[null, null]", "null null"},
      {"an integer", i64, "[null, 4]",
       "Execution error: invalid argument type: list comprehension requires a list or null, got "
       "Integer"},
      {"nulls", arrow::null(), "[null]", "null"},
      {"a large list", arrow::large_list(i64), "[[5], null]", "[5] null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walk(arr(c.type, c.rows)), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace kw::rel::loop_list_test
