/*
 * Tables of cases drive the provider request builders, the checks on provider answers and the
 * assembly of embedding batches, with inputs sized just at or past a bound. A request is built
 * from a sample contract first, and raw answers are then validated against that same request,
 * since order, node ids and limits come from it. Most results go through one helper that reduces
 * them to an optional error class, so success and failure share a comparison. The batch tests
 * compare error text instead, which shows which failure is reported when several apply, and a
 * counting callback stops assembly at successive points.
 */
#include "providers/provider_requests.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "contract/hashing/sha256.h"
#include "providers/test_contract.h"

namespace kw::providers {
namespace {

using Class = ProviderErrorClass;
using testing::uuid_of;

// An empty optional stands for success, which is what `{}` in the outcome column of the tables
// means. Comparing optionals lets one EXPECT_EQ catch an unexpected success, an unexpected failure
// and a wrong class alike.
template <typename T>
std::optional<Class> failure_of(const ProviderResult<T>& r) {
  if (r) return std::nullopt;
  return r.error().error_class;
}

TEST(ProviderRequestsTest, RerankRequestChecks) {
  // The 40 serves as the tokenizer's input bound: a document of 41 tokens is refused below.
  const ProviderContract contract = testing::sample_contract(40);
  ProviderContract embeddings_only = contract;
  // Edits a copy, so the other cases keep a contract that can rerank.
  embeddings_only.capabilities.erase(ProviderCapability::kCandidateReranking);
  ProviderRequestLimits no_calls = kSessionRequestLimits;
  // A limit of zero calls is refused while the request is being built, before there is a provider
  // to call.
  no_calls.provider_calls = 0;
  ProviderRequestLimits two_items = kSessionRequestLimits;
  two_items.items = 2;
  ProviderRequestLimits ten_bytes = kSessionRequestLimits;
  // Query and document texts count together against this bound. "q", "aaaa" and "bbbbb" make 1 + 4
  // + 5 = 10 bytes and pass; with "qq" the sum is 11 and the request is refused.
  ten_bytes.input_bytes = 10;
  using Docs = std::vector<RerankDocument>;
  // Tokens default to 1, so the case about the tokenizer bound is the one that spells out a count.
  const auto doc = [](const char* text, uint8_t id, uint64_t position, uint64_t tokens = 1) {
    return RerankDocument{text, uuid_of(id), position, tokens};
  };
  struct Case {
    const char* name;
    // Points at the locals above, which therefore have to outlive the table.
    const ProviderContract* contract;
    std::string query;
    uint64_t query_tokens;
    Docs documents;
    ProviderRequestLimits limits;
    std::optional<Class> outcome;
  };
  // Apart from the first row and the one exactly at the byte bound, a row breaks one rule.
  // Positions must run 1, 2, 3 with no gap and start at 1, so both 1 2 4 and 2 3 fail. The class
  // tells the two kinds of refusal apart: a badly formed request is kInvalidRequest, while one
  // that is merely too large is kResourceExhausted.
  const Case cases[] = {
      {"fine", &contract, "q", 1, {doc("a", 1, 1), doc("b", 2, 2)}, kSessionRequestLimits, {}},
      {"no capability",
       &embeddings_only,
       "q",
       1,
       {doc("a", 1, 1)},
       kSessionRequestLimits,
       Class::kUnsupportedCapability},
      {"zero limit", &contract, "q", 1, {doc("a", 1, 1)}, no_calls, Class::kResourceExhausted},
      {"no documents", &contract, "q", 1, {}, kSessionRequestLimits, Class::kInvalidRequest},
      {"too many",
       &contract,
       "q",
       1,
       {doc("a", 1, 1), doc("b", 2, 2), doc("c", 3, 3)},
       two_items,
       Class::kResourceExhausted},
      {"empty query",
       &contract,
       "",
       1,
       {doc("a", 1, 1)},
       kSessionRequestLimits,
       Class::kInvalidRequest},
      {"query of no tokens",
       &contract,
       "q",
       0,
       {doc("a", 1, 1)},
       kSessionRequestLimits,
       Class::kInvalidRequest},
      {"positions 1 2 4",
       &contract,
       "q",
       1,
       {doc("a", 1, 1), doc("b", 2, 2), doc("c", 3, 4)},
       kSessionRequestLimits,
       Class::kInvalidRequest},
      {"positions 2 3",
       &contract,
       "q",
       1,
       {doc("a", 1, 2), doc("b", 2, 3)},
       kSessionRequestLimits,
       Class::kInvalidRequest},
      {"repeated node",
       &contract,
       "q",
       1,
       {doc("a", 1, 1), doc("b", 1, 2)},
       kSessionRequestLimits,
       Class::kInvalidRequest},
      {"empty document",
       &contract,
       "q",
       1,
       {doc("", 1, 1)},
       kSessionRequestLimits,
       Class::kInvalidRequest},
      {"document past the tokenizer",
       &contract,
       "q",
       1,
       {doc("a", 1, 1, 41)},
       kSessionRequestLimits,
       Class::kResourceExhausted},
      {"bytes at the bound",
       &contract,
       "q",
       1,
       {doc("aaaa", 1, 1), doc("bbbbb", 2, 2)},
       ten_bytes,
       {}},
      {"bytes past the bound",
       &contract,
       "qq",
       1,
       {doc("aaaa", 1, 1), doc("bbbbb", 2, 2)},
       ten_bytes,
       Class::kResourceExhausted},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of(build_rerank_request(*c.contract, c.query, c.query_tokens, c.documents,
                                              c.limits)),
              c.outcome)
        << c.name;
  }
}

// Document inputs must ascend strictly by UUID, so a repeated node and a descending pair are
// refused by the same class. The token bound is inclusive: 40 passes and 41 does not.
TEST(ProviderRequestsTest, EmbeddingRequestChecks) {
  const ProviderContract contract = testing::sample_contract(40);
  using Inputs = std::vector<EmbeddingInput>;
  struct Case {
    const char* name;
    Inputs inputs;
    std::optional<Class> outcome;
  };
  // In the last row the token counts are 40 and 2^64 - 1. An unchecked 64-bit sum would wrap to 39
  // and look small enough, so the total has to be refused as an overflow.
  const Case cases[] = {
      {"fine", {{"a", uuid_of(1), 1}, {"b", uuid_of(2), 40}}, {}},
      {"none", {}, Class::kInvalidRequest},
      {"same node twice", {{"a", uuid_of(1), 1}, {"b", uuid_of(1), 1}}, Class::kInvalidRequest},
      {"descending", {{"a", uuid_of(2), 1}, {"b", uuid_of(1), 1}}, Class::kInvalidRequest},
      {"empty text", {{"", uuid_of(1), 1}}, Class::kInvalidRequest},
      {"one input past the tokenizer", {{"a", uuid_of(1), 41}}, Class::kResourceExhausted},
      {"overflowing tokens",
       {{"a", uuid_of(1), 40}, {"b", uuid_of(2), std::numeric_limits<uint64_t>::max()}},
       Class::kResourceExhausted},
  };
  ProviderContract wide = contract;
  // Raised so that neither input of the overflow case is past the per-input bound, which leaves
  // their total as the thing refused.
  wide.tokenizer.max_input_tokens = std::numeric_limits<uint64_t>::max();
  for (const Case& c : cases) {
    // The case is picked by the text of its name, so a rename must be made here too. With the
    // narrow contract the huge second input would be refused on its own, with the same class, and
    // the test would pass without reaching the sum.
    const ProviderContract& used =
        std::string_view(c.name) == "overflowing tokens" ? wide : contract;
    EXPECT_EQ(failure_of(build_document_embedding_request(used, c.inputs, kSessionRequestLimits)),
              c.outcome)
        << c.name;
  }
  // A token count of 0 is accepted for an embedding query, unlike the rerank builder, which
  // refuses a query of no tokens.
  EXPECT_EQ(failure_of(build_query_embedding_request(contract, "q", 0, kSessionRequestLimits)),
            std::nullopt);
  EXPECT_EQ(failure_of(build_query_embedding_request(contract, "", 1, kSessionRequestLimits)),
            Class::kInvalidRequest);
  EXPECT_EQ(failure_of(build_query_embedding_request(contract, "q", 41, kSessionRequestLimits)),
            Class::kResourceExhausted);
}

TEST(ProviderRequestsTest, AnswersAreCheckedAgainstTheirRequest) {
  const ProviderContract contract = testing::sample_contract();
  const std::vector<RerankDocument> documents{{"a", uuid_of(1), 1, 1}, {"b", uuid_of(2), 2, 1}};
  const auto rerank = build_rerank_request(contract, "q", 1, documents, kSessionRequestLimits);
  // The request is dereferenced in the loop below, so a failed build has to end the test here.
  ASSERT_TRUE(rerank.has_value());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct RerankCase {
    const char* name;
    std::vector<RawRerankItem> answer;
    std::optional<Class> outcome;
  };
  // An answer must hold one item per document, in the order of the request. The swapped row pairs
  // the same scores with the same nodes as the good one, so order alone makes it malformed.
  const RerankCase rerank_cases[] = {
      {"in order", {{uuid_of(1), 0.5}, {uuid_of(2), 0.25}}, {}},
      {"swapped", {{uuid_of(2), 0.25}, {uuid_of(1), 0.5}}, Class::kMalformedResponse},
      {"NaN", {{uuid_of(1), nan}, {uuid_of(2), 0.25}}, Class::kMalformedResponse},
      {"short", {{uuid_of(1), 0.5}}, Class::kMalformedResponse},
  };
  for (const auto& c : rerank_cases) {
    EXPECT_EQ(failure_of(validate_rerank_response(*rerank, c.answer, never_cancelled())), c.outcome)
        << c.name;
  }

  const std::vector<EmbeddingInput> inputs{{"a", uuid_of(1), 1}, {"b", uuid_of(2), 1}};
  const auto embed = build_document_embedding_request(contract, inputs, kSessionRequestLimits);
  ASSERT_TRUE(embed.has_value());
  struct EmbedCase {
    const char* name;
    std::vector<RawEmbeddingItem> answer;
    // Bounds the number of floats over the whole answer: two rows of two values need 4, so 3
    // refuses an otherwise good answer.
    uint64_t output_values;
    std::optional<Class> outcome;
  };
  // Rows are scaled to unit length, which a row of zeros does not allow, so it counts as malformed
  // along with wrong lengths, infinities and rows out of request order.
  const EmbedCase embed_cases[] = {
      {"fine", {{{3, 4}, uuid_of(1)}, {{0, 2}, uuid_of(2)}}, 4, {}},
      {"all zeros", {{{0, 0}, uuid_of(1)}, {{0, 2}, uuid_of(2)}}, 4, Class::kMalformedResponse},
      {"wrong length", {{{3}, uuid_of(1)}, {{0, 2}, uuid_of(2)}}, 4, Class::kMalformedResponse},
      {"infinite",
       {{{INFINITY, 1}, uuid_of(1)}, {{0, 2}, uuid_of(2)}},
       4,
       Class::kMalformedResponse},
      {"out of order", {{{0, 2}, uuid_of(2)}, {{3, 4}, uuid_of(1)}}, 4, Class::kMalformedResponse},
      {"more values than allowed",
       {{{3, 4}, uuid_of(1)}, {{0, 2}, uuid_of(2)}},
       3,
       Class::kResourceExhausted},
  };
  for (const auto& c : embed_cases) {
    // The limit is changed on a copy, because the original request is validated again after the
    // loop.
    DocumentEmbeddingRequest request = *embed;
    request.limits.output_values = c.output_values;
    EXPECT_EQ(failure_of(validate_document_embedding_response(
                  request, c.answer, 2, true, storage::VectorLimits{}, never_cancelled())),
              c.outcome)
        << c.name;
  }
  const auto normalized = validate_document_embedding_response(
      *embed, embed_cases[0].answer, 2, true, storage::VectorLimits{}, never_cancelled());
  ASSERT_TRUE(normalized.has_value());
  // Rows are laid end to end after scaling: {3, 4} has length 5 and gives 0.6, 0.8; {0, 2} has
  // length 2 and gives 0, 1.
  EXPECT_EQ(std::vector<float>(normalized->values.begin(), normalized->values.end()),
            (std::vector<float>{0.6f, 0.8f, 0.0f, 1.0f}));

  const auto query = build_query_embedding_request(contract, "q", 1, kSessionRequestLimits);
  EXPECT_EQ(validate_query_embedding_response(*query, {3, 4}, 2, true, storage::VectorLimits{},
                                              never_cancelled())
                .value(),
            (std::vector<float>{0.6f, 0.8f}));
  // Three values against a dimension of 2 are refused, not cut down to fit.
  EXPECT_EQ(failure_of(validate_query_embedding_response(
                *query, {3, 4, 5}, 2, true, storage::VectorLimits{}, never_cancelled())),
            Class::kMalformedResponse);
}

// Several rows break more than one rule, so the expected text also fixes which check wins. The
// duplicate case also lacks four eligible nodes, and the short row also leaves others missing, yet
// neither is reported as missing rows.
TEST(ProviderEmbeddingBatchTest, AssemblyFailuresAndTheirOrder) {
  const std::set<Uuid> five{uuid_of(1), uuid_of(2), uuid_of(3), uuid_of(4), uuid_of(5)};
  struct Case {
    const char* name;
    std::vector<EmbeddingRow> rows;
    // The batch has to cover this set exactly: a node outside it fails, and so does an eligible
    // node without a row. Three rows for five eligible nodes give "missing 2".
    std::set<Uuid> eligible;
    uint64_t dimension;
    std::string expected;  // "" for a batch
  };
  // In the case with NaN before a short row, the short row comes first in the input but belongs to
  // node 2. Values are checked in UUID order, so the NaN of node 1 is what gets reported.
  const Case cases[] = {
      {"duplicate",
       {{{1, 0}, uuid_of(2)}, {{0, 1}, uuid_of(2)}},
       five,
       2,
       "invalid search embedding batch: contains duplicate node_uuid"},
      {"outside",
       {{{1, 0}, uuid_of(1)}},
       {},
       2,
       "invalid search embedding batch: contains a node_uuid outside the eligible projection"},
      {"short row",
       {{{1, 0, 0}, uuid_of(1)}},
       five,
       4,
       "invalid search embedding batch: the vector of row 0 has length 3, where dimensions is 4"},
      {"missing two",
       {{{1, 0}, uuid_of(1)}, {{1, 0}, uuid_of(3)}, {{1, 0}, uuid_of(5)}},
       five,
       2,
       "invalid search embedding batch: missing 2 eligible node_uuid rows"},
      {"NaN",
       {{{NAN, 0}, uuid_of(1)}},
       {uuid_of(1)},
       2,
       "invalid search vector: values must be finite Float32"},
      {"NaN in a row before a short one",
       {{{1, 0, 0}, uuid_of(2)}, {{NAN, 0}, uuid_of(1)}},
       five,
       2,
       "invalid search vector: values must be finite Float32"},
      {"zero dimension", {}, {}, 0, "invalid search vector: dimension must be greater than zero"},
      {"empty", {}, {}, 2, ""},
  };
  for (const Case& c : cases) {
    // Set when the cancellation callback stops the work. It must stay empty here, since these
    // failures come from the rows themselves.
    std::optional<ProviderInvocationError> stopped;
    const auto batch =
        build_provider_embedding_batch(c.rows, c.eligible, c.dimension, false,
                                       storage::VectorLimits{}, never_cancelled(), stopped);
    EXPECT_EQ(batch ? std::string() : batch.error().to_string(), c.expected) << c.name;
    EXPECT_FALSE(stopped.has_value());
    if (batch) {
      // Reached by the empty case alone. Its digest equals that of a hasher fed nothing, so
      // neither the dimension nor a row count is mixed in.
      EXPECT_EQ(batch->content_digest, Sha256Hasher().finish()) << c.name;
    }
  }
}

TEST(ProviderEmbeddingBatchTest, CancellationWaitsInTheCallersPlace) {
  const ProviderContract contract = testing::sample_contract();
  // Given in descending UUID order, so the sorted output below shows that assembly reorders the
  // rows.
  const std::vector<EmbeddingRow> rows{{{0, 2}, uuid_of(2)}, {{3, 4}, uuid_of(1)}};
  const std::set<Uuid> eligible{uuid_of(1), uuid_of(2)};
  // One check at the start, one per row, one per row hashed: five in all.
  for (int stop_at = 1; stop_at <= 6; ++stop_at) {
    int checks = 0;
    // Fails on exactly the check numbered `stop_at`. Stops 1 to 5 interrupt the work, and 6 lies
    // past the last check, so that round completes.
    const ProviderCancellation cancellation = [&]() -> ProviderResult<void> {
      if (++checks == stop_at) return provider_fail(contract, Class::kTimeout);
      return {};
    };
    std::optional<ProviderInvocationError> stopped;
    const auto batch = build_provider_embedding_batch(
        rows, eligible, 2, true, storage::VectorLimits{}, cancellation, stopped);
    if (stop_at == 6) {
      ASSERT_TRUE(batch.has_value());
      // 1 at the start + 2 rows + 2 rows hashed. A check added to or dropped from the assembly
      // changes this count and the loop bound with it.
      EXPECT_EQ(checks, 5);
      // Normalised rows in UUID order, and the digest over exactly those bytes.
      EXPECT_EQ(std::vector<float>(batch->values.begin(), batch->values.end()),
                (std::vector<float>{0.6f, 0.8f, 0.0f, 1.0f}));
      // Rebuilds the digest independently: for each row in UUID order, the id bytes and then the
      // floats as they lie in memory. Changing the layout or hashing values before scaling would
      // break the match.
      Sha256Hasher hasher;
      for (const auto& [id, values] : {std::pair{uuid_of(1), std::array<float, 2>{0.6f, 0.8f}},
                                       std::pair{uuid_of(2), std::array<float, 2>{0.0f, 1.0f}}}) {
        hasher.update(id.span());
        for (const float v : values) {
          hasher.update(std::span(reinterpret_cast<const uint8_t*>(&v), sizeof v));
        }
      }
      EXPECT_EQ(batch->content_digest, hasher.finish());
      continue;
    }
    ASSERT_FALSE(batch.has_value()) << stop_at;
    EXPECT_EQ(batch.error().kind(), storage::SearchStorageError::Kind::kCancelled);
    // The batch error says only that work was cancelled; the provider's own error, with its class,
    // travels in `stopped`. The conversion below needs both to give the timeout back to the
    // caller.
    EXPECT_EQ(stopped, provider_error(contract, Class::kTimeout));
    EXPECT_EQ(embedding_batch_provider_error(contract, batch.error(), stopped),
              provider_error(contract, Class::kTimeout));
  }
}

}  // namespace
}  // namespace kw::providers
