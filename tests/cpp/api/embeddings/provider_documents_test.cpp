/*
 * Takes hand-built graph nodes through each stage that turns them into input for an embedding
 * provider. Selected property values become canonical JSON, the JSON becomes a document with a
 * token count, and the same nodes give the recipe bytes and the digests that identify a source.
 * The first stages work purely in memory; the fingerprint also takes a workspace directory on
 * disk. Both the documents and the fingerprint have a form with a caller's check, whose failure
 * must come back as it was given.
 */
#include "api/embeddings/provider_documents.h"

#include <gtest/gtest.h>

namespace kw::api::provider_documents_test {
namespace {

// Only the last byte varies, so ids are easy to tell apart and uuid(1) sorts before uuid(2).
storage::NodeUuidBytes uuid(uint8_t last) {
  storage::NodeUuidBytes out{};
  out[15] = last;
  return out;
}

// Takes ints so that counts and characters mix in one list. Appending byte by byte keeps embedded
// zeros, where a plain C string would end.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

TEST(ProviderDocumentsTest, CanonicalPropertyJsonEscapesOnlyQuotesBackslashesAndControls) {
  struct Case {
    std::map<std::string, std::string> values;
    std::string json;
  };
  // The case with a zero byte passes its length, 3, since a string built from the literal alone
  // would stop at the first byte.
  const std::vector<Case> cases = {
      {{{"b", "x"}, {"a", "1"}}, R"({"a":"1","b":"x"})"},
      {{}, "{}"},
      {{{"q", "say \"hi\" \\ now"}}, R"({"q":"say \"hi\" \\ now"})"},
      {{{"c", "\b\t\n\f\r"}}, R"({"c":"\b\t\n\f\r"})"},
      {{{"c", std::string("\x00\x01\x1f", 3)}}, R"({"c":"\u0000\u0001\u001f"})"},
      // DEL, '/', and non-ASCII text pass as their bytes.
      {{{"k\xc3\xa9", "/\x7f\xe2\x82\xac"}}, "{\"k\xc3\xa9\":\"/\x7f\xe2\x82\xac\"}"},
      // Keys in byte order: upper-case letters before lower-case ones.
      {{{"b", "1"}, {"B", "2"}, {"a", "3"}}, R"({"B":"2","a":"3","b":"1"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_property_json(c.values), c.json);
}

TEST(ProviderDocumentsTest, NodesWithoutSelectedValuesGiveNoDocument) {
  const std::vector<ProviderNodeInput> inputs = {
      {uuid(1), {{"a", "1"}, {"b", "x"}}},
      {uuid(2), {}},
      {uuid(3), {{"b", ""}}},
  };
  // The estimate counts one token per byte: the text with a and b is 17 bytes long, the one with
  // an empty b is 8.
  const auto docs = build_provider_documents_estimated(inputs);
  // uuid(2) has no values and is dropped; uuid(3) stays, because an empty string that is present
  // still counts as a selected value.
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0], (ProviderDocument{uuid(1), R"({"a":"1","b":"x"})", 17}));
  EXPECT_EQ(docs[1], (ProviderDocument{uuid(3), R"({"b":""})", 8}));
  // Empty text counts as one token, not zero.
  EXPECT_EQ(utf8_byte_token_count(""), 1u);

