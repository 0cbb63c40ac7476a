#include "storage/text/text_search.h"

#include <gtest/gtest.h>

#include <cstring>

#include "storage/catalog/decoded_file_cache.h"
#include "storage/temp_dir.h"
#include "storage/text/text_format.h"
#include "storage/text/text_index_dir.h"
#include "storage/text/text_index_writer.h"
#include "storage/text/text_version_identity.h"

namespace kw::storage::text_search_test {
namespace {

namespace fs = std::filesystem;
using Values = std::map<std::string, std::string>;

NodeUuidBytes uuid(uint8_t id) {
  NodeUuidBytes u{};
  u[0] = id;
  return u;
}

const std::vector<std::string> kProperties = {"body", "title"};
const std::string kLongToken(300, 'z');

// Nodes 5 and 3 hold the same text, so their scores tie.
void build(const fs::path& dir) {
  const TextProjection projection{
      kProperties,
      {{uuid(5), Values{{"title", "apple pie"}}},
       {uuid(3), Values{{"title", "apple pie"}}},
       {uuid(9), Values{{"title", "Apple"}, {"body", "apple apple crumble"}}},
       {uuid(7), Values{{"body", "pear " + kLongToken}}},
       {uuid(1), Values{}}},
      0};
  auto built = build_text_index(dir, projection, TextLimits{});
  ASSERT_TRUE(built && built->has_value());
}

std::vector<uint8_t> ids_of(const std::vector<SearchHit>& hits) {
  std::vector<uint8_t> ids;
  for (const auto& h : hits) ids.push_back(h.node_uuid[0]);
  return ids;
}

TEST(TextSearchTest, RequestChecks) {
  TextLimits limits;
  limits.text_results = 5;
  struct Case {
    std::string query;
    uint64_t limit;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"apple", 5, ""},
      {"apple", 0, "invalid search limit: must be greater than zero"},
      {"apple", 6, "search resource limit exceeded for text_results: limit 5"},
      {"?!.", 1, "invalid search query: analysis produced no alphanumeric tokens"},
  };
  for (const auto& c : cases) {
    const auto r = validate_text_find_request(c.query, c.limit, limits);
    EXPECT_EQ(r ? "" : r.error().to_string(), c.error) << c.query << " " << c.limit;
  }
}

TEST(TextSearchTest, RankedHits) {
  const testing::TempDir root;
  const fs::path dir = root.path() / "v";
  build(dir);
  struct Case {
    std::string query;
    uint64_t limit;
    std::vector<uint8_t> ids;
  };
  const Case cases[] = {
      // Node 9 holds apple three times; the tie of 3 and 5 goes to the smaller UUID.
      {"apple", 10, {9, 3, 5}},
      {"APPLE apple Apple", 10, {9, 3, 5}},
      {"apple", 2, {9, 3}},
      {"pie", 1, {3}},
      {"nothing here", 10, {}},
      {"pear", 10, {7}},
      {kLongToken, 10, {7}},
  };
  for (const auto& c : cases) {
    const auto r = search_text_index_dir(dir, kProperties, c.query, c.limit, TextLimits{});
    ASSERT_TRUE(r) << c.query << ": " << r.error().to_string();
    EXPECT_EQ(ids_of(*r), c.ids) << c.query.substr(0, 20);
    EXPECT_TRUE(is_strict_hit_order(std::span<const SearchHit>(*r)));
  }
  const auto tie = search_text_index_dir(dir, kProperties, "pie", 10, TextLimits{}).value();
  ASSERT_EQ(tie.size(), 2u);
  EXPECT_EQ(tie[0].score, tie[1].score);
  EXPECT_GT(tie[0].score, 0.0);
}

// Only `limit` hits are collected: every cut of the ranking equals the same cut of all matches
// ranked by score then UUID, however many documents tie, for one term and for several.
TEST(TextSearchTest, CutsOfTheRankingEqualTheFullRanking) {
  const testing::TempDir root;
  const fs::path dir = root.path() / "v";
  const std::vector<std::string> texts = {"apple pie", "apple", "pie crumble apple",
                                          "pear pie", "apple apple pie", "crumble"};
  std::vector<TextDocument> rows;
  for (uint8_t i = 0; i < 60; ++i) {
    NodeUuidBytes id{};
    id[0] = static_cast<uint8_t>((i * 37) % 251);  // UUID order unlike text order
    id[15] = i;
    rows.push_back({id, Values{{"title", texts[i % texts.size()]},
                               {"body", texts[(i / 6) % texts.size()]}}});
  }
  ASSERT_TRUE(build_text_index(dir, TextProjection{kProperties, rows, 0}, TextLimits{}));
  Xapian::Database db(dir.string(), Xapian::DB_BACKEND_GLASS);
  for (const std::string query : {"apple", "pie", "apple pie", "crumble pear apple"}) {
    // Every match, ranked here.
    std::vector<Xapian::Query> clauses;
    for (const char* prefix : {"XF1:", "XF2:"}) {
      size_t start = 0;
      while (start < query.size()) {
        const size_t end = std::min(query.find(' ', start), query.size());
        clauses.emplace_back(text_field_term(prefix, query.substr(start, end - start)));
        start = end + 1;
      }
    }
    Xapian::Enquire enquire(db);
    enquire.set_query(Xapian::Query(Xapian::Query::OP_OR, clauses.begin(), clauses.end()));
    enquire.set_weighting_scheme(Xapian::BM25Weight());
    const auto all = enquire.get_mset(0, db.get_doccount());
    std::vector<SearchHit> expected;
    for (auto it = all.begin(); it != all.end(); ++it) {
      NodeUuidBytes id;
      const std::string data = it.get_document().get_data();
      std::memcpy(id.data(), data.data(), 16);
      expected.push_back(SearchHit{id, it.get_weight()});
    }
    sort_search_hits(std::span<SearchHit>(expected));
    ASSERT_GT(expected.size(), 20u) << query;
    for (const uint64_t limit : {uint64_t{1}, uint64_t{2}, uint64_t{7}, uint64_t{10},
                                 uint64_t{expected.size() - 1}, uint64_t{100}}) {
      const auto got = search_text_index_dir(dir, kProperties, query, limit, TextLimits{});
      ASSERT_TRUE(got) << query << ": " << got.error().to_string();
      const size_t n = std::min<size_t>(limit, expected.size());
      ASSERT_EQ(got->size(), n) << query << " " << limit;
      for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ((*got)[i].node_uuid, expected[i].node_uuid) << query << " " << limit << " " << i;
        EXPECT_EQ((*got)[i].score, expected[i].score) << query << " " << limit << " " << i;
      }
    }
  }
}

