/*
 * Pins the bytes that Arrow cells and types encode to, and the errors for those that are refused.
 * The helpers cell and type_bytes encode into a fresh CanonicalWriter and return either the bytes
 * as hex or the error text, so one table of string pairs covers both outcomes. Where the wanted
 * side is itself a helper call, the case shows that two different Arrow types share one encoding.
 * Dictionary cells and an oversized text are built by hand after the table.
 */
#include "storage/topology/graph_table_encoding.h"

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

namespace kw::storage::graph_table_encoding_test {
namespace {

// Malformed JSON in a case aborts the whole run here, so it cannot pass for an encoding error.
std::shared_ptr<arrow::Array> json_array(const std::shared_ptr<arrow::DataType>& type,
                                         const std::string& json) {
  return arrow::json::ArrayFromJSONString(type, json).ValueOrDie();
}

// Puts a space between bytes but none at the ends: 1 and 255 give "01 FF", and no bytes give an
// empty string.
std::string hex(const std::vector<uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// The bytes of one cell, or the error text.
std::string cell(const std::shared_ptr<arrow::DataType>& type, const std::string& json,
                 bool nullable = true, int64_t row = 0) {
  CanonicalWriter writer;
  const auto array = json_array(type, json);
  // A list may fail after some of its items were written, as [1, null] does with non-nullable
  // items. The error text is then returned in place of the partial bytes.
  const Status status = encode_nullable_value(writer, *type, *array, row, nullable);
  return status ? hex(writer.payload()) : status.error().message();
}

std::string type_bytes(const std::shared_ptr<arrow::DataType>& type) {
  CanonicalWriter writer;
  const Status status = encode_graph_data_type(writer, *type);
  return status ? hex(writer.payload()) : status.error().message();
}

TEST(GraphTableEncodingTest, Cells) {
  const auto ts = [](const std::string& zone) {
    return arrow::timestamp(arrow::TimeUnit::MICRO, zone);
  };
  struct Case {
    std::string label;
    std::string got;
    std::string want;
  };
  // A cell starts with 01 when present and is a lone 00 when null; numbers follow with the high
  // byte first. A list adds an eight-byte count, then its items as cells: [1, null, 3] gives 01,
  // the count 3, 01 with 1, 00, and 01 with 3. A struct has no count, only its fields in order.
  // Negative zero is written as plain zero. In the fixed binary type, the closing 00 00 00 10 is
  // the width 16.
  const Case cases[] = {
      {"int32 -1", cell(arrow::int32(), "[-1]"), "01 FF FF FF FF"},
      {"int64 -1", cell(arrow::int64(), "[-1]"), "01 FF FF FF FF FF FF FF FF"},
      {"true", cell(arrow::boolean(), "[true]"), "01 01"},
      {"null", cell(arrow::int64(), "[null]"), "00"},
      {"null not nullable", cell(arrow::int64(), "[null]", false),
       "non-nullable graph field contains null"},
      {"NaN", cell(arrow::float64(), "[NaN]"), "01 7F F8 00 00 00 00 00 00"},
      {"-0.0", cell(arrow::float64(), "[-0.0]"), "01 00 00 00 00 00 00 00 00"},
      {"list of uint32", cell(arrow::list(arrow::uint32()), "[[1, null, 3]]"),
       "01 00 00 00 00 00 00 00 03 01 00 00 00 01 00 01 00 00 00 03"},
      {"list with non-nullable item",
       cell(arrow::list(arrow::field("item", arrow::uint32(), false)), "[[1, null]]"),
       "non-nullable graph field contains null"},
      {"empty list", cell(arrow::list(arrow::uint32()), "[[]]"), "01 00 00 00 00 00 00 00 00"},
      {"struct",
       cell(arrow::struct_({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8())}),
            R"([{"a": 1, "b": null}])"),
       "01 01 00 00 00 00 00 00 00 01 00"},
      {"utf8 = large utf8", cell(arrow::utf8(), R"(["ab"])"),
       cell(arrow::large_utf8(), R"(["ab"])")},
      {"utf8 text", cell(arrow::utf8(), R"(["ab"])"), "01 00 00 00 00 00 00 00 02 61 62"},
      {"UTC = +00:00 = none", cell(ts("UTC"), "[1]") + cell(ts("+00:00"), "[1]"),
       cell(ts(""), "[1]") + cell(ts("Etc/UTC"), "[1]")},
      {"lower-case utc", cell(ts("utc"), "[1]"), "graph timestamp timezone is not canonical UTC"},
      {"time64 in seconds", cell(arrow::time32(arrow::TimeUnit::SECOND), "[1]"),
       "unsupported graph Arrow value Time32(Second)"},
      {"list = large list type", type_bytes(arrow::list(arrow::int64())),
       type_bytes(arrow::large_list(arrow::int64()))},
      {"dictionary type", type_bytes(arrow::dictionary(arrow::int32(), arrow::utf8())),
       type_bytes(arrow::utf8())},
      {"fixed binary type", type_bytes(arrow::fixed_size_binary(16)), "32 00 00 00 10"},
      {"europe zone type", type_bytes(ts("Europe/Paris")),
       "graph timestamp timezone is not canonical UTC"},
      {"int8 type", type_bytes(arrow::int8()), "unsupported graph Arrow type Int8"},
      {"date32 type", type_bytes(arrow::date32()), "unsupported graph Arrow type Date32"},
  };
  // Not fatal, so one wrong encoding does not hide the cases after it.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.label;

  // Dictionary cells encode as their values.
  const auto dict_type = arrow::dictionary(arrow::int32(), arrow::utf8());
  // Index 1 picks "ab". Encoding the index itself, or the entry at the cell's row 0, which is "x",
  // would give other bytes.
  const auto dict = arrow::DictionaryArray::FromArrays(dict_type, json_array(arrow::int32(), "[1]"),
                                                       json_array(arrow::utf8(), R"(["x", "ab"])"))
                        .ValueOrDie();
  CanonicalWriter writer;
  ASSERT_TRUE(encode_nullable_value(writer, *dict_type, *dict, 0, true));
  EXPECT_EQ(hex(writer.payload()), cell(arrow::utf8(), R"(["ab"])"));

  CanonicalWriter big;
  // One byte more than 16 MiB, which must be refused as too long for text.
  const std::string huge(16 * 1024 * 1024 + 1, 'x');
  arrow::StringBuilder builder;
  ASSERT_TRUE(builder.Append(huge).ok());
  const auto huge_array = builder.Finish().ValueOrDie();
  const Status too_long = encode_graph_value(big, *arrow::utf8(), *huge_array, 0);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().code(), "KW_VALIDATION");
  // Only the start of the message is pinned; what follows it may change freely.
  EXPECT_TRUE(too_long.error().message().starts_with("canonical limit exceeded for text"));
}

}  // namespace
}  // namespace kw::storage::graph_table_encoding_test
