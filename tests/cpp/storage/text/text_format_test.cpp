/*
 * Checks the rules that fix the layout of the text index: which property names are accepted, the
 * schema built from them, how a word becomes an engine term, the marker for an empty index and the
 * UUID stored with each document. The schema depends on the normalised names, since a field's
 * place in that list gives its term prefix. The term test also writes to real Xapian databases, to
 * confirm the length limit against the engine itself.
 */
#include "storage/text/text_format.h"

#include <gtest/gtest.h>
#include <xapian.h>

#include <fstream>
#include <sstream>

#include "storage/temp_dir.h"

namespace kw::storage::text_format_test {
namespace {

std::string error_of(const SearchResult<std::vector<std::string>>& r) {
  return r ? "" : r.error().to_string();
}

TEST(TextFormatTest, NormalisedSelections) {
  const TextLimits limits;
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> normalised;  // empty: fails with `error`
    std::string error;
  };
  std::vector<std::string> names_64;
  // Names run from p0 to p63. The expected list is sorted as text, which puts "p10" before "p2".
  for (int i = 0; i < 64; ++i) names_64.push_back("p" + std::to_string(i));
  std::vector<std::string> names_65 = names_64;
  names_65.push_back("node_uuid");  // counted before any name is validated
  std::vector<std::string> sorted_64 = names_64;
  std::sort(sorted_64.begin(), sorted_64.end());
  const std::string invalid = "invalid search property: invalid name ";
  // Names are trimmed before duplicates are dropped, so " body" and "body" become one, while a
  // space inside "first name" stays. Three blanks trim to nothing and are reported as "". Control
  // characters inside a name are refused and shown escaped. Both bounds are inclusive: 128 bytes
  // and 64 names pass, 129 and 65 fail.
  const Case cases[] = {
      {{" body", "title", "body"}, {"body", "title"}, ""},
      {{"b", "a", "a"}, {"a", "b"}, ""},
      {{"first name"}, {"first name"}, ""},
      // U+0085 is White_Space, so it is trimmed away at the ends.
      {{"\xC2\x85" "x" "\xC2\x85"}, {"x"}, ""},
      {{"ab", "a"}, {"a", "ab"}, ""},
      {{}, {}, "invalid search properties: at least one property is required"},
      {{"node_uuid"}, {}, invalid + "\"node_uuid\""},
      {{"a\xC2\x86" "b"}, {}, invalid + "\"a\\u{86}b\""},
      {{"a\tb"}, {}, invalid + "\"a\\tb\""},
      {{"   "}, {}, invalid + "\"\""},
      {{std::string(128, 'n')}, {std::string(128, 'n')}, ""},
      {{std::string(129, 'n')}, {}, "search resource limit exceeded for text_selector_bytes: limit 128"},
      {names_64, sorted_64, ""},
      {names_65, {}, "search resource limit exceeded for text_selected_properties: limit 64"},
  };
  for (const auto& c : cases) {
    const auto r = normalize_text_properties(c.names, limits);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, c.normalised);
    } else {
      EXPECT_EQ(error_of(r), c.error);
    }
  }
}

TEST(TextFormatTest, SchemaFollowsTheNormalisedSelection) {
  const TextLimits limits;
  const std::vector<std::string> a = {"title", "body"};
  const std::vector<std::string> b = {"body", "title"};
  const auto sa = build_text_schema(a, limits).value();
  const auto sb = build_text_schema(b, limits).value();
  // The same properties in another order must give the same schema text.
  EXPECT_EQ(sa.json, sb.json);
  ASSERT_EQ(sa.fields.size(), 2u);
  EXPECT_EQ(sa.fields[0].name, "body");
  // Prefixes count from 1 in sorted order, so "body" gets XF1: even though the first list names
  // "title" before it.
  EXPECT_EQ(sa.fields[0].term_prefix, "XF1:");
  EXPECT_EQ(sa.fields[1].name, "title");
  EXPECT_EQ(sa.fields[1].term_prefix, "XF2:");
  // The whole text is compared, so a change in key order, spacing or a single flag fails here.
  EXPECT_EQ(sa.json,
            "{\"analyzer\":\"knotwright_text_v1\",\"fields\":[{\"kind\":\"uuid\",\"name\":"
            "\"node_uuid\",\"slot\":0,\"term\":\"Q\"},{\"kind\":\"text\",\"name\":\"body\","
            "\"positions\":false,\"term\":\"XF1:\",\"wdf\":true},{\"kind\":\"text\",\"name\":"
            "\"title\",\"positions\":false,\"term\":\"XF2:\",\"wdf\":true}],\"weighting\":"
            "\"bm25\"}");
  const std::vector<std::string> other = {"body"};
  EXPECT_NE(build_text_schema(other, limits).value().json, sa.json);
  const std::vector<std::string> bad = {"node_uuid"};
  // The schema builder applies the name rules itself and refuses a reserved name, so a caller
  // cannot skip them.
  EXPECT_FALSE(build_text_schema(bad, limits));
}

