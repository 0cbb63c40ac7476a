// Each third-party library links and answers one call.
#include <curl/curl.h>
#include <date/tz.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <xapian.h>
#include <yaml.h>

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <arrow/io/file.h>
#include <arrow/util/key_value_metadata.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace libraries_test {
namespace {

// Feeds each library a tiny hand-made input and checks an answer known in advance, so a failure
// points at linking, build options or library data rather than at project code. The tests share no
// state and can run in any order. Only the Parquet test writes a file, in the system temporary
// directory, and the time zone test needs a zone database at run time.
TEST(LibrariesTest, Xapian) {
  Xapian::WritableDatabase db(std::string(), Xapian::DB_BACKEND_INMEMORY);
  Xapian::Document doc;
  doc.add_term("Xhello", 2);
  db.add_document(doc);
  Xapian::Enquire enquire(db);
  enquire.set_query(Xapian::Query("Xhello"));
  EXPECT_EQ(enquire.get_mset(0, 10).size(), 1u);
}

TEST(LibrariesTest, LibYaml) {
  yaml_parser_t parser;
  ASSERT_TRUE(yaml_parser_initialize(&parser));
  // The parser keeps a pointer to these bytes instead of copying them, so the string must outlive
  // the parse loop.
  const std::string text = "a: 1\n";
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  int scalars = 0;
  yaml_event_t event;
  for (;;) {
    ASSERT_TRUE(yaml_parser_parse(&parser, &event));
    // The type has to be read before yaml_event_delete, which clears the event; testing it
    // afterwards would never end the loop.
    const bool done = event.type == YAML_STREAM_END_EVENT;
    if (event.type == YAML_SCALAR_EVENT) ++scalars;
    yaml_event_delete(&event);
    if (done) break;
  }
  yaml_parser_delete(&parser);
  // The mapping yields two scalars, the key "a" and the value "1".
  EXPECT_EQ(scalars, 2);
}

// RE2 arrives through Arrow compute's regex kernels (see CMakeLists.txt).
TEST(LibrariesTest, Re2ThroughArrowCompute) {
  ASSERT_TRUE(arrow::compute::Initialize().ok());
  arrow::StringBuilder b;
  ASSERT_TRUE(b.AppendValues({"knot-42", "knot"}).ok());
  auto input = b.Finish().ValueOrDie();
  // The anchors make the pattern cover the whole value: "knot-42" is word characters, a hyphen and
  // digits, while "knot" has no hyphen and cannot match.
  arrow::compute::MatchSubstringOptions options(R"(^\w+-\d+$)");
  auto out = arrow::compute::CallFunction("match_substring_regex", {input}, &options).ValueOrDie();
  auto matches = std::static_pointer_cast<arrow::BooleanArray>(out.make_array());
  EXPECT_TRUE(matches->Value(0));
  EXPECT_FALSE(matches->Value(1));
}

TEST(LibrariesTest, Icu) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  ASSERT_TRUE(U_SUCCESS(status));
  // "e" + combining acute composes to U+00E9.
  icu::UnicodeString decomposed = icu::UnicodeString::fromUTF8("e\xCC\x81");
  icu::UnicodeString composed = nfc->normalize(decomposed, status);
  ASSERT_TRUE(U_SUCCESS(status));
  // The length counts UTF-16 units: two before normalization, one after the pair is composed.
  EXPECT_EQ(composed.length(), 1);
  EXPECT_TRUE(u_hasBinaryProperty(0x2003, UCHAR_WHITE_SPACE));
}

TEST(LibrariesTest, Curl) {
  curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  // This asks only how the library was built, so TLS support is checked without any network
  // access.
  EXPECT_NE(info->features & CURL_VERSION_SSL, 0);
}

TEST(LibrariesTest, DateTz) {
  using namespace std::chrono;
  const sys_days day = date::sys_days(date::year{2024} / 7 / 1);
  // July falls in Berlin's summer time, UTC+2, so 12:00 UTC becomes 14:00 with the abbreviation
  // CEST.
  auto zoned = date::make_zoned("Europe/Berlin", day + hours{12});
  EXPECT_EQ(date::format("%H:%M %Z", zoned), "14:00 CEST");
}

TEST(LibrariesTest, ParquetRoundTripKeepsArrowSchema) {
  auto schema = arrow::schema(
      {arrow::field("id", arrow::fixed_size_binary(16), false),
       arrow::field("tags", arrow::list(arrow::field("item", arrow::utf8()))),
       arrow::field("at", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"))});
  arrow::FixedSizeBinaryBuilder ids(arrow::fixed_size_binary(16));
  ASSERT_TRUE(ids.Append(std::string(16, 'a')).ok());
  arrow::ListBuilder tags(arrow::default_memory_pool(), std::make_shared<arrow::StringBuilder>());
  // Append opens the list slot for the row; the string added to the child builder next becomes its
  // one item.
  ASSERT_TRUE(tags.Append().ok());
  ASSERT_TRUE(static_cast<arrow::StringBuilder*>(tags.value_builder())->Append("x").ok());
  arrow::TimestampBuilder at(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"),
                             arrow::default_memory_pool());
  ASSERT_TRUE(at.Append(1'700'000'000'000'000).ok());
  auto table = arrow::Table::Make(schema, {ids.Finish().ValueOrDie(), tags.Finish().ValueOrDie(),
                                           at.Finish().ValueOrDie()});

  auto path = std::filesystem::temp_directory_path() / "kw_parquet_roundtrip.parquet";
  {
    auto out = arrow::io::FileOutputStream::Open(path.string()).ValueOrDie();
    auto props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
    ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, 1024,
                                           parquet::default_writer_properties(), props)
                    .ok());
    // Closing explicitly surfaces a late write error and completes the file before it is reopened
    // for reading.
    ASSERT_TRUE(out->Close().ok());
  }
  auto in = arrow::io::ReadableFile::Open(path.string()).ValueOrDie();
  auto reader = parquet::arrow::OpenFile(in, arrow::default_memory_pool()).ValueOrDie();
  std::shared_ptr<arrow::Table> back = reader->ReadTable().ValueOrDie();
  // The table is already in memory, so the file can go before the comparisons, and a mismatch does
  // not leave it behind.
  std::filesystem::remove(path);
  // The stored Arrow schema comes back, minus the writer's own metadata key.
  auto back_schema = back->schema()->WithMetadata(nullptr);
  EXPECT_TRUE(back_schema->Equals(*schema)) << back->schema()->ToString();
  EXPECT_TRUE(back->Equals(*table));
}

}  // namespace
}  // namespace libraries_test
