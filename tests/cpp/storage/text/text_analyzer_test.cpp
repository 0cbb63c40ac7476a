#include "storage/text/text_analyzer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kw::storage::text_analyzer_test {
namespace {

std::vector<std::string> terms_of(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& token : analyze_text(text)) out.push_back(token.text);
  return out;
}

TEST(TextAnalyzerTest, TokensAndLowerCasing) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"Hello, WORLD-42", {"hello", "world", "42"}},
      {"foo_bar-baz", {"foo", "bar", "baz"}},
      {"\xC3\x89" "COLE", {"\xC3\xA9" "cole"}},                  // ÉCOLE
      {"Stra\xC3\x9F" "e", {"stra\xC3\x9F" "e"}},                 // Straße keeps ß
      // Each letter on its own: the final capital sigma becomes a plain small sigma.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83"}},
      // Capital I with dot above takes its full mapping, i and a combining dot, without locale.
      {"\xC4\xB0", {"i\xCC\x87"}},
      // Numeric categories Nd (Arabic-Indic three), No (one half) and Nl (Roman twelve).
      {"x \xD9\xA3 \xC2\xBD \xE2\x85\xAB", {"x", "\xD9\xA3", "\xC2\xBD", "\xE2\x85\xBB"}},
      {"---", {}},
      {"", {}},
      {" \t.\n", {}},
      // A malformed byte only separates.
      {"ab\xFF" "cd", {"ab", "cd"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terms_of(c.text), c.tokens) << c.text;
  }
}

TEST(TextAnalyzerTest, OffsetsAndPositions) {
  const auto tokens = analyze_text("  \xC3\x89t\xC3\xA9, ok");
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].start, 2u);
  EXPECT_EQ(tokens[0].end, 7u);
  EXPECT_EQ(tokens[0].position, 0u);
  EXPECT_EQ(tokens[1].start, 9u);
  EXPECT_EQ(tokens[1].end, 11u);
  EXPECT_EQ(tokens[1].position, 1u);

  // One analyser over two texts starts afresh.
  TextAnalyzer analyzer;
  analyzer.reset("A B");
  while (analyzer.next()) {
  }
  analyzer.reset("C");
  ASSERT_TRUE(analyzer.next());
  EXPECT_EQ(analyzer.token().text, "c");
  EXPECT_EQ(analyzer.token().position, 0u);
  EXPECT_FALSE(analyzer.next());
}

TEST(TextAnalyzerTest, QueryTerms) {
  const TextLimits limits;
  struct Case {
    std::string query;
    std::vector<std::string> terms;  // empty: fails with `error`
    std::string error;
  };
  const std::string token_error =
      "search resource limit exceeded for text_query_tokens: limit 256";
  const std::string byte_error =
      "search resource limit exceeded for text_query_bytes: limit 16384";
  const std::string none = "invalid search query: analysis produced no alphanumeric tokens";
  std::string tokens_256;
  for (int i = 0; i < 256; ++i) tokens_256 += "w ";
  const Case cases[] = {
      {"Hello, HELLO hello!", {"hello"}, ""},
      {"foo_bar-baz", {"bar", "baz", "foo"}, ""},
      {"Route 66", {"66", "route"}, ""},
      {" . . ", {}, none},
      {"", {}, none},
      {std::string(16384, 'a'), {std::string(16384, 'a')}, ""},
      {std::string(16385, 'a'), {}, byte_error},
      // Bytes, not characters: 8193 two-byte letters are over the bound.
      {[] {
         std::string s;
         for (int i = 0; i < 8193; ++i) s += "\xC3\xA9";
         return s;
       }(),
       {},
       byte_error},
      {tokens_256, {"w"}, ""},
      // Repeats count: 257 copies of one word fail although one term is distinct.
      {tokens_256 + "w", {}, token_error},
  };
  for (const auto& c : cases) {
    const auto r = analyze_text_query(c.query, limits);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, c.terms) << c.query.substr(0, 40);
    } else {
      ASSERT_FALSE(r) << c.query.substr(0, 40);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(TextAnalyzerTest, EngineErrorsBecomeCorruption) {
  const auto e = text_index_document_error("/x/v", "bad block");
  EXPECT_EQ(e.kind(), SearchStorageError::Kind::kCorruptDerivedIndex);
  EXPECT_EQ(e.to_string(), "corrupt derived search index at /x/v: read stored document: bad block");
  EXPECT_EQ(text_index_reader_error("/x/v", "gone").kind(),
            SearchStorageError::Kind::kCorruptDerivedIndex);
}

}  // namespace
}  // namespace kw::storage::text_analyzer_test
