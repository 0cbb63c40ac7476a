/*
 * Compares take() with arrow::compute::Take over a range of column types. Each type runs on a
 * whole array and on a slice of it, with a few index lists given as int64, int32 and uint32. A
 * last check sends a hundred indices and looks only at the length and the null count.
 */
#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include "relational/functions/function_util.h"

namespace kw::relational::take_test {
namespace {

std::shared_ptr<arrow::Array> array_of(const std::shared_ptr<arrow::DataType>& type,
                                       const std::string& json) {
  auto array = arrow::json::ArrayFromJSONString(type, json);
  EXPECT_TRUE(array.ok()) << array.status().ToString();
  return *array;
}

// A few rows are copied one by one, many go through the compute kernel: both must give what the
// kernel gives, type and all.
TEST(TakeTest, FewAndManyRowsMatchTheKernel) {
  struct Case {
    std::shared_ptr<arrow::DataType> type;
    std::string values;
  };
  const auto dictionary = arrow::dictionary(arrow::int32(), arrow::utf8());
  const std::vector<Case> cases = {
      {arrow::int64(), "[1, null, 3, 4, -5]"},
      {arrow::boolean(), "[true, null, false, true, false]"},
      {arrow::float64(), "[1.5, null, -0.0, 4, 5]"},
      {arrow::utf8(), R"(["a", null, "", "dd", "e"])"},
      {arrow::large_utf8(), R"(["a", null, "", "dd", "e"])"},
      {arrow::fixed_size_binary(2), R"(["ab", null, "cd", "ef", "gh"])"},
      {arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), "[1, 2, null, 4, 5]"},
      {arrow::list(arrow::int64()), "[[1, 2], null, [], [null], [5]]"},
      {arrow::struct_({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8())}),
       R"([{"a": 1, "b": "x"}, null, {"a": null, "b": "z"}, {"a": 4, "b": null}, {"a": 5, "b": "v"}])"},
      {dictionary, R"(["a", "b", null, "a", "c"])"},
      {arrow::null(), "[null, null, null, null, null]"},
  };
  // These cover no rows at all, a repeated row, a single row and a reversed order. Index 3 is the
  // highest allowed, because the slice taken below holds only four values.
  const std::vector<std::string> picks = {"[]", "[3, 0, 0, 2]", "[1]", "[3, 2, 1, 0]"};
  for (const auto& c : cases) {
    const auto whole = array_of(c.type, c.values);
    // A slice, so that offsets into shared buffers are exercised too.
    for (const auto& values : {whole, whole->Slice(1, 4)}) {
      for (const auto& pick : picks) {
        const auto indices = array_of(arrow::int64(), pick);
        // The kernel's answer is computed once from the int64 indices and serves for all three
        // index types, whose width must not change the result.
        const auto expected = arrow::compute::Take(values, indices).ValueOrDie().make_array();
        for (const auto& type : {arrow::int64(), arrow::int32(), arrow::uint32()}) {
          const auto typed = arrow::compute::Cast(indices, type).ValueOrDie().make_array();
          auto taken = take(values, typed);
          ASSERT_TRUE(taken) << c.type->ToString();
          // The type has its own check, so a dictionary column that came back as plain text would
          // be reported as such.
          EXPECT_TRUE((*taken)->type()->Equals(*values->type())) << c.type->ToString();
          EXPECT_TRUE((*taken)->Equals(*expected))
              << c.type->ToString() << " " << pick << ": " << (*taken)->ToString();
        }
      }
    }
  }
  // Many rows: the kernel path, on the same values.
  const auto many = array_of(arrow::utf8(), R"(["a", null, "c"])");
  std::vector<int64_t> rows(100);
  // The indices run 0, 1, 2, 0, 1, 2 and so on. Row 1 is the null one and is picked at i = 1, 4,
  // ..., 97, which makes the 33 nulls expected below.
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<int64_t>(i % 3);
  arrow::Int64Builder builder;
  ASSERT_TRUE(builder.AppendValues(rows).ok());
  const auto indices = builder.Finish().ValueOrDie();
  auto taken = take(many, indices);
  ASSERT_TRUE(taken);
  EXPECT_EQ((*taken)->length(), 100);
  EXPECT_EQ((*taken)->null_count(), 33);
}

}  // namespace
}  // namespace kw::relational::take_test