// The engine's own BM25 ranking, every match.
std::vector<SearchHit> engine_ranking(const fs::path& dir, const std::vector<std::string>& terms) {
  Xapian::Database db(dir.string(), Xapian::DB_BACKEND_GLASS);
  const std::vector<Xapian::Query> clauses(terms.begin(), terms.end());
  Xapian::Enquire enquire(db);
  enquire.set_query(Xapian::Query(Xapian::Query::OP_OR, clauses.begin(), clauses.end()));
  enquire.set_weighting_scheme(Xapian::BM25Weight());
  const auto all = enquire.get_mset(0, db.get_doccount());
  std::vector<SearchHit> hits;
  for (auto it = all.begin(); it != all.end(); ++it) {
    NodeUuidBytes id;
    const std::string data = it.get_document().get_data();
    std::memcpy(id.data(), data.data(), 16);
    hits.push_back(SearchHit{id, it.get_weight()});
  }
  sort_search_hits(std::span<SearchHit>(hits));
  return hits;
}

// Queries of one or two engine terms are scored from the document lengths read at verification;
// the scores must be the engine's to the last bit, over documents of very different lengths, for
// terms in most documents (the damped term weight), in few, in one field only or in both, and
// through a version reused from the cache as well as a fresh one.
TEST(TextSearchTest, ScoresEqualTheEnginesOverDocumentsOfManyLengths) {
  const testing::TempDir root;
  const fs::path dir = root.path() / "v";
  std::vector<TextDocument> rows;
  for (uint8_t i = 0; i < 80; ++i) {
    NodeUuidBytes id{};
    id[0] = static_cast<uint8_t>((i * 53) % 251);
    id[15] = i;
    std::string body = "common";
    for (int w = 0; w < (i * 7) % 23; ++w) {
      body += w % 3 == 0 ? " common" : " filler" + std::to_string(w);
    }
    if (i % 9 == 0) body += " rare rare";
    std::string title = i % 4 == 0 ? "rare heading" : "heading";
    if (i % 2 == 0) title += " common";
    rows.push_back({id, Values{{"title", title}, {"body", body}}});
  }
  ASSERT_TRUE(build_text_index(dir, TextProjection{kProperties, rows, 0}, TextLimits{}));
  DecodedFileCache cache(1 << 20);
  struct Case {
    std::string query;
    std::vector<std::string> terms;  // what the engine is asked
  };
  const Case cases[] = {
      {"common", {"XF1:common", "XF2:common"}},    // in every body, half the titles
      {"rare", {"XF1:rare", "XF2:rare"}},          // in few bodies and a quarter of titles
      {"heading", {"XF1:heading", "XF2:heading"}},  // titles only
      {"filler4", {"XF1:filler4", "XF2:filler4"}},  // bodies only
  };
  for (const auto& c : cases) {
    const auto expected = engine_ranking(dir, c.terms);
    ASSERT_GT(expected.size(), 5u) << c.query;
    for (DecodedFileCache* with : {static_cast<DecodedFileCache*>(nullptr), &cache, &cache}) {
      for (const uint64_t limit : {uint64_t{1}, uint64_t{3}, uint64_t{expected.size()}}) {
        const auto got =
            search_text_index_dir(dir, kProperties, c.query, limit, TextLimits{}, with);
        ASSERT_TRUE(got) << c.query << ": " << got.error().to_string();
        ASSERT_EQ(got->size(), std::min<size_t>(limit, expected.size())) << c.query;
        for (size_t i = 0; i < got->size(); ++i) {
          EXPECT_EQ((*got)[i].node_uuid, expected[i].node_uuid) << c.query << " " << i;
          EXPECT_EQ((*got)[i].score, expected[i].score) << c.query << " " << i;
        }
      }
    }
  }
  // A version verified once and then found in the cache still carries what the checks read.
  for (int pass = 0; pass < 2; ++pass) {
    const auto checked = open_checked_text_index(dir, kProperties, TextLimits{}, {}, &cache);
    ASSERT_TRUE(checked);
    ASSERT_NE(checked->table, nullptr);
    EXPECT_EQ(checked->table->lengths.size(), rows.size());
    EXPECT_EQ(checked->table->uuids.size(), rows.size());
  }
}

