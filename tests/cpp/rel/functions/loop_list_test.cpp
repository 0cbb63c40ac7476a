/*
 * Tests the functions that turn a column of mixed-kind values into lists to loop over, and the one
 * that brings several column types under a single type. Rows are decoded by plain into the values
 * a query would see, so the tests compare meaning and not encoding. The array type is also checked
 * against the type planned from the input types alone. Non-list rows are the main failure case,
 * worded one way for the loop function and another for UNWIND.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "function_fixture.h"
#include "rel/functions/loop_list_function.h"
#include "rel/functions/mixed_value_function.h"
#include "rel/values/het_value.h"

namespace kw::rel::loop_list_test {
namespace {

using testing::arr;

// A value as a query sees it: mixed-kind values decoded at every level, lists as "[a, b]".
std::string plain(std::shared_ptr<arrow::Scalar> s) {
  // Decoding has to come before the type check, since a list held by a variant is still a struct
  // until then. Items are decoded again by the recursive call, which handles mixed values nested
  // inside lists.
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
  // The name given here becomes the subject of the error message when a row holds something other
  // than a list.
  const auto f = loop_list_function("list comprehension");
  relational::ScalarFunctionArgs a;
  a.args = {operand};
  a.num_rows = operand->length();
  auto out = f->invoke(a);
  if (!out) return out.error().to_string();
  const auto lists = out->make_array();
  const auto planned = f->return_type({operand->type()});
  // The planned type must equal the type of the array that comes back. The first operand of &&
  // keeps a failed plan from being dereferenced. A failed invocation has already returned its
  // error text, so error cases skip this check.
  EXPECT_TRUE(planned && lists->type()->Equals(**planned)) << lists->type()->ToString();
  std::string text;
  for (int64_t r = 0; r < lists->length(); ++r) {
    text += (r > 0 ? " " : "") + plain(*lists->GetScalar(r));
  }
  return text;
}

// Builds the variant form: tag i says that the row's value sits in __het_value_i. For a list of
// integers and a text, a row with tag 1 is read from __het_value_1. The value fields are nullable
// because a row fills just one of them, while the tag is required.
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
  // Rows whose lists have different item types must end up under one item type without changing
  // their values. One row with a text, number or map fails the whole call, even when another row
  // holds a valid list. An integer column passes if it contains nothing but nulls, so the outcome
  // depends on the values and not just on the column type.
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
      {"a null list among mixed items", nested,
       R"([{"__het_tag":0,"__het_value_0":[null,[3]]}, {"__het_tag":1,"__het_value_1":["c"]}])",
       "[null, [3]] [c]"},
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

// UNWIND walks the same way, but a row holding no list fails as UNWIND of an operand typed as
// no list does, naming the value's type.
TEST(CypherLoopListTest, UnwindNamesTheTypeOfANonListRow) {
  const auto f = unwind_list_function();
  const auto ints_or_text = variants({arrow::list(arrow::int64()), arrow::utf8()});
  struct Case {
    const char* what;
    std::shared_ptr<arrow::Array> operand;
    std::string expected;
  };
  // The messages here name Arrow-style types, Utf8 and Int64, where the loop function says String
  // and Integer for the same kinds of value. A successful call is recorded as "ok" without looking
  // at the lists it returned.
  const std::vector<Case> cases = {
      {"a variant list and a null",
       arr(ints_or_text, R"([{"__het_tag":0,"__het_value_0":[7]}, null])"), "ok"},
      {"a variant text", arr(ints_or_text, R"([{"__het_tag":1,"__het_value_1":"s"}])"),
       "Execution error: UNWIND expression must evaluate to a list, got Utf8"},
      {"the fixed form's integer", arr(testing::het1(), "[" + testing::het_int(3) + "]"),
       "Execution error: UNWIND expression must evaluate to a list, got Int64"},
      {"the fixed form's map", arr(testing::het1(), R"([{"__het_tag":5,"__het_map":[]}])"),
       "Execution error: UNWIND expression must evaluate to a list, got Map"},
  };
  for (const auto& c : cases) {
    relational::ScalarFunctionArgs a;
    a.args = {c.operand};
    a.num_rows = c.operand->length();
    auto out = f->invoke(a);
    EXPECT_EQ(out ? std::string("ok") : out.error().to_string(), c.expected) << c.what;
  }
}

// Each array given as values of the one type that holds all the listed types: every row reads
// back as the value it was, and the planned type is the type each call gives.
TEST(CypherMixedValueTest, ArraysOfEachTypeReadBackUnderOneType) {
  const auto i64 = arrow::int64();
  const auto date = arrow::struct_({arrow::field("epoch_day", i64, true)});
  struct Case {
    const char* what;
    std::vector<std::pair<std::shared_ptr<arrow::DataType>, std::string>> arrays;
    std::string expected;
  };
  // A bar separates the arrays and a space separates the rows of one array. The null-typed array
  // has no values of its own but must still come out in the common type. When both arrays already
  // share a type, the values read back as plain 5 and 6.
  const std::vector<Case> cases = {
      {"lists of different item types",
       {{arrow::list(i64), "[[1, null], null]"}, {arrow::list(arrow::utf8()), R"([["a"], []])"}},
       "[1, null] null | [a] []"},
      {"a number, a text and a null branch",
       {{i64, "[1, null]"}, {arrow::utf8(), R"(["b"])"}, {arrow::null(), "[null]"}},
       "1 null | b | null"},
      {"nested lists beside a float",
       {{arrow::list(arrow::list(i64)), "[[[2]]]"}, {arrow::float64(), "[2.5]"}},
       "[[2]] | 2.5"},
      {"a date beside an integer", {{date, R"([{"epoch_day": 3}])"}, {i64, "[4]"}},
       "{epoch_day:int64 = 3} | 4"},
      {"one type stays as it is", {{i64, "[5]"}, {i64, "[6]"}}, "5 | 6"},
  };
  for (const auto& c : cases) {
    // All types are gathered first, because the common type depends on every array; one function
    // built from them then serves each array in turn.
    std::vector<std::shared_ptr<arrow::DataType>> types;
    for (const auto& [t, rows] : c.arrays) types.push_back(t);
    const auto f = mixed_value_function(types);
    std::string text;
    std::shared_ptr<arrow::DataType> out_type;
    for (const auto& [t, rows] : c.arrays) {
      const auto operand = arr(t, rows);
      relational::ScalarFunctionArgs a;
      a.args = {operand};
      a.num_rows = operand->length();
      auto out = f->invoke(a);
      ASSERT_TRUE(out) << c.what << ": " << out.error().to_string();
      const auto values = out->make_array();
      // Planning sees one input type at a time, yet it has to give the common type for each of
      // them.
      const auto planned = f->return_type({t});
      ASSERT_TRUE(planned) << c.what;
      EXPECT_TRUE(values->type()->Equals(**planned)) << c.what;
      // There is nothing to compare with on the first array; from the second on, each result type
      // must equal the one before it, so equality carries through the whole case.
      if (out_type) {
        EXPECT_TRUE(out_type->Equals(*values->type())) << c.what;
      }
      out_type = values->type();
      if (!text.empty()) text += " | ";
      for (int64_t r = 0; r < values->length(); ++r) {
        text += (r > 0 ? " " : "") + plain(*values->GetScalar(r));
      }
    }
    EXPECT_EQ(text, c.expected) << c.what;
  }
}

}  // namespace
}  // namespace kw::rel::loop_list_test
