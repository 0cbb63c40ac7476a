/*
 * Literal JSON bodies are fed to the embedding and rerank decoders to fix what they accept, how
 * numbers are converted and where errors are placed. Objects may be written with named members or
 * as positional arrays, and unknown members are skipped. The decoders judge the form of a body;
 * whether indexes or values suit a request is left open here. The last test decodes on a thread
 * with a small stack, to show that nesting in a skipped member costs no stack per level.
 */
#include "providers/response_decoding.h"

#include <pthread.h>

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace kw::providers {
namespace {

TEST(ResponseDecodingTest, EmbeddingBodyWithExtraMembersDecodes) {
  // The second entry is positional: index, then embedding. "Model" differs from "model" by case,
  // so it is skipped as unknown and is not a duplicate.
  const auto decoded = decode_embedding_response(
      R"({"id":"gen-1","object":"list","model":"m/e","usage":{"prompt_tokens":[1,{"x":null}]},)"
      R"("data":[{"object":"embedding","index":1,"embedding":[0.5,-2,3e0]},)"
      R"([0,[]]],"Model":7})"
      "\n");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().description;
  EXPECT_EQ(decoded->model, "m/e");
  ASSERT_EQ(decoded->data.size(), 2u);
  // Entries stay in the order of the body, 1 before 0; decoding does not sort them by index.
  EXPECT_EQ(decoded->data[0].index, 1u);
  EXPECT_EQ(decoded->data[0].embedding, (std::vector<float>{0.5f, -2.0f, 3.0f}));
  EXPECT_EQ(decoded->data[1].index, 0u);
  EXPECT_TRUE(decoded->data[1].embedding.empty());
}

TEST(ResponseDecodingTest, RerankBodiesDecode) {
  // In the last body the "model" nested inside "x" does not clash with the outer one, and "x"
  // itself may repeat. Repeating a known member is an error, as the malformed bodies show.
  const struct {
    std::string body;
    size_t results;
  } cases[] = {
      {R"({"model":"r","results":[]})", 0},
      {R"(["r",[]])", 0},
      {R"({"results":[{"relevance_score":1,"index":3},[0,0.25]],"model":"r","x":{"model":1},"x":2})",
       2},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_rerank_response(c.body);
    ASSERT_TRUE(decoded.has_value()) << c.body << ": " << decoded.error().description;
    EXPECT_EQ(decoded->model, "r");
    EXPECT_EQ(decoded->results.size(), c.results);
  }
}

TEST(ResponseDecodingTest, ScoresAndIndexesKeepTheirValues) {
  const auto decoded = decode_rerank_response(
      R"({"model":"r","results":[{"index":18446744073709551615,"relevance_score":1},)"
      R"({"index":0,"relevance_score":-0.125}]})");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().description;
  // 2^64 - 1 has no exact double, so the index must be read as an integer from the literal.
  EXPECT_EQ(decoded->results[0].index, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(decoded->results[0].relevance_score, 1.0);
  EXPECT_EQ(decoded->results[1].relevance_score, -0.125);
}

TEST(ResponseDecodingTest, ComponentsRoundOnceFromTheLiteral) {
  const struct {
    std::string literal;
    float expected;
  } cases[] = {
      {"1e39", std::numeric_limits<float>::infinity()},
      {"-1e39", -std::numeric_limits<float>::infinity()},
      {"1e-50", 0.0f},
      {"1e-40", 1e-40f},
      {"16777217", 16777216.0f},
      // Through a double this lands on the midpoint and ties down to 1.
      {"1.00000005960464477550", 1.00000011920928955078125f},
  };
  for (const auto& c : cases) {
    const auto decoded =
        decode_embedding_response(R"({"model":"m","data":[{"index":0,"embedding":[)" + c.literal +
                                  "]}]}");
    ASSERT_TRUE(decoded.has_value()) << c.literal << ": " << decoded.error().description;
    EXPECT_EQ(decoded->data[0].embedding[0], c.expected) << c.literal;
  }
}

TEST(ResponseDecodingTest, MalformedBodiesFail) {
  const struct {
    std::string body;
    uint64_t line;
  } cases[] = {
      {"", 1},
      {R"({"model":"m","model":"m","data":[]})", 1},
      {R"({"data":[]})", 1},
      {R"({"model":null,"data":[]})", 1},
      {R"({"model":"m","data":[{"index":-1,"embedding":[]}]})", 1},
      {R"({"model":"m","data":[{"index":1.0,"embedding":[]}]})", 1},
      {R"({"model":"m","data":[{"index":1e0,"embedding":[]}]})", 1},
      {R"({"model":"m","data":[{"index":18446744073709551616,"embedding":[]}]})", 1},
      {R"({"model":"m","data":[{"index":"0","embedding":[]}]})", 1},
      {R"({"model":"m","data":[{"index":0,"embedding":[1e400]}]})", 1},
      {R"({"model":"m","data":[{"index":0,"embedding":[NaN]}]})", 1},
      {R"({"model":"m","data":[{"index":0,"embedding":[true]}]})", 1},
      {R"({"model":"m","data":null})", 1},
      {R"({"model":"m","data":{}})", 1},
      {R"({"model":"m","data":[{"index":0}]})", 1},
      {R"({"model":"m","data":[[0]]})", 1},
      {R"({"model":"m","data":[[0,[],1]]})", 1},
      {"{\"model\":\"m\",\n\"data\":[]} x", 2},
      {R"({"model":"m","data":[])", 1},
      {"{\"model\":\"\xff\",\"data\":[]}", 1},
      {"[\"m\"]", 1},
      {"\"m\"", 1},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_embedding_response(c.body);
    ASSERT_FALSE(decoded.has_value()) << c.body;
    EXPECT_FALSE(decoded.error().description.empty());
    EXPECT_EQ(decoded.error().line, c.line) << c.body;
  }
  const struct {
    std::string body;
  } rerank_cases[] = {
      {R"(["r"])"},
      {R"(["r",[],1])"},
      {R"({"model":"r","results":[{"index":0,"relevance_score":"1"}]})"},
      {R"({"model":"r","results":[{"index":0,"relevance_score":1e400}]})"},
  };
  for (const auto& c : rerank_cases) {
    EXPECT_FALSE(decode_rerank_response(c.body).has_value()) << c.body;
  }
}

TEST(ResponseDecodingTest, FailuresArePlacedAtTheirLineAndColumn) {
  const auto decoded = decode_embedding_response("{\"model\":\"m\",\n  \"data\":[{\"index\":-1");
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().line, 2u);
  // On the second line the bracket opening "data" is the tenth character, so the error must lie
  // beyond it, inside the entry.
  EXPECT_GT(decoded.error().column, 10u);
}

// Thread entry point. Success is 1 and failure 2, so both differ from the null that the caller
// starts with.
void* decode_deep(void* body) {
  const auto decoded = decode_embedding_response(*static_cast<std::string*>(body));
  return reinterpret_cast<void*>(static_cast<uintptr_t>(decoded.has_value() ? 1 : 2));
}

TEST(ResponseDecodingTest, DeepSkippedMemberDecodesOnASmallStack) {
  // With 256 KiB of stack for a million levels there is about a quarter of a byte per level, so a
  // skip that recursed would overflow.
  constexpr size_t kDepth = 1'000'000;
  std::string body = R"({"model":"m","extra":)";
  body.append(kDepth, '[');
  body.append(kDepth, ']');
  // Placed after the deep member, so decoding succeeds only if the skip ended at the matching
  // bracket.
  body += R"(,"data":[]})";
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, decode_deep, &body), 0);
  void* outcome = nullptr;
  // The thread reads `body` through a bare pointer, so it has to finish before this function
  // returns.
  ASSERT_EQ(pthread_join(thread, &outcome), 0);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(outcome), 1u);
}

}  // namespace
}  // namespace kw::providers
