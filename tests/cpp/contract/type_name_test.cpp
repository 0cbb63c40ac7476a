/*
 * Pins the exact spelling of Arrow type names, including those that carry parameters or child
 * types.
 */
#include "contract/type_name.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

namespace kw::type_name_test {
namespace {

TEST(TypeNameTest, Spellings) {
  struct Case {
    std::shared_ptr<arrow::DataType> type;
    std::string name;
  };
  // A timestamp spells its zone as an option: "UTC" gives Some("UTC") and a missing zone gives
  // None. Nested types spell their children by the same rules, so a list of 16-byte binaries reads
  // List(FixedSizeBinary(16)). A fixed-size list puts its length before the element type, and a
  // struct names its fields.
  const std::vector<Case> cases = {
      {arrow::utf8(), "Utf8"},
      {arrow::large_utf8(), "LargeUtf8"},
      {arrow::int64(), "Int64"},
      {arrow::uint32(), "UInt32"},
      {arrow::float32(), "Float32"},
      {arrow::boolean(), "Boolean"},
      {arrow::null(), "Null"},
      {arrow::fixed_size_binary(16), "FixedSizeBinary(16)"},
      {arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), "Timestamp(Microsecond, Some(\"UTC\"))"},
      {arrow::timestamp(arrow::TimeUnit::NANO), "Timestamp(Nanosecond, None)"},
      {arrow::time64(arrow::TimeUnit::NANO), "Time64(Nanosecond)"},
      {arrow::list(arrow::fixed_size_binary(16)), "List(FixedSizeBinary(16))"},
      {arrow::large_list(arrow::utf8()), "LargeList(Utf8)"},
      {arrow::fixed_size_list(arrow::float32(), 4), "FixedSizeList(4, Float32)"},
      {arrow::struct_({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8())}),
       "Struct(a: Int64, b: Utf8)"},
  };
  for (const auto& c : cases) EXPECT_EQ(type_name(*c.type), c.name);
}

}  // namespace
}  // namespace kw::type_name_test
