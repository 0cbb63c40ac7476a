/*
 * Checks how search keys are made from user text and turned into directories. Text is first
 * trimmed and validated, then joined into a text or vector key with a bound on its total size, and
 * the key finally becomes a path of hex pieces. The tests follow the same steps and compare stored
 * values, exact error texts and literal paths. A changed path literal means that artifacts are
 * looked up in a different place.
 */
#include "storage/search/search_key.h"

#include <gtest/gtest.h>

#include <list>

namespace kw::storage::search_key_test {
namespace {

std::string error_of(const SearchResult<std::string>& r) { return r ? "" : r.error().to_string(); }
std::string error_of(const SearchResult<SearchArtifactKey>& r) {
  return r ? "" : r.error().to_string();
}

TEST(SearchKeyTest, SelectorTexts) {
  // An empty stored text can mark a refusal because no accepted text is empty: blank input is
  // itself an error.
  struct Case {
    std::string text;
    std::string stored;  // empty: refused with `error`
    std::string error;
  };
  const std::string ideographic_space = "\xe3\x80\x80";  // U+3000, White_Space
  const std::string next_line = "\xc2\x85";              // U+0085, a C1 control and White_Space
  const std::string c1_control = "\xc2\x90";             // U+0090
  // Trimming comes before the other checks. U+0085 is a control character, yet it is accepted at
  // the ends because it is gone by the time controls are looked for, while U+0090 in the middle is
  // refused. In the same way 128 letters with a space on each side are 130 bytes as given but fit
  // the limit of 128.
  const Case cases[] = {
      {"  Person\t", "Person", ""},
      {ideographic_space + "Person" + ideographic_space, "Person", ""},
      {next_line + "Doc" + next_line, "Doc", ""},
      {"   ", "", "invalid search label: must not be empty"},
      {"", "", "invalid search label: must not be empty"},
      {"Per\x01son", "", "invalid search label: must not contain control characters"},
      {"Per\x7fson", "", "invalid search label: must not contain control characters"},
      {"Per" + c1_control + "son", "", "invalid search label: must not contain control characters"},
      {std::string(128, 'a'), std::string(128, 'a'), ""},
      {" " + std::string(128, 'a') + " ", std::string(128, 'a'), ""},
      {std::string(129, 'a'), "", "invalid search label: 129 UTF-8 bytes exceeds 128"},
      {"\xff", "", "invalid search label: must be valid UTF-8"},
  };
  for (const auto& c : cases) {
    const auto r = validate_bounded_selector_text("label", c.text);
    if (c.stored.empty()) {
      EXPECT_EQ(error_of(r), c.error) << c.text;
    } else {
      // The fallback text makes an unexpected refusal show up as a plain mismatch, without reading
      // a value that is not there.
      EXPECT_EQ(r.value_or("<error>"), c.stored) << c.text;
    }
  }
}

TEST(SearchKeyTest, TextAndVectorKeys) {
  const std::vector<std::string> bab = {"b", "a", "b"};
  EXPECT_EQ(canonical_text_key("Doc", bab).value().properties, (std::vector<std::string>{"a", "b"}));
  const std::vector<std::string> blanks = {"  "};
  EXPECT_EQ(error_of(canonical_text_key("Doc", blanks)), "invalid search property: must not be empty");
  EXPECT_EQ(error_of(canonical_text_key("Doc", std::vector<std::string>{})),
            "invalid search properties: at least one property is required");
  // The label comes first, then the properties in the given order.
  const std::vector<std::string> bad_first = {"\x01", std::string(200, 'x')};
  EXPECT_EQ(error_of(canonical_text_key(" ", bad_first)), "invalid search label: must not be empty");
  // Both properties are invalid, the first by its control character and the second by its 200
  // bytes. The error is about the first, so checking follows the given order and not the sorted
  // one.
  EXPECT_EQ(error_of(canonical_text_key("L", bad_first)),
            "invalid search property: must not contain control characters");

  // The bound counts the label and the selector texts only.
  const std::vector<std::string> three = {std::string(128, 'a'), std::string(128, 'b')};
  // Exactly at the bound: 128 for the label plus 2 * 128 for the properties is 384. One more
  // property of a single byte makes the 385 refused below.
  EXPECT_TRUE(canonical_text_key(std::string(128, 'L'), three));
  const std::vector<std::string> over = {std::string(128, 'a'), std::string(128, 'b'),
                                         std::string(1, 'c')};
  EXPECT_EQ(error_of(canonical_text_key(std::string(128, 'L'), over)),
            "invalid search artifact key: 385 normalized bytes exceeds 384");
  EXPECT_TRUE(canonical_vector_key(std::string(128, 'L'), std::string(128, 's')));
  const auto vector = canonical_vector_key(" Doc ", " space ").value();
  EXPECT_EQ(vector.kind, SearchIndexKind::kVector);
  EXPECT_EQ(vector.label, "Doc");
  EXPECT_EQ(vector.space, "space");
  EXPECT_TRUE(vector.properties.empty());
  EXPECT_EQ(error_of(canonical_vector_key("Doc", "")), "invalid search space: must not be empty");

  // Filled in directly, so the limit of 128 per text is not applied. 200 + 185 = 385 is refused,
  // and one byte less passes although both texts are over 128: this check looks at the sum only.
  SearchArtifactKey assembled{SearchIndexKind::kText, std::string(200, 'L'),
                              {std::string(185, 'p')}, std::nullopt};
  EXPECT_FALSE(check_search_key_size(assembled));
  assembled.properties[0].pop_back();
  EXPECT_TRUE(check_search_key_size(assembled));
}

TEST(SearchKeyTest, TextSelectorFormsAgree) {
  const std::vector<std::string> list = {"title", "name", "title", " title "};
  // These views point into the strings of the list above, which must stay alive and unchanged
  // while they are used.
  const std::vector<std::string_view> run(list.begin(), list.end());
  const std::list<std::string> iterated(list.begin(), list.end());
  // Four names become two. " title " is trimmed before duplicates are removed, otherwise it would
  // remain as a third entry.
  const auto expected = std::vector<std::string>{"name", "title"};
  EXPECT_EQ(build_text_search_selector("Person", list).value().properties, expected);
  EXPECT_EQ(build_text_search_selector("Person", std::span<const std::string_view>(run))
                .value()
                .properties,
            expected);
  EXPECT_EQ(build_text_search_selector("Person", iterated.begin(), iterated.end()).value(),
            build_text_search_selector("Person", list).value());
}

TEST(SearchKeyTest, DirectoryPieces) {
  EXPECT_EQ(hex_path_pieces("Person"), (std::vector<std::string>{"0000-506572736f6e"}));
  // A piece holds at most 60 bytes, written as 120 hex digits after a four-digit index. The 61st
  // byte starts piece 0001.
  const auto pieces = hex_path_pieces(std::string(61, 'a'));
  ASSERT_EQ(pieces.size(), 2u);
  std::string run;
  for (int i = 0; i < 60; ++i) run += "61";
  EXPECT_EQ(pieces[0], "0000-" + run);
  EXPECT_EQ(pieces[1], "0001-61");
  // Empty text gives no piece at all, not an empty "0000-".
  EXPECT_TRUE(hex_path_pieces("").empty());

  const std::filesystem::path root = "/p";
  const auto vector = canonical_vector_key("Person", "s").value();
  EXPECT_EQ(search_artifact_dir(root, vector),
            "/p/embeddings/space/0000-73/label/0000-506572736f6e");
  const auto text = canonical_text_key("Person", std::vector<std::string>{"n"}).value();
  // 1 property, then its length 1 and "n".
  EXPECT_EQ(search_artifact_dir(root, text),
            "/p/indexes/search/text/label/0000-506572736f6e/properties/0000-00000001000000016e");
  // Keys that differ only in how their properties split get different directories.
  const auto ab = canonical_text_key("P", std::vector<std::string>{"ab"}).value();
  const auto a_b = canonical_text_key("P", std::vector<std::string>{"a", "b"}).value();
  // With counts and lengths written out, "ab" starts with 1 property of length 2, while "a", "b"
  // starts with 2 properties of length 1. The letters alone would be 6162 for both.
  EXPECT_NE(search_artifact_dir(root, ab), search_artifact_dir(root, a_b));
  // The root as written, one separator between it and what follows.
  const std::pair<std::string, std::string> roots[] = {
      {"/p/", "/p/embeddings/space/0000-73/label/0000-506572736f6e"},
      {"/", "/embeddings/space/0000-73/label/0000-506572736f6e"},
      {"p", "p/embeddings/space/0000-73/label/0000-506572736f6e"},
      {"", "embeddings/space/0000-73/label/0000-506572736f6e"},
  };
  for (const auto& [given, expected] : roots) {
    // Compares the raw strings. Comparing paths goes by their elements, so a doubled separator
    // such as "/p//embeddings" would pass unnoticed.
    EXPECT_EQ(search_artifact_dir(given, vector).native(), expected) << given;
  }
}

}  // namespace
}  // namespace kw::storage::search_key_test
