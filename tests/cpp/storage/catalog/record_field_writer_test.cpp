/*
 * Checks the JSON text that the record writing functions append to a caller's string, from single
 * floats and strings up to whole records. The tests compare exact text, so a change in number
 * form, escaping, key order or spacing fails them. Record tests hand one string to a RecordWriter,
 * call its field methods in the order the fields must appear, and compare after close. Nested
 * records are filled through callbacks that return a status.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "storage/catalog/record_field_writer.h"
#include "storage/records/workspace_records.h"

namespace kw::storage::record_field_writer_test {
namespace {

std::string float_text(double v) {
  std::string out;
  append_record_float(out, v);
  return out;
}

TEST(RecordFieldWriterTest, FloatForms) {
  struct Case {
    double value;
    std::string text;
  };
  // Fixed notation holds from 0.00001 up to 1e15 and exponents take over at 0.000001 and 1e16.
  // Whole numbers keep ".0" so they still read as floats, and negative zero keeps its sign. JSON
  // has no NaN or infinity, so both become null.
  const Case cases[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {12.5, "12.5"},
      {0.00123, "0.00123"},
      {1.5e-7, "1.5e-7"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.value;
}

TEST(RecordFieldWriterTest, StringEscapes) {
  std::string out;
  append_record_string(out, std::string("\x01\t/\x7f\xc3\xa9\"\\\x1f\b\f\r\n", 13));
  EXPECT_EQ(out, "\"\\u0001\\t/\x7f\xc3\xa9\\\"\\\\\\u001f\\b\\f\\r\\n\"");
}

TEST(RecordFieldWriterTest, RecordsKeepEveryFieldInOrder) {
  std::string out;
  RecordWriter w(out);
  w.text("compatibility_id", "c");
  w.optional_text("failure_class", std::nullopt);
  // The extremes of both integer types must come out digit for digit, which a detour through
  // double would not manage beyond 53 bits.
  w.i64("min", std::numeric_limits<int64_t>::min());
  w.i64("minus_one", -1);
  w.i64("zero", 0);
  w.u64("max", std::numeric_limits<uint64_t>::max());
  w.optional_u64("debounce_millis", std::nullopt);
  w.optional_boolean("proactive", false);
  w.uuid("id", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89,
                0xab, 0xcd, 0xef});
  w.optional_uuid("by", std::nullopt);
  w.texts("paths", std::vector<std::string>{});
  w.enumeration("mode", workspace_ontology_mode_name(WorkspaceOntologyMode::kAdvisory));
  w.optional_enumeration("source_format", std::nullopt);
  // The callback runs once per index with a writer for that element and never closes it; the
  // braces around {"i":0} and {"i":1} come from records itself.
  EXPECT_TRUE(w.records("spaces", 2, [](size_t i, RecordWriter& e) {
                 e.u64("i", i);
                 return ok();
               }).has_value());
  EXPECT_TRUE(w.optional_record("policy", std::nullopt).has_value());
  // Keys are inserted as ab, B, a and expected in byte order: B (0x42) comes before a (0x61), and
  // a before the longer ab.
  RecordJsonValue::object_t map;
  map["ab"] = 1;
  map["B"] = nlohmann::json::array({1.0, -3, "x"});
  map["a"] = nullptr;
  w.json_map("configuration", map);
  w.json_map("empty", {});
  w.optional_json_value("canonical", std::nullopt);
  w.close();
  EXPECT_EQ(out,
            "{\"compatibility_id\":\"c\",\"failure_class\":null,\"min\":-9223372036854775808,"
            "\"minus_one\":-1,\"zero\":0,\"max\":18446744073709551615,\"debounce_millis\":null,"
            "\"proactive\":false,\"id\":\"01234567-89ab-cdef-0123-456789abcdef\",\"by\":null,"
            "\"paths\":[],\"mode\":\"advisory\",\"source_format\":null,"
            "\"spaces\":[{\"i\":0},{\"i\":1}],\"policy\":null,"
            "\"configuration\":{\"B\":[1.0,-3,\"x\"],\"a\":null,\"ab\":1},\"empty\":{},"
            "\"canonical\":null}");

  std::string empty;
  RecordWriter none(empty, /*without_fields=*/true);
  none.close();
  EXPECT_EQ(empty, "{}");
}

TEST(RecordFieldWriterTest, NestedErrorsStopTheRecord) {
  std::string out;
  RecordWriter w(out);
  // The callback's error has to come back from record with its message intact, so a caller can
  // stop there.
  const auto written = w.record("project", [](RecordWriter&) -> Status {
    return fail(KwError::storage("nested failed"));
  });
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "nested failed");
  // The input lists z first and the output a first, so a written document does not depend on the
  // key order of its source text.
  EXPECT_EQ(*write_json_document(RecordJsonValue::parse("{\"z\":[],\"a\":{}}")),
            "{\"a\":{},\"z\":[]}");
}

}  // namespace
}  // namespace kw::storage::record_field_writer_test
