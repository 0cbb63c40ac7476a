/*
 * Feeds hand-made Arrow batches to read_canonical_find_rows and checks which fault it reports, or
 * that it reads the rows. Columns holds the parts of a batch as types and JSON text, and batch_of
 * turns them and a list of ids into a RecordBatch. ChecksInOrder varies a valid two-row batch from
 * case to case; MissingColumns builds zero-row batches that lack a column or have one of the wrong
 * type.
 */
#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/engine/verb_helpers.h"

namespace kw::api::canonical_find_rows_test {
namespace {

// The three leading columns of a find result from JSON, with the verb's metadata unless told
// otherwise; `uuid_width` sizes the UUID column.
struct Columns {
  std::string uuids = R"([])";  // hex digits per row, zero-padded to the width
  std::string scores = "[]";
  std::string channels = "[]";
  // The JSON text is parsed against the score and channel types, so a case can swap a type and
  // keep its text.
  std::shared_ptr<arrow::DataType> uuid_type = arrow::fixed_size_binary(16);
  std::shared_ptr<arrow::DataType> score_type = arrow::float64();
  std::shared_ptr<arrow::DataType> channel_type = arrow::utf8();
  std::shared_ptr<const arrow::KeyValueMetadata> metadata =
      arrow::key_value_metadata({"knotwright.verb", "knotwright.search_schema_version"},
                                {"find", "1"});
};

// Zero bytes and one last character, so ids of one width compare by that character alone: id(16,
// 'a') is fifteen zeros and 0x61, and sorts before id(16, 'b').
std::string id(int width, char last) { return std::string(width - 1, '\0') + last; }

// The ids set the number of rows, and the score and channel texts must hold as many. Each id must
// be as wide as uuid_type, because the builder takes that many bytes from it.
std::shared_ptr<arrow::RecordBatch> batch_of(const Columns& c,
                                             const std::vector<std::string>& ids) {
  arrow::FixedSizeBinaryBuilder uuids(c.uuid_type);
  for (const auto& v : ids) EXPECT_TRUE(uuids.Append(v).ok());
  auto uuid_array = uuids.Finish().ValueOrDie();
  auto scores = arrow::json::ArrayFromJSONString(c.score_type, c.scores).ValueOrDie();
  auto channels = arrow::json::ArrayFromJSONString(c.channel_type, c.channels).ValueOrDie();
  auto schema = arrow::schema({arrow::field("node_uuid", c.uuid_type),
                               arrow::field("title", arrow::utf8()),
                               arrow::field("score", c.score_type),
                               arrow::field("matched_on", c.channel_type)},
                              c.metadata);
  // Titles are null in the cases that read too, so the rule against nulls covers identity, score
  // and channel and not the property columns.
  auto titles = arrow::MakeArrayOfNull(arrow::utf8(), uuid_array->length()).ValueOrDie();
  return arrow::RecordBatch::Make(schema, uuid_array->length(),
                                  {uuid_array, titles, scores, channels});
}

TEST(CanonicalFindRowsTest, ChecksInOrder) {
  const auto ab = std::vector<std::string>{id(16, 'a'), id(16, 'b')};
  struct Case {
    std::string name;
    Columns columns;
    std::vector<std::string> ids;
    std::string error;  // empty: reads
  };
  // Starts from two valid rows and applies one change, so the expected error comes from that
  // change. The parameter is auto because each lambda passed in has its own type.
  auto with = [](auto change) {
    Columns c;
    c.scores = "[0.9, 0.5]";
    c.channels = R"(["text", "text+vector"])";
    change(c);
    return c;
  };
  // Rows rank by falling score and, at equal scores, by rising UUID. Zeros are told apart by sign:
  // 0.0 before -0.0 reads, while -0.0 before 0.0 is out of order even though the two compare equal
  // and the smaller UUID comes first. The repeated UUID has equal scores too, and is reported as a
  // repeat, not as a rank fault.
  const std::vector<Case> cases = {
      {"canonical", with([](Columns&) {}), ab, ""},
      {"no metadata", with([](Columns& c) { c.metadata = nullptr; }), ab,
       "rerank input must be a canonical find result"},
      {"another verb",
       with([](Columns& c) {
         c.metadata = arrow::key_value_metadata({"knotwright.verb"}, {"rank"});
       }),
       ab, "rerank input must be a canonical find result"},
      {"float scores", with([](Columns& c) { c.score_type = arrow::float32(); }), ab,
       "canonical find score must be Float64"},
      {"large-utf8 channels", with([](Columns& c) { c.channel_type = arrow::large_utf8(); }), ab,
       "canonical find matched_on must be Utf8"},
      {"null score", with([](Columns& c) { c.scores = "[0.9, null]"; }), ab,
       "canonical find identity, score, and channel cannot be null"},
      {"width 8", with([](Columns& c) { c.uuid_type = arrow::fixed_size_binary(8); }),
       {id(8, 'a'), id(8, 'b')}, "canonical find node_uuid must contain 16 bytes"},
      {"NaN", with([](Columns& c) { c.scores = "[NaN, 0.5]"; }), ab,
       "canonical find UUIDs must be unique with finite scores"},
      {"infinite", with([](Columns& c) { c.scores = "[Inf, 0.5]"; }), ab,
       "canonical find UUIDs must be unique with finite scores"},
      {"repeated UUID", with([](Columns& c) { c.scores = "[0.9, 0.9]"; }),
       {id(16, 'a'), id(16, 'a')}, "canonical find UUIDs must be unique with finite scores"},
      {"capitalised token", with([](Columns& c) { c.channels = R"(["Text", "text"])"; }), ab,
       "canonical find matched_on token is invalid"},
      {"channels joined the other way",
       with([](Columns& c) { c.channels = R"(["vector+text", "text"])"; }), ab,
       "canonical find matched_on token is invalid"},
      {"equal scores, larger UUID first", with([](Columns& c) { c.scores = "[0.5, 0.5]"; }),
       {id(16, 'b'), id(16, 'a')}, "canonical find rows are not in deterministic rank order"},
      {"equal scores, smaller UUID first", with([](Columns& c) { c.scores = "[0.5, 0.5]"; }), ab,
       ""},
      {"+0.0 then -0.0", with([](Columns& c) { c.scores = "[0.0, -0.0]"; }), ab, ""},
      {"-0.0 then +0.0", with([](Columns& c) { c.scores = "[-0.0, 0.0]"; }), ab,
       "canonical find rows are not in deterministic rank order"},
      {"empty", Columns{}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rows = read_canonical_find_rows(*batch_of(c.columns, c.ids));
    if (c.error.empty()) {
      ASSERT_TRUE(rows) << rows.error().to_string();
      ASSERT_EQ(rows->size(), c.ids.size());
    } else {
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error().code(), "KW_VALIDATION");
      EXPECT_EQ(rows.error().message(), c.error);
    }
  }
  const auto rows = read_canonical_find_rows(*batch_of(with([](Columns&) {}), ab));
  ASSERT_TRUE(rows);
  // In the second row the token "text+vector" is read as the number 2.
  EXPECT_EQ((*rows)[1].matched_on, 2);
  EXPECT_EQ((*rows)[1].score, 0.5);
  EXPECT_EQ((*rows)[0].node_uuid.bytes()[15], 'a');
}

TEST(CanonicalFindRowsTest, MissingColumns) {
  // The verb alone is enough to get to the column checks; no schema version is given here.
  const auto metadata = arrow::key_value_metadata({"knotwright.verb"}, {"find"});
  struct Case {
    arrow::FieldVector fields;
    std::string error;
  };
  const auto uuid = arrow::field("node_uuid", arrow::fixed_size_binary(16));
  const auto score = arrow::field("score", arrow::float64());
  // The columns are added one at a time, so the cases show the order of the checks: identity, then
  // score, then channel. Score sits at index 1 here and at index 2 in batch_of, so a reader going
  // by fixed positions would fail one of the two tests.
  const Case cases[] = {
      {{score}, "canonical find node_uuid must be FixedSizeBinary(16)"},
      {{arrow::field("node_uuid", arrow::binary()), score},
       "canonical find node_uuid must be FixedSizeBinary(16)"},
      {{uuid}, "canonical find score must be Float64"},
      {{uuid, score}, "canonical find matched_on must be Utf8"},
  };
  for (const auto& c : cases) {
    arrow::ArrayVector columns;
    for (const auto& f : c.fields) columns.push_back(arrow::MakeEmptyArray(f->type()).ValueOrDie());
    auto batch = arrow::RecordBatch::Make(arrow::schema(c.fields, metadata), 0, columns);
    const auto rows = read_canonical_find_rows(*batch);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().message(), c.error);
  }
}

}  // namespace
}  // namespace kw::api::canonical_find_rows_test
