/*
 * Reads JSON text through a cursor into manifest records and checks both the accepted forms and
 * the wording of the errors. Single entries go through read_one, which supplies the cursor, while
 * the list tests build their own and hand the entry reader to read_entry_list.
 */
#include "config/manifest_entry_reader.h"

#include <gtest/gtest.h>

namespace kw::config::manifest_entry_reader_test {
namespace {

// T is deduced from the reader passed in, so callers name only the function. Each call starts a
// new cursor at the beginning of the text.
template <typename T>
EntryRead<T> read_one(std::string_view text, EntryRead<T> (*reader)(JsonCursor&)) {
  JsonCursor cursor(text);
  return reader(cursor);
}

TEST(ManifestEntryReader, ObjectAndPositionalFormsReadTheSame) {
  const SkillFileDigest expected{"knotwright-bootstrap/SKILL.md", "ab"};
  // The second text reverses the keys and spells the first letter of path as an escape (0x70 is
  // p), so keys must be compared after unescaping. The third relies on position: path, then
  // sha256.
  for (const char* text : {R"({"path":"knotwright-bootstrap/SKILL.md","sha256":"ab"})",
                           R"({"sha256":"ab", "\u0070ath":"knotwright-bootstrap/SKILL.md"})",
                           R"( ["knotwright-bootstrap/SKILL.md", "ab"])"}) {
    const auto entry = read_one(text, read_skill_file_digest);
    ASSERT_TRUE(entry) << text << ": " << entry.error();
    EXPECT_EQ(*entry, expected);
  }
  const auto capability =
      read_one(R"({"capability_version":4294967295,"capability_id":"graph"})",
               read_capability_descriptor);
  ASSERT_TRUE(capability) << capability.error();
  EXPECT_EQ(capability->capability_version, 4294967295u);
}

TEST(ManifestEntryReader, StrictFailures) {
  // Columns count from 1 and point at the last character read. In the duplicate case the second
  // "path" spans columns 13 to 18, hence 18. An empty object lacks both fields, but only the first
  // is reported.
  const struct {
    const char* text;
    std::string error;
  } skill_cases[] = {
      {R"({"extra":1,"path":"p","sha256":"s"})",
       "unknown field `extra`, expected `path` or `sha256` at line 1 column 8"},
      {R"({"Path":"p"})", "unknown field `Path`, expected `path` or `sha256` at line 1 column 7"},
      {R"({"path":"p","path":"p"})", "duplicate field `path` at line 1 column 18"},
      {"{}", "missing field `path` at line 1 column 2"},
      {"null", "invalid type: null, expected struct SkillFileDigest at line 1 column 4"},
      {R"({"path":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"(["p"])", "invalid length 1, expected struct SkillFileDigest with 2 elements at line 1 column 5"},
      {R"(["p","s","t"])", "trailing characters at line 1 column 10"},
      {R"(["p","s",])", "trailing comma at line 1 column 10"},
      {R"({"path":"p",})", "trailing comma at line 1 column 13"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : skill_cases) {
    const auto entry = read_one(c.text, read_skill_file_digest);
    ASSERT_FALSE(entry) << c.text;
    EXPECT_EQ(entry.error(), c.error) << c.text;
  }
  // 4294967296 is one above the u32 maximum. A number written 1.0 is refused for its type even
  // though its value is whole, and a quoted number is not converted. Only the start of each
  // message is compared, leaving the position open.
  const struct {
    const char* text;
    std::string error;
  } number_cases[] = {
      {R"(["a", 4294967296])", "invalid value: integer `4294967296`, expected u32"},
      {R"(["a", -1])", "invalid value: integer `-1`, expected u32"},
      {R"(["a", 1.0])", "invalid type: floating point `1.0`, expected u32"},
      {R"(["a", "1"])", "invalid type: string \"1\", expected u32"},
  };
  for (const auto& c : number_cases) {
    const auto entry = read_one(c.text, read_capability_descriptor);
    ASSERT_FALSE(entry) << c.text;
    EXPECT_TRUE(entry.error().starts_with(c.error)) << entry.error();
  }
  const auto participant = read_one(R"(["c",1,"f",1,"p","json",1,2,"s"])", read_participant_descriptor);
  ASSERT_FALSE(participant);
  EXPECT_TRUE(participant.error().starts_with(
      "invalid length 9, expected struct ParticipantDescriptor with 10 elements"));
  // 18446744073709551615 is the largest unsigned 64-bit value. One more no longer fits and is
  // treated as floating point, so the error names the type instead of the range.
  const auto big = read_one(R"(["c",1,"f",1,"p","json",18446744073709551615,18446744073709551616,"s","t"])",
                            read_participant_descriptor);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().starts_with("invalid type: floating point")) << big.error();
}

TEST(ManifestEntryReader, Lists) {
  JsonCursor empty("[ ]");
  const auto none = read_entry_list(empty, read_skill_file_digest);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  JsonCursor two(R"([["a","1"], {"path":"b","sha256":"2"}])");
  const auto both = read_entry_list(two, read_skill_file_digest);
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->at(1).path, "b");
  for (const char* text : {"[,]", R"([["a","1"],])", "null"}) {
    JsonCursor cursor(text);
    EXPECT_FALSE(read_entry_list(cursor, read_skill_file_digest)) << text;
  }
  // The loop above accepts any failure; this pins down the reason, with a new cursor because
  // reading moves it.
  JsonCursor trailing(R"([["a","1"],])");
  EXPECT_TRUE(read_entry_list(trailing, read_skill_file_digest).error().starts_with("trailing comma"));
}

}  // namespace
}  // namespace kw::config::manifest_entry_reader_test
