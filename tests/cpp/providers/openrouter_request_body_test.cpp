/*
 * Compares whole rerank, document and query embedding bodies with literal JSON, so member order,
 * escaping and spacing all count. It then shows that the byte limit is inclusive and that a body
 * over it is withheld.
 */
#include "providers/openrouter_request_body.h"

#include <gtest/gtest.h>

namespace kw::providers {
namespace {

// The first closing brace ends the provider object and the second ends the request.
constexpr std::string_view kProvider =
    R"("provider":{"allow_fallbacks":false,"data_collection":"deny"}})";

TEST(OpenRouterRequestBodyTest, BodiesAreCompactWithMembersInOrder) {
  // The quote and the newline must come out escaped; the expected text is a raw string, so its
  // backslashes are real JSON characters.
  const std::string_view two[] = {"first doc", "sec\"ond\n"};
  const std::string_view one[] = {"only"};
  const struct {
    std::optional<std::string> body;
    std::string expected;
  } cases[] = {
      {rerank_request_body("m/r", "q", two, 1 << 20),
       R"({"model":"m/r","query":"q","documents":["first doc","sec\"ond\n"],"top_n":2,)" +
           std::string(kProvider)},
      {document_embedding_request_body("m/e", one, 1 << 20),
       R"({"model":"m/e","input":["only"],)" + std::string(kProvider)},
      {query_embedding_request_body("m/e", "only", 1 << 20),
       R"({"model":"m/e","input":"only",)" + std::string(kProvider)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.body.has_value());
    EXPECT_EQ(*c.body, c.expected);
  }
}

TEST(OpenRouterRequestBodyTest, BoundIsExact) {
  const std::string_view inputs[] = {"a", "bc"};
  const auto full = document_embedding_request_body("m", inputs, 1 << 20);
  ASSERT_TRUE(full.has_value());
  const auto exact = document_embedding_request_body("m", inputs, full->size());
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact, *full);
  // One byte too few yields nothing, not a cut body.
  EXPECT_FALSE(document_embedding_request_body("m", inputs, full->size() - 1).has_value());
  EXPECT_FALSE(query_embedding_request_body("m", "text", 10).has_value());
}

}  // namespace
}  // namespace kw::providers
