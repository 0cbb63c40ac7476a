/*
 * Builds text indexes from projections made in memory and checks what is refused before a file
 * exists, what a finished index stores, and that splitting the work among writers changes nothing
 * a reader can see. A projection and its limits go into build_text_index, and the resulting
 * directory is then opened as a Xapian glass database and read back. Documents are numbered in
 * UUID order and not in row order, so the expected ids follow from the UUIDs. The last test checks
 * the Xapian lock alone.
 */
#include "storage/text/text_index_writer.h"

#include <gtest/gtest.h>
#include <xapian.h>

#include <cstdio>
#include <fstream>

#include "storage/temp_dir.h"
#include "storage/text/text_format.h"

namespace kw::storage::text_index_writer_test {
namespace {

namespace fs = std::filesystem;
using Values = std::map<std::string, std::string>;

// The first byte decides the order, and the last tells apart UUIDs that share it.
NodeUuidBytes uuid(uint8_t first, uint8_t last) {
  NodeUuidBytes u{};
  u[0] = first;
  u[15] = last;
  return u;
}

// Rows without values, distinct and in ascending UUID order up to 65536 of them: row 300 has first
// byte 300 >> 8 = 1 and last byte 300 - 256 = 44.
std::vector<TextDocument> rows_of(size_t n) {
  std::vector<TextDocument> rows;
  for (size_t i = 0; i < n; ++i) {
    rows.push_back({uuid(static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)), {}});
  }
  return rows;
}

// Limits, the selection and the rows are all checked before the build directory is made, so a
// refusal leaves nothing to clean up. The same holds when there is nothing to index.
TEST(TextIndexWriterTest, RefusalsBeforeAnyFile) {
  auto with = [](auto set) {
    TextLimits l;
    set(l);
    return l;
  };
  struct Case {
    std::string name;
    TextProjection projection;
    TextLimits limits;
    // "*" marks a case that must build.
    std::string error;  // empty: nothing to index
  };
  const std::vector<std::string> title = {"title"};
  // Work is documents times properties: 3 rows with these two names make 6, which the bound of 6
  // admits, and 4 rows make 8, which it refuses.
  const std::vector<std::string> two = {"a", "b"};
  // The source byte count is taken from the projection as stated: the row in that case has no
  // text, yet 11 is refused against 10. The duplicate UUIDs stand apart in the input, so comparing
  // neighbouring rows as given would miss them. Where two rows hold an unselected property, the
  // one with the lower UUID is named, 09 before 0a.
  const Case cases[] = {
      {"rows but no properties", {{}, rows_of(2), 0}, {}, ""},
      {"properties but no rows", {title, {}, 0}, {}, ""},
      {"source bytes over", {title, rows_of(1), 11}, with([](TextLimits& l) { l.text_source_bytes = 10; }),
       "search resource limit exceeded for text_source_bytes: limit 10"},
      // Counted before the selection is looked at.
      {"documents over", {{"node_uuid"}, rows_of(3), 0}, with([](TextLimits& l) { l.text_documents = 2; }),
       "search resource limit exceeded for text_documents: limit 2"},
      {"invalid selection", {{"node_uuid"}, rows_of(1), 0}, {},
       "invalid search property: invalid name \"node_uuid\""},
      {"work at the bound", {two, rows_of(3), 0}, with([](TextLimits& l) { l.text_build_work = 6; }), "*"},
      {"work over", {two, rows_of(4), 0}, with([](TextLimits& l) { l.text_build_work = 6; }),
       "search resource limit exceeded for text_build_work: limit 6"},
      {"memory under the floor", {title, rows_of(1), 0},
       with([](TextLimits& l) { l.text_writer_memory_bytes = 14'999'999; }),
       "search resource limit exceeded for text_writer_memory_bytes: limit 14999999"},
      {"memory at the floor", {title, rows_of(1), 0},
       with([](TextLimits& l) { l.text_writer_memory_bytes = 15'000'000; }), "*"},
      {"duplicate UUIDs",
       {title, {{uuid(1, 1), Values{{"title", "a"}}}, {uuid(0, 0), {}}, {uuid(1, 1), {}}}, 0}, {},
       "search artifact build failed: text projection contains duplicate node UUIDs"},
      {"an unselected property, first in UUID order",
       {title,
        {{uuid(9, 0), Values{{"other", "x"}}}, {uuid(0x0a, 0xff), Values{{"title", "t"}, {"zz", "y"}}}},
        0},
       {},
       "search artifact build failed: UUID [09, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, "
       "00, 00] contains an unselected text property"},
  };
  for (const auto& c : cases) {
    const testing::TempDir root;
    const fs::path dir = root.path() / "build";
    const auto r = build_text_index(dir, c.projection, c.limits);
    if (c.error == "*") {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_TRUE(r->has_value()) << c.name;
      continue;
    }
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_FALSE(r->has_value()) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    }
    // Reached by the refusals and by the cases with nothing to index, since a case that builds has
    // moved on above.
    EXPECT_FALSE(fs::exists(dir)) << c.name;
  }
}

