/*
 * Checks requests before they are sent and provider answers before they are used. Each builder
 * starts with the capability and zero-limit check, then tests its input, and returns a request
 * that carries the contract and limits along. The matching validator reads them back from that
 * request, so an answer is judged by the bounds its request was built with. Both embedding
 * validators end in the same batch assembly and share one mapping of its failures. Wrong input
 * gives invalid_request, an exceeded bound resource_exhausted, and an answer that does not fit its
 * request malformed_response.
 */
#include "providers/provider_requests.h"

#include <cmath>
#include <limits>
#include <set>

namespace kw::providers {
namespace {

using Class = ProviderErrorClass;

// Returns true when the sum would not fit, and then leaves `sum` unchanged. The test subtracts
// from the maximum because `sum + value` would itself wrap: with `sum` one below the maximum and
// `value` 2, it compares max - 1 with max - 2 and reports the overflow.
bool add_overflows(uint64_t& sum, uint64_t value) {
  if (sum > std::numeric_limits<uint64_t>::max() - value) return true;
  sum += value;
  return false;
}

bool any_zero(const ProviderRequestLimits& limits) {
  return limits.items == 0 || limits.input_bytes == 0 || limits.input_tokens == 0 ||
         limits.output_values == 0 || limits.provider_calls == 0;
}

// The capability of the request's kind, then the five bounds: a zero bound is an exhausted
// resource for a request, not a wrong one.
ProviderResult<void> admit_request_kind(const ProviderContract& contract,
                                        ProviderCapability capability,
                                        const ProviderRequestLimits& limits) {
  KW_TRY(require_provider_capability(contract, capability));
  if (any_zero(limits)) return provider_fail(contract, Class::kResourceExhausted);
  return {};
}

// Bytes and tokens of one entry added to the sums; nothing when it is fine.
std::optional<Class> add_entry(const ProviderContract& contract, std::string_view text,
                               uint64_t tokens, uint64_t& bytes_sum, uint64_t& tokens_sum) {
  if (text.empty()) return Class::kInvalidRequest;
  // The tokenizer's bound applies to each text alone; the callers compare the totals with the
  // request limits after the last entry.
  if (tokens > contract.tokenizer.max_input_tokens) return Class::kResourceExhausted;
  // When the tokens overflow, the bytes have already been added. Callers drop both sums on an
  // error, so the half update is never used.
  if (add_overflows(bytes_sum, text.size()) || add_overflows(tokens_sum, tokens)) {
    return Class::kResourceExhausted;
  }
  return std::nullopt;
}

}  // namespace

ProviderResult<ProviderRerankRequest> build_rerank_request(
    const ProviderContract& contract, std::string_view query, uint64_t query_input_tokens,
    std::span<const RerankDocument> documents, const ProviderRequestLimits& limits) {
  KW_TRY(admit_request_kind(contract, ProviderCapability::kCandidateReranking, limits));
  if (documents.empty()) return provider_fail(contract, Class::kInvalidRequest);
  if (documents.size() > limits.items) return provider_fail(contract, Class::kResourceExhausted);
  if (query.empty() || query_input_tokens == 0) {
    return provider_fail(contract, Class::kInvalidRequest);
  }
  std::set<Uuid> seen;
  // Positions must run 1, 2, 3 without gaps, so the entry at index 2 must carry position 3.
  // `insert` reports false for a UUID already seen, which refuses a duplicate wherever it stands.
  for (size_t i = 0; i < documents.size(); ++i) {
    if (documents[i].position != i + 1 || !seen.insert(documents[i].node_uuid).second) {
      return provider_fail(contract, Class::kInvalidRequest);
    }
  }
  uint64_t bytes = 0;
  uint64_t tokens = 0;
  // The query shares the byte and token totals with the documents, but it is not counted against
  // `limits.items`.
  if (auto bad = add_entry(contract, query, query_input_tokens, bytes, tokens)) {
    return provider_fail(contract, *bad);
  }
  for (const RerankDocument& document : documents) {
    if (auto bad = add_entry(contract, document.text, document.input_tokens, bytes, tokens)) {
      return provider_fail(contract, *bad);
    }
  }
  if (bytes > limits.input_bytes || tokens > limits.input_tokens) {
    return provider_fail(contract, Class::kResourceExhausted);
  }
  // The document list is read again when the answer is validated, so it must outlive that step and
  // not just the provider call.
  return ProviderRerankRequest{contract, query, documents, query_input_tokens, limits};
}

ProviderResult<QueryEmbeddingRequest> build_query_embedding_request(
    const ProviderContract& contract, std::string_view text, uint64_t input_tokens,
    const ProviderRequestLimits& limits) {
  KW_TRY(admit_request_kind(contract, ProviderCapability::kQueryEmbeddings, limits));
  if (text.empty()) return provider_fail(contract, Class::kInvalidRequest);
  if (input_tokens > contract.tokenizer.max_input_tokens || text.size() > limits.input_bytes ||
      input_tokens > limits.input_tokens) {
    return provider_fail(contract, Class::kResourceExhausted);
  }
  return QueryEmbeddingRequest{contract, text, input_tokens, limits};
}

ProviderResult<DocumentEmbeddingRequest> build_document_embedding_request(
    const ProviderContract& contract, std::span<const EmbeddingInput> inputs,
    const ProviderRequestLimits& limits) {
  KW_TRY(admit_request_kind(contract, ProviderCapability::kDocumentEmbeddings, limits));
  if (inputs.empty()) return provider_fail(contract, Class::kInvalidRequest);
  if (inputs.size() > limits.items) return provider_fail(contract, Class::kResourceExhausted);
  // Starting at 1 compares each input with the one before it, so a single input passes. An equal
  // pair fails like a descending one, which proves the UUIDs unique without a set.
  for (size_t i = 1; i < inputs.size(); ++i) {
    if (!(inputs[i - 1].node_uuid < inputs[i].node_uuid)) {
      return provider_fail(contract, Class::kInvalidRequest);
    }
  }
  uint64_t bytes = 0;
  uint64_t tokens = 0;
  for (const EmbeddingInput& input : inputs) {
    if (auto bad = add_entry(contract, input.text, input.input_tokens, bytes, tokens)) {
      return provider_fail(contract, *bad);
    }
  }
  if (bytes > limits.input_bytes || tokens > limits.input_tokens) {
    return provider_fail(contract, Class::kResourceExhausted);
  }
  return DocumentEmbeddingRequest{contract, inputs, limits};
}

ProviderResult<std::vector<RerankedCandidate>> validate_rerank_response(
    const ProviderRerankRequest& request, std::span<const RawRerankItem> answer,
    const ProviderCancellation& probe) {
  const ProviderContract& contract = request.contract;
  KW_TRY(probe());
  // Equal counts keep the index into `request.documents` in range in the loop below.
  if (answer.size() != request.documents.size()) {
    return provider_fail(contract, Class::kMalformedResponse);
  }
  if (answer.size() > request.limits.output_values) {
    return provider_fail(contract, Class::kResourceExhausted);
  }
  std::vector<RerankedCandidate> out;
  out.reserve(answer.size());
  for (size_t i = 0; i < answer.size(); ++i) {
    KW_TRY(probe());
    const RerankDocument& document = request.documents[i];
    // Items are matched by index, not looked up, so the right UUIDs in another order still make
    // the answer malformed. A NaN score has no place in an ordering and would break a later sort.
    if (answer[i].node_uuid != document.node_uuid || !std::isfinite(answer[i].score)) {
      return provider_fail(contract, Class::kMalformedResponse);
    }
    out.push_back({document.node_uuid, document.position, answer[i].score});
  }
  return out;
}

ProviderInvocationError embedding_batch_provider_error(
    const ProviderContract& contract, const storage::SearchStorageError& error,
    std::optional<ProviderInvocationError> probe_error) {
  if (probe_error) return std::move(*probe_error);
  switch (error.kind()) {
    case storage::SearchStorageError::Kind::kCancelled:
      return provider_error(contract, Class::kCancelled);
    case storage::SearchStorageError::Kind::kResourceExhausted:
      return provider_error(contract, Class::kResourceExhausted);
    // Other storage kinds are put down to the answer, since the vectors being assembled came from
    // the provider.
    default:
      return provider_error(contract, Class::kMalformedResponse);
  }
}

ProviderResult<EmbeddingBatch> validate_document_embedding_response(
    const DocumentEmbeddingRequest& request, std::vector<RawEmbeddingItem> answer,
    uint64_t dimension, bool normalize, const storage::VectorLimits& limits,
    const ProviderCancellation& probe) {
  const ProviderContract& contract = request.contract;
  KW_TRY(probe());
  const uint64_t n = request.inputs.size();
  // A zero `dimension` must be refused before the next check, which divides by it.
  if (dimension == 0 || answer.size() != n) {
    return provider_fail(contract, Class::kMalformedResponse);
  }
  // The division finds out whether `n * dimension` would wrap before the product is formed. For
  // example, 3 inputs of dimension 4 need 12 values, so an `output_values` of 11 refuses them.
  if (n > std::numeric_limits<uint64_t>::max() / dimension ||
      n * dimension > request.limits.output_values) {
    return provider_fail(contract, Class::kResourceExhausted);
  }
  std::set<Uuid> eligible;
  for (size_t i = 0; i < n; ++i) {
    KW_TRY(probe());
    if (answer[i].node_uuid != request.inputs[i].node_uuid ||
        answer[i].vector.size() != dimension) {
      return provider_fail(contract, Class::kMalformedResponse);
    }
    // The UUIDs arrive in ascending order, so the end hint makes each insert cheap; the set would
    // be the same without it. It has to be filled here, before `answer` is moved into the
    // assembly.
    eligible.insert(eligible.end(), answer[i].node_uuid);
  }
  std::optional<ProviderInvocationError> stopped;
  auto batch = build_provider_embedding_batch(std::move(answer), eligible, dimension, normalize,
                                              limits, probe, stopped);
  if (!batch) {
    return std::unexpected(
        embedding_batch_provider_error(contract, batch.error(), std::move(stopped)));
  }
  return std::move(*batch);
}

ProviderResult<std::vector<float>> validate_query_embedding_response(
    const QueryEmbeddingRequest& request, std::vector<float> vector, uint64_t dimension,
    bool normalize, const storage::VectorLimits& limits, const ProviderCancellation& probe) {
  const ProviderContract& contract = request.contract;
  KW_TRY(probe());
  if (dimension == 0 || vector.size() != dimension) {
    return provider_fail(contract, Class::kMalformedResponse);
  }
  if (dimension > request.limits.output_values) {
    return provider_fail(contract, Class::kResourceExhausted);
  }
  // A query has no node, so its vector travels as a single row under the nil UUID, which is also
  // the only eligible one. That way it passes through the same assembly as document vectors.
  std::vector<EmbeddingRow> rows;
  rows.push_back({std::move(vector), Uuid::nil()});
  std::optional<ProviderInvocationError> stopped;
  auto batch = build_provider_embedding_batch(std::move(rows), {Uuid::nil()}, dimension, normalize,
                                              limits, probe, stopped);
  if (!batch) {
    return std::unexpected(
        embedding_batch_provider_error(contract, batch.error(), std::move(stopped)));
  }
  if (batch->size() != 1) return provider_fail(contract, Class::kMalformedResponse);
  return std::vector<float>(batch->values.begin(), batch->values.end());
}

}  // namespace kw::providers