TEST(TextFormatTest, LongTermsTakeTheirDigestAndFitTheEngine) {
  EXPECT_EQ(text_field_term("XF1:", "apple"), "XF1:apple");
  // The prefix counts towards the limit: 4 bytes and 241 letters make 245.
  const std::string fits(241, 'a');  // with the prefix exactly the engine's limit
  EXPECT_EQ(text_field_term("XF1:", fits), "XF1:" + fits);
  const std::string over(300, 'a');
  const auto term = text_field_term("XF1:", over);
  // A longer term becomes the prefix, a '#' and 64 more characters, 69 bytes in all, however long
  // the word is.
  EXPECT_EQ(term.size(), 4u + 1u + 64u);
  EXPECT_EQ(term.substr(0, 5), "XF1:#");
  EXPECT_EQ(term, text_field_term("XF1:", over));
  // One added letter must change the term. Cutting long words short would give both the same one.
  EXPECT_NE(term, text_field_term("XF1:", over + "b"));

  // The engine takes the mapped term where it refuses the raw one.
  const testing::TempDir dir;
  // Each call creates its own database, so the names must differ. Adding and committing both
  // happen inside, so the exception is caught at whichever step Xapian refuses the term.
  auto commit_one = [&](const std::string& name, const std::string& one) {
    Xapian::WritableDatabase db((dir.path() / name).string(),
                                Xapian::DB_CREATE | Xapian::DB_BACKEND_GLASS);
    Xapian::Document document;
    document.add_term(one);
    db.add_document(document);
    db.commit();
  };
  EXPECT_THROW(commit_one("raw", "XF1:" + over), Xapian::InvalidArgumentError);
  EXPECT_NO_THROW(commit_one("mapped", term));
  EXPECT_NO_THROW(commit_one("at the limit", "XF1:" + fits));
}

TEST(TextFormatTest, EmptyMarker) {
  const testing::TempDir dir;
  {
    // The temporary stream closes at the end of the statement, so the old text is on disk before
    // the marker is written. It is 33 bytes long against the marker's 25, and would leave a tail
    // if the file were not truncated.
    std::ofstream(dir.path() / "empty-text-v1.marker") << "left over, longer than the marker";
  }
  ASSERT_TRUE(write_empty_text_marker(dir.path()));
  std::ifstream in(dir.path() / "empty-text-v1.marker", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), "knotwright-empty-text-v1\n");
  EXPECT_EQ(bytes.str().size(), 25u);

  // The parent directory is not created on demand. The error names the marker file, not the
  // directory.
  const auto missing = write_empty_text_marker(dir.path() / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), SearchStorageError::Kind::kIo);
  EXPECT_EQ(missing.error().path(), dir.path() / "nowhere" / "empty-text-v1.marker");
}

TEST(TextFormatTest, StoredUuids) {
  const std::string uuid(16, '\x7f');
  struct Case {
    std::string data;
    std::string slot;
    std::string reason;  // empty: the UUID reads
  };
  // The UUID is kept both as document data and in a value slot, and the two must agree. The
  // 15-byte row uses the same bytes in both places, so only the length can be at fault, and the
  // last row has two valid lengths that differ in content. Empty data has its own message instead
  // of the length one.
  const Case cases[] = {
      {uuid, uuid, ""},
      {std::string(15, '\x7f'), std::string(15, '\x7f'), "stored UUID is not 16 bytes"},
      {"", "", "stored document omits UUID bytes"},
      {uuid, std::string(16, '\x01'), "stored document repeats UUID field"},
  };
  for (const auto& c : cases) {
    Xapian::Document document;
    document.set_data(c.data);
    document.add_value(kTextUuidSlot, c.slot);
    const auto r = read_stored_node_uuid("/v/1", document);
    if (c.reason.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      // The result holds raw bytes, so they are copied into a string of exactly 16 to compare with
      // the input.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->data()), 16), uuid);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), "corrupt derived search index at /v/1: " + c.reason);
    }
  }
}

}  // namespace
}  // namespace kw::storage::text_format_test