TEST(TextIndexWriterTest, BuildDirectoryMustBeEmpty) {
  const testing::TempDir root;
  const fs::path dir = root.path() / "a" / "b";
  ASSERT_TRUE(prepare_text_build_dir(dir));
  // Preparing again is allowed while the directory is empty. The first call also made the missing
  // parent.
  ASSERT_TRUE(prepare_text_build_dir(dir));
  // An empty file is enough to make the directory unusable for a build.
  std::ofstream(dir / "f").close();
  const TextProjection projection{{"title"}, rows_of(1), 0};
  const auto r = build_text_index(dir, projection, TextLimits{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "search artifact build failed: text index build directory is not empty");
}

TEST(TextIndexWriterTest, DocumentsAndTerms) {
  const testing::TempDir root;
  const fs::path dir = root.path() / "build";
  // Longer than the 245 bytes a glass term can hold, so it cannot be stored as it stands. The
  // lookup below goes through text_field_term to get the term that was.
  const std::string long_token(300, 'q');
  // The rows arrive as UUIDs 2, 1, 3 to show the sorting, and " body" is trimmed like any other
  // selected name.
  TextProjection projection{{"title", " body"},
                            {{uuid(2, 0), Values{{"title", "Apple apple PIE"}, {"body", "pie"}}},
                             {uuid(1, 0), Values{{"body", long_token}}},
                             {uuid(3, 0), {}}},
                            5};
  int steps = 0;
  const auto built = build_text_index(dir, projection, TextLimits{}, [&] { ++steps; });
  ASSERT_TRUE(built) << built.error().to_string();
  ASSERT_TRUE(built->has_value());
  EXPECT_EQ((*built)->documents, 3u);
  EXPECT_GT((*built)->index_bytes, 0u);
  // The callback must run during the build, more often than once for each of the three documents.
  EXPECT_GT(steps, 3);
  // The reported size must match a fresh walk, so the files may not change once the build has
  // measured them.
  EXPECT_EQ(measure_text_index(dir, UINT64_MAX, {}).value(), (*built)->index_bytes);

  Xapian::Database db(dir.string(), Xapian::DB_BACKEND_GLASS);
  EXPECT_EQ(db.get_doccount(), 3u);
  EXPECT_EQ(db.get_metadata(std::string(kTextSchemaMetadataKey)),
            build_text_schema(projection.properties, TextLimits{}).value().json);
  // body is field 1, title field 2; frequencies within a field, no positions.
  EXPECT_EQ(db.get_termfreq("XF2:apple"), 1u);
  // "Apple" and "apple" fold to one term, counted twice in the one document that has it.
  EXPECT_EQ(db.get_collection_freq("XF2:apple"), 2u);
  // The same document has pie in both fields; the prefixes keep the two apart.
  EXPECT_EQ(db.get_termfreq("XF1:pie"), 1u);
  EXPECT_EQ(db.get_termfreq("XF2:pie"), 1u);
  EXPECT_FALSE(db.has_positions());
  EXPECT_EQ(db.get_termfreq(text_field_term("XF1:", long_token)), 1u);
  // Added in UUID order; a node without values still has its document; lengths count text only.
  std::vector<std::string> stored;
  // The posting list of the empty term runs over all documents in id order.
  for (auto it = db.postlist_begin(""); it != db.postlist_end(""); ++it) {
    stored.push_back(db.get_document(*it).get_data());
    EXPECT_EQ(db.get_document(*it).get_value(kTextUuidSlot), stored.back());
  }
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(static_cast<uint8_t>(stored[0][0]), 1);
  EXPECT_EQ(static_cast<uint8_t>(stored[2][0]), 3);
  // Document 3 has no values, yet it has its UUID term, so that term must add nothing to the
  // length.
  EXPECT_EQ(db.get_doclength(3), 0u);
  // Document 2 is UUID 2: apple, apple and pie in the title and pie in the body make 4.
  EXPECT_EQ(db.get_doclength(2), 4u);
  EXPECT_EQ(db.get_termfreq(text_uuid_term(uuid(3, 0))), 1u);
  EXPECT_EQ(verify_text_index_dir(dir, projection.properties, TextLimits{}, {}).value(),
            TextArtifactForm::kIndex);
}

// A build split among writers and merged answers exactly as one writer's index: the same
// documents under the same ids, the same statistics, the same ranking.
TEST(TextIndexWriterTest, APartedBuildEqualsASingleWriter) {
  const std::vector<std::string> words = {"apple", "pear", "plum", "fig", "kiwi", "lime"};
  std::vector<TextDocument> rows;
  for (size_t i = 0; i < 40; ++i) {
    std::string title, body;
    // Titles have one to five words and bodies one to three, so lengths and frequencies vary
    // between parts. Row 7 gets the title "pear plum fig" and the body "pear apple".
    for (size_t w = 0; w <= i % 5; ++w) title += words[(i * 7 + w) % words.size()] + " ";
    for (size_t w = 0; w <= i % 3; ++w) body += words[(i + w * 5) % words.size()] + " ";
    Values values{{"title", title}};
    if (i % 4 != 0) values.emplace("body", body);  // some documents lack a field
    // The first byte falls from 40 to 1 as i grows, so the rows arrive in reverse UUID order and
    // document 1 is the last row.
    rows.push_back({uuid(static_cast<uint8_t>(40 - i), static_cast<uint8_t>(i)), values});
  }
  const TextProjection projection{{"title", "body"}, rows, 100};
  struct Case {
    const char* name;
    // Of the 40 rows, 1000 to a part leaves a single part, 2 makes 20 parts, 7 makes 6 with 5 rows
    // in the last, and 3 makes 14 with one row in the last.
    size_t shard_documents;
    bool release_rows = false;  // the rows handed over, freed during the merge
  };
  // Small parts give more parts than writers, taken in turn.
  const Case cases[] = {{"one writer", 1'000},
                        {"parts of two", 2},
                        {"parts of seven", 7},
                        {"parts of three, rows released", 3, true}};
  const testing::TempDir root;
  std::vector<std::string> results;
  for (const auto& c : cases) {
    const fs::path dir = root.path() / c.name;
    // The rows are handed over as a temporary copy, because `projection` itself is needed again
    // for the checks below.
    const auto built =
        c.release_rows
            ? build_text_index(dir, TextProjection(projection), TextLimits{}, {}, c.shard_documents)
            : build_text_index(dir, projection, TextLimits{}, {}, c.shard_documents);
    ASSERT_TRUE(built && *built) << c.name << ": " << built.error().to_string();
    EXPECT_EQ((*built)->documents, rows.size()) << c.name;
    // Only the merged index is left.
    for (const auto& entry : fs::directory_iterator(dir)) {
      EXPECT_FALSE(entry.is_directory()) << c.name << ": " << entry.path();
    }
    ASSERT_EQ(verify_text_index_dir(dir, projection.properties, TextLimits{}, {}).value(),
              TextArtifactForm::kIndex);
    Xapian::Database db(dir.string(), Xapian::DB_BACKEND_GLASS);
    // Gathers what a reader can observe into one string, so that comparing two builds is one
    // equality. Anything the merge could alter belongs in it.
    std::string seen = std::to_string(db.get_doccount()) + " " +
                       std::to_string(db.get_lastdocid()) + " " +
                       std::to_string(db.get_total_length()) + " " +
                       db.get_metadata(std::string(kTextSchemaMetadataKey)) + "\n";
    // Fetching a missing id throws, so this loop also requires ids without gaps from 1 to the
    // last.
    for (Xapian::docid id = 1; id <= db.get_lastdocid(); ++id) {
      const auto document = db.get_document(id);
      seen += std::to_string(id) + ":" + std::to_string(static_cast<uint8_t>(document.get_data()[0])) +
              ":" + std::to_string(db.get_doclength(id)) + " ";
    }
    for (auto term = db.allterms_begin(); term != db.allterms_end(); ++term) {
      seen += *term + "=" + std::to_string(term.get_termfreq()) + "/" +
              std::to_string(db.get_collection_freq(*term)) + " ";
    }
    Xapian::Enquire enquire(db);
    // BM25 weighs by document counts and lengths over the whole database, so statistics merged
    // wrongly would show in the scores.
    enquire.set_weighting_scheme(Xapian::BM25Weight());
    enquire.set_query(
        Xapian::Query(Xapian::Query::OP_OR, Xapian::Query("XF2:apple"), Xapian::Query("XF1:plum")));
    // 100 is above the 40 documents, so no match is cut off.
    const auto mset = enquire.get_mset(0, 100);
    for (auto it = mset.begin(); it != mset.end(); ++it) {
      // Every bit of the score: hexadecimal floating point is exact.
      char weight[64];
      std::snprintf(weight, sizeof(weight), "%a", it.get_weight());
      seen += "\n" + std::to_string(*it) + " " + weight;
    }
    results.push_back(seen);
  }
  // Result 0 is the single writer's and serves as the reference, so that case must stay first in
  // the table.
  for (size_t i = 1; i < results.size(); ++i) {
    EXPECT_EQ(results[i], results[0]) << cases[i].name;
  }
}

// The engine's own lock on an open writer holds within one process, without a helper process.
TEST(TextIndexWriterTest, EngineLockExcludesASecondWriter) {
  const testing::TempDir root;
  const std::string dir = (root.path() / "db").string();
  Xapian::WritableDatabase first(dir, Xapian::DB_CREATE | Xapian::DB_BACKEND_GLASS);
  EXPECT_THROW(Xapian::WritableDatabase(dir, Xapian::DB_OPEN | Xapian::DB_BACKEND_GLASS),
               Xapian::DatabaseLockError);
  // Closing gives up the lock at once, while the object itself lives on, and the next open must
  // then succeed.
  first.close();
  EXPECT_NO_THROW(Xapian::WritableDatabase(dir, Xapian::DB_OPEN | Xapian::DB_BACKEND_GLASS));
}

}  // namespace
}  // namespace kw::storage::text_index_writer_test
