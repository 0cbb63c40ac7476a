/*
 * Checks the exact bytes the command line prints for results, receipts and errors. Each writer
 * takes a value, a flag that selects JSON and a string that receives the output. For result tables
 * the other form is an Arrow IPC stream, which the tests read back with Arrow's reader; for
 * receipts and errors it is a line of text. One sample table feeds both forms, so its column
 * order, nulls and key order matter to the JSON text and to the round trip alike.
 */
#include "cli/cli_output.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <gtest/gtest.h>

namespace kw::cli::cli_output_test {
namespace {

// Finish also resets the builder, so each builder is finished once, after its last append.
std::shared_ptr<arrow::Array> finish(arrow::ArrayBuilder& builder) {
  std::shared_ptr<arrow::Array> out;
  EXPECT_TRUE(builder.Finish(&out).ok());
  return out;
}

// One table with every form the envelope cares about: a UUID, other binary, a null, a nested
// struct whose members are out of order, a list and metadata whose keys are out of order.
ResultTable sample_table() {
  const Uuid uuid = *Uuid::parse("5f0c1e2d-3c4b-4a59-8877-665544332211");
  arrow::FixedSizeBinaryBuilder uuids(arrow::fixed_size_binary(16));
  EXPECT_TRUE(uuids.Append(uuid.bytes().data()).ok());
  EXPECT_TRUE(uuids.AppendNull().ok());
  arrow::BinaryBuilder blobs;
  // The length is passed because the first byte is NUL, which would otherwise end the string at
  // once. The envelope prints these three bytes as "00ff10".
  EXPECT_TRUE(blobs.Append(std::string("\x00\xff\x10", 3)).ok());
  EXPECT_TRUE(blobs.Append(std::string("")).ok());
  arrow::StringBuilder texts;
  EXPECT_TRUE(texts.Append("a \"quoted\"\n").ok());
  EXPECT_TRUE(texts.AppendNull().ok());
  auto nested_type = arrow::struct_({arrow::field("zeta", arrow::int64()),
                                     arrow::field("alpha", arrow::list(arrow::float64()))});
  arrow::Int64Builder zeta;
  EXPECT_TRUE(zeta.AppendValues({7, 8}).ok());
  // The list builder appends into the double builder it is given, so values reach a list through
  // value_builder.
  arrow::ListBuilder alpha(arrow::default_memory_pool(), std::make_shared<arrow::DoubleBuilder>());
  // Append opens a list slot and the values added afterwards belong to it. The first row therefore
  // holds 1.5 and 2, and the second slot, opened with nothing after it, is an empty list and not a
  // null.
  EXPECT_TRUE(alpha.Append().ok());
  auto* alpha_values = static_cast<arrow::DoubleBuilder*>(alpha.value_builder());
  EXPECT_TRUE(alpha_values->AppendValues({1.5, 2}).ok());
  EXPECT_TRUE(alpha.Append().ok());
  auto nested = *arrow::StructArray::Make({finish(zeta), finish(alpha)}, nested_type->fields());
  auto metadata = arrow::key_value_metadata({"z.key", "a.key"}, {"last", "first"});
  // The id and text columns hold a null in the second row and so have to be nullable; the other
  // two columns have none and are declared non-nullable, which gives the envelope both values of
  // that flag.
  auto schema = arrow::schema({arrow::field("id", arrow::fixed_size_binary(16), true),
                               arrow::field("blob", arrow::binary(), false),
                               arrow::field("text", arrow::utf8(), true),
                               arrow::field("nested", nested_type, false)},
                              metadata);
  auto batch = arrow::RecordBatch::Make(
      schema, 2, {finish(uuids), finish(blobs), finish(texts), nested});
  return ResultTable{schema, {batch}};
}

TEST(CliOutputTest, EnvelopeForms) {
  std::string out;
  ASSERT_TRUE(write_cli_result(sample_table(), true, out));
  // Columns and the type text keep the order of the schema, with zeta before alpha, whereas
  // metadata keys and the members of a struct value come out sorted. A whole double keeps its
  // fraction, so 2 prints as 2.0, and the empty blob prints as "" where the missing text prints as
  // null.
  EXPECT_EQ(out,
            "{\"contract\":\"knotwright-cli-result/1\",\"columns\":["
            "{\"name\":\"id\",\"data_type\":\"FixedSizeBinary(16)\",\"nullable\":true},"
            "{\"name\":\"blob\",\"data_type\":\"Binary\",\"nullable\":false},"
            "{\"name\":\"text\",\"data_type\":\"Utf8\",\"nullable\":true},"
            "{\"name\":\"nested\",\"data_type\":\"Struct(zeta: Int64, alpha: List(Float64))\","
            "\"nullable\":false}],"
            "\"metadata\":{\"a.key\":\"first\",\"z.key\":\"last\"},"
            "\"rows\":[[\"5f0c1e2d-3c4b-4a59-8877-665544332211\",\"00ff10\","
            "\"a \\\"quoted\\\"\\n\",{\"alpha\":[1.5,2.0],\"zeta\":7}],"
            "[null,\"\",null,{\"alpha\":[],\"zeta\":8}]]}\n");
}

TEST(CliOutputTest, NoBatches) {
  auto schema = arrow::schema({arrow::field("n", arrow::int64())});
  std::string json;
  ASSERT_TRUE(write_cli_result({schema, {}}, true, json));
  EXPECT_EQ(json,
            "{\"contract\":\"knotwright-cli-result/1\",\"columns\":[{\"name\":\"n\","
            "\"data_type\":\"Int64\",\"nullable\":true}],\"metadata\":{},\"rows\":[]}\n");
  std::string stream;
  // With no batches the stream still carries the schema, so a reader learns the columns of an
  // empty result.
  ASSERT_TRUE(write_cli_result({schema, {}}, false, stream));
  auto reader = *arrow::ipc::RecordBatchStreamReader::Open(
      std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(stream)));
  EXPECT_TRUE(reader->schema()->Equals(*schema));
  std::shared_ptr<arrow::RecordBatch> batch;
  ASSERT_TRUE(reader->ReadNext(&batch).ok());
  // ReadNext succeeds with a null batch at the end of a stream, so a null here means no batch was
  // written.
  EXPECT_EQ(batch, nullptr);
  // The stream ends with the end-of-stream marker and nothing after it.
  EXPECT_EQ(stream.substr(stream.size() - 8), std::string("\xff\xff\xff\xff\0\0\0\0", 8));
}

TEST(CliOutputTest, StreamRoundTripsTheTable) {
  const ResultTable table = sample_table();
  std::string stream;
  ASSERT_TRUE(write_cli_result(table, false, stream));
  auto reader = *arrow::ipc::RecordBatchStreamReader::Open(
      std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(stream)));
  // The second argument makes the comparison include metadata, which schema equality ignores by
  // default.
  EXPECT_TRUE(reader->schema()->Equals(*table.schema, true));
  std::shared_ptr<arrow::RecordBatch> batch;
  ASSERT_TRUE(reader->ReadNext(&batch).ok());
  EXPECT_TRUE(batch->Equals(*table.batches[0]));
}