  // The checked form runs the check once per node and once after the last, and stops at its
  // first failure with that failure.
  int calls = 0;
  // Doubling the length gives a number the estimate would not give, so 34 for the 17-byte text
  // shows that the passed counter was used.
  auto counted = build_provider_documents(
      inputs, [](std::string_view t) -> Result<uint64_t> { return t.size() * 2; },
      [&]() -> Status {
        ++calls;
        return ok();
      });
  ASSERT_TRUE(counted);
  // Three nodes and the closing check make four, so the node that gives no document is checked
  // too.
  EXPECT_EQ(calls, 4);
  EXPECT_EQ((*counted)[0].input_tokens, 34u);
  auto stopped = build_provider_documents(
      inputs, [](std::string_view t) -> Result<uint64_t> { return t.size(); },
      [&]() -> Status { return fail(KwError::api(ApiErrorCode::kCancelled, "stop")); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "stop");
  auto refused = build_provider_documents(
      inputs,
      [](std::string_view) -> Result<uint64_t> {
        return fail(KwError::provider("resource_exhausted", "openrouter", "m"));
      },
      {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), KwError::Kind::kProvider);
}

TEST(ProviderDocumentsTest, RecipesAreLittleEndianAndKeepEveryMember) {
  const std::vector<std::string> properties = {"b", "a"};
  struct Case {
    std::string name;
    std::vector<ProviderNodeInput> inputs;
    std::string membership;
    std::string values;
    uint64_t eligible;
  };
  // Each name is an eight-byte length followed by its text, in the caller's order: b stays before
  // a.
  const std::string names = bytes({1, 0, 0, 0, 0, 0, 0, 0, 'b', 1, 0, 0, 0, 0, 0, 0, 0, 'a'});
  const std::string u1(reinterpret_cast<const char*>(uuid(1).data()), 16);
  const std::string u2(reinterpret_cast<const char*>(uuid(2).data()), 16);
  // Within a node the values follow name order, so a comes first although the property list starts
  // with b. A member without values still adds its bare uuid to both recipes but is not counted as
  // eligible.
  const std::vector<Case> cases = {
      {"no members", {}, "", names, 0},
      {"a member without values", {{uuid(2), {}}}, u2, names + u2, 0},
      {"values in name order",
       {{uuid(1), {{"b", "x"}, {"a", "12"}}}, {uuid(2), {}}},
       u1 + u2,
       names + u1 + bytes({1, 0, 0, 0, 0, 0, 0, 0, 'a', 2, 0, 0, 0, 0, 0, 0, 0, '1', '2'}) +
           bytes({1, 0, 0, 0, 0, 0, 0, 0, 'b', 1, 0, 0, 0, 0, 0, 0, 0, 'x'}) + u2,
       1},
  };
  for (const auto& c : cases) {
    const auto recipes = provider_source_recipes(properties, c.inputs);
    EXPECT_EQ(recipes.membership, c.membership) << c.name;
    EXPECT_EQ(recipes.property_values, c.values) << c.name;
    EXPECT_EQ(recipes.eligible_uuids, c.eligible) << c.name;
  }
}

TEST(ProviderDocumentsTest, FingerprintFollowsValuesAndCheckStopsIt) {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  const auto workspace =
      std::filesystem::temp_directory_path() / (std::string("kw_provider_docs_") + info->name());
  // The directory name is fixed, and a failed ASSERT returns before the removal at the end, so an
  // earlier run may have left files here.
  std::filesystem::remove_all(workspace);
  std::filesystem::create_directories(workspace);
  const std::vector<std::string> properties = {"a"};
  const std::vector<ProviderNodeInput> with = {{uuid(1), {{"a", "1"}}}};
  const std::vector<ProviderNodeInput> without = {{uuid(1), {}}};
  auto first = provider_source_fingerprint(workspace, properties, with);
  auto again = provider_source_fingerprint(workspace, properties, with);
  auto removed = provider_source_fingerprint(workspace, properties, without);
  ASSERT_TRUE(first && again && removed);
  EXPECT_EQ(*first, *again);
  // Removing the value keeps the node a member of its label, so only the digest of the inputs may
  // move.
  EXPECT_EQ(first->label_membership_digest, removed->label_membership_digest);
  EXPECT_NE(first->dependency_input_digest, removed->dependency_input_digest);
  EXPECT_EQ(first->eligible_uuid_count, 1u);
  EXPECT_EQ(removed->eligible_uuid_count, 0u);
  auto stopped = provider_source_fingerprint_checked(
      workspace, properties, with, []() -> storage::SearchResult<void> {
        return storage::search_fail(storage::SearchStorageError::cancelled());
      });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), storage::SearchStorageError::Kind::kCancelled);
  std::filesystem::remove_all(workspace);
}

}  // namespace
}  // namespace kw::api::provider_documents_test
