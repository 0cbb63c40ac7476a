// Pieces of one column whose lists nest to different depths join as one list column when the
// rows show no item that could not sit at the deeper level.

#include "exec/driver/run_rows.h"

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kw::exec::driver::run_rows_test {
namespace {

struct Piece {
  std::shared_ptr<arrow::DataType> type;
  std::string json;
  int64_t from = 0;  // rows before this one are sliced away
};

std::shared_ptr<arrow::Array> array_of(const std::shared_ptr<arrow::DataType>& type,
                                       const std::string& json) {
  auto array = arrow::json::ArrayFromJSONString(type, json);
  EXPECT_TRUE(array.ok()) << array.status().ToString();
  return *array;
}

TEST(RunRowsTest, ListsOfDifferentDepthsJoinWhereTheirRowsAllow) {
  const auto text = arrow::utf8();
  const auto ints = arrow::int64();
  const auto list = [](std::shared_ptr<arrow::DataType> item) { return arrow::list(item); };
  struct Case {
    std::string name;
    std::vector<Piece> pieces;
    std::shared_ptr<arrow::DataType> type;  // none: the pieces cannot join as lists
    std::string json;
  };
  const std::vector<Case> cases = {
      {"empty at the bottom",
       {{list(text), "[[]]"}, {list(list(text)), "[[[]]]"}, {list(list(list(text))), "[[[[]]]]"}},
       list(list(list(arrow::null()))),
       "[[], [[]], [[[]]]]"},
      {"null rows and lists",
       {{list(text), "[null, []]"}, {list(list(ints)), "[[[1]], null]"}},
       list(list(ints)),
       "[null, [], [[1]], null]"},
      {"null items take the deeper kind",
       {{list(text), "[[null]]"}, {list(list(ints)), "[[[2]]]"}},
       list(list(ints)),
       "[[null], [[2]]]"},
      // The items of rows sliced away must not be conformed.
      {"items past a slice",
       {{list(text), "[[\"a\"], []]", 1}, {list(list(text)), "[[[\"b\"]]]"}},
       list(list(text)),
       "[[], [[\"b\"]]]"},
      // A struct read from a later row on, alone or as list items, keeps its own rows.
      {"a struct piece past a slice",
       {{arrow::struct_({arrow::field("a", ints)}), R"([{"a": 1}, {"a": 2}, {"a": 3}])", 1},
        {arrow::struct_({arrow::field("b", text)}), R"([{"b": "x"}])"}},
       arrow::struct_({arrow::field("a", ints), arrow::field("b", text)}),
       R"([{"a": 2, "b": null}, {"a": 3, "b": null}, {"a": null, "b": "x"}])"},
      {"struct items past a slice",
       {{list(arrow::struct_({arrow::field("a", ints)})),
         R"([[{"a": 1}], [{"a": 2}, {"a": 3}]])", 1},
        {list(arrow::struct_({arrow::field("b", text)})), R"([[{"b": "x"}]])"}},
       list(arrow::struct_({arrow::field("a", ints), arrow::field("b", text)})),
       R"([[{"a": 2, "b": null}, {"a": 3, "b": null}], [{"a": null, "b": "x"}]])"},
      {"items of another kind", {{list(ints), "[[1]]"}, {list(list(ints)), "[[[]]]"}}, nullptr, ""},
      {"a value beside a list", {{ints, "[1]"}, {list(ints), "[[]]"}}, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    arrow::ArrayVector pieces;
    for (const auto& piece : c.pieces) {
      const auto array = array_of(piece.type, piece.json);
      pieces.push_back(array->Slice(piece.from));
    }
    const auto joined = concatenate_conformed(pieces);
    if (!c.type) {
      EXPECT_EQ(joined, nullptr);
      continue;
    }
    ASSERT_NE(joined, nullptr);
    ASSERT_TRUE(joined->ValidateFull().ok()) << joined->ValidateFull().ToString();
    EXPECT_TRUE(joined->type()->Equals(*c.type)) << joined->type()->ToString();
    EXPECT_TRUE(joined->Equals(*array_of(c.type, c.json))) << joined->ToString();
  }
}

}  // namespace
}  // namespace kw::exec::driver::run_rows_test