TEST(CliOutputTest, Receipts) {
  // The checkpoint field is left unset and must appear as null in the JSON, not be dropped from
  // it.
  api::PortableExportReceipt exported;
  exported.source = "current";
  exported.generation_uuid = *Uuid::parse("00000000-0000-7000-8000-000000000001");
  exported.envelope_sha256 = std::string(64, 'a');
  exported.byte_length = 10;
  exported.participant_count = 2;
  exported.output = "out \"x\".kwx";
  std::string json;
  ASSERT_TRUE(write_export_receipt(exported, true, json));
  EXPECT_EQ(json, "{\"contract\":\"knotwright-portable-export/1\",\"source\":\"current\","
                  "\"checkpoint\":null,"
                  "\"generation_uuid\":\"00000000-0000-7000-8000-000000000001\","
                  "\"envelope_sha256\":\"" + std::string(64, 'a') +
                      "\",\"byte_length\":10,\"participant_count\":2,"
                      "\"output\":\"out \\\"x\\\".kwx\"}\n");
  std::string text;
  ASSERT_TRUE(write_export_receipt(exported, false, text));
  EXPECT_EQ(text, "exported current generation 00000000-0000-7000-8000-000000000001 to "
                  "out \"x\".kwx (sha256 " +
                      std::string(64, 'a') + ", 10 bytes, 2 participants)\n");
  // The byte 0xff can't occur in valid UTF-8. JSON output refuses such a path and leaves the
  // string empty, while the text form below succeeds and puts U+FFFD, the bytes ef bf bd, in its
  // place.
  exported.output = std::string("bad\xff.kwx");
  std::string refused;
  auto bad = write_export_receipt(exported, true, refused);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "execution error: path contains invalid UTF-8 characters");
  EXPECT_EQ(refused, "");
  // The string still holds the earlier receipt, so it is emptied to make the search look at the
  // new one only.
  text.clear();
  ASSERT_TRUE(write_export_receipt(exported, false, text));
  EXPECT_NE(text.find("to bad\xef\xbf\xbd.kwx (sha256"), std::string::npos);

  api::PortableImportReceipt imported;
  imported.envelope_sha256 = std::string(64, 'b');
  imported.idempotent_replay = true;
  std::string line;
  write_import_receipt(imported, false, line);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check. The UUID was not set on the receipt and prints as zeros.
  EXPECT_EQ(line.rfind("replayed source generation 00000000-0000-0000-0000-000000000000 as ", 0),
            0u);
  line.clear();
  write_import_receipt(imported, true, line);
  // The newline in the pattern fixes the flag as the last member of the object and the object as
  // the end of its line.
  EXPECT_NE(line.find(",\"idempotent_replay\":true}\n"), std::string::npos);
}

TEST(CliOutputTest, ErrorsAndExitCodes) {
  struct Case {
    KwError error;
    int32_t exit;
    const char* text;
    const char* json;
  };
  // The three kinds map to three exit codes: validation to 2, storage to 3 and execution to 1. A
  // storage error is printed under the code KW_IO but keeps "storage" as its kind in the details.
  // A null JSON text means that only the plain form is compared.
  const std::vector<Case> cases = {
      {KwError::validation("bad \"x\""), 2, "KW_VALIDATION: validation error: bad \"x\"\n",
       "{\"error\":{\"code\":\"KW_VALIDATION\",\"message\":\"validation error: bad \\\"x\\\"\","
       "\"details\":{\"source\":\"runtime\",\"kind\":\"validation\"}}}\n"},
      {KwError::storage("gone"), 3, "KW_IO: storage error: gone\n",
       "{\"error\":{\"code\":\"KW_IO\",\"message\":\"storage error: gone\","
       "\"details\":{\"source\":\"runtime\",\"kind\":\"storage\"}}}\n"},
      {KwError::execution("x"), 1, "KW_EXECUTION: execution error: x\n", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exit_code_for(c.error), c.exit);
    std::string text;
    write_cli_error(c.error, false, text);
    EXPECT_EQ(text, c.text);
    if (c.json != nullptr) {
      std::string json;
      write_cli_error(c.error, true, json);
      EXPECT_EQ(json, c.json);
    }
  }
}

}  // namespace
}  // namespace kw::cli::cli_output_test