TEST(TextSearchTest, DocumentPositionsById) {
  const TextDocumentTable dense{{}, {4, 0, 9}, {}};
  const TextDocumentTable sparse{{2, 5, 9}, {4, 0, 9}, {}};
  struct Case {
    const TextDocumentTable* table;
    uint32_t id;
    std::optional<size_t> position;
  };
  const Case cases[] = {
      {&dense, 0, std::nullopt}, {&dense, 1, 0},  {&dense, 2, 1},  {&dense, 3, 2},
      {&dense, 4, std::nullopt}, {&sparse, 1, std::nullopt},      {&sparse, 2, 0},
      {&sparse, 5, 1},           {&sparse, 6, std::nullopt},      {&sparse, 9, 2},
      {&sparse, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.table->position(c.id), c.position) << (c.table == &dense) << " " << c.id;
  }
}

TEST(TextSearchTest, WorkBound) {
  const testing::TempDir root;
  const fs::path dir = root.path() / "v";
  build(dir);
  // Five documents, two fields: one distinct token is 10 units however often it is repeated.
  TextLimits limits;
  limits.text_search_work = 10;
  EXPECT_TRUE(search_text_index_dir(dir, kProperties, "Apple apple APPLE", 10, limits));
  const auto over = search_text_index_dir(dir, kProperties, "zzz yyy", 10, limits);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "search resource limit exceeded for text_search_work: limit 10");
  // The checks of verification run before the search.
  const std::vector<std::string> other = {"title"};
  const auto mismatch = search_text_index_dir(dir, other, "apple", 10, TextLimits{});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), SearchStorageError::Kind::kCorruptDerivedIndex);
}

}  // namespace
}  // namespace kw::storage::text_search_test
