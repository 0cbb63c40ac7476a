/*
 * Carries rerank and embedding requests through one shared path, `exchange`, and turns the answers
 * into items tied to the request's node ids. Each public call hands `exchange` a body writer,
 * decodes the returned text, checks the model, then matches the answer to its inputs by count and
 * index. An answer that fails any of these checks is refused whole, so callers get no partial
 * results. The cancellation probe is asked again between the steps, and its error ends the call.
 */
#include "providers/openrouter_client.h"

#include <cmath>
#include <expected>
#include <string>

#include "providers/openrouter_request_body.h"
#include "providers/response_decoding.h"

namespace kw::providers {
namespace {

using Class = ProviderErrorClass;

// A class name that does not parse falls back to the transport class, so a failure still yields an
// error.
ProviderErrorClass class_of(std::string_view name) {
  return parse_provider_error_class(name).value_or(Class::kTransport);
}

}  // namespace

// Stores its arguments unchecked; `open_router_provider_new` is what refuses a client that cannot
// be used.
OpenRouterClient::OpenRouterClient(ProviderContract contract, ProviderCredential credential,
                                   OpenRouterTransport transport, uint64_t max_request_body_bytes,
                                   uint64_t max_response_body_bytes)
    : contract_(std::move(contract)),
      credential_(std::move(credential)),
      transport_(std::move(transport)),
      max_request_body_bytes_(max_request_body_bytes),
      max_response_body_bytes_(max_response_body_bytes) {}

ProviderResult<OpenRouterClient> open_router_provider_new(ProviderContract contract,
                                                          ProviderCredential credential,
                                                          OpenRouterTransport transport,
                                                          uint64_t max_request_body_bytes,
                                                          uint64_t max_response_body_bytes) {
  OpenRouterClient client(std::move(contract), std::move(credential), std::move(transport),
                          max_request_body_bytes, max_response_body_bytes);
  // Runs on the built client because the arguments have already been moved into it.
  KW_TRY(client.check_client());
  return client;
}

// The first failing check decides the class: a wrong provider together with an unusable credential
// reports invalid_request, not authentication.
ProviderResult<void> OpenRouterClient::check_client() const {
  if (contract_.provider != "openrouter") return provider_fail(contract_, Class::kInvalidRequest);
  if (!credential_.usable()) return provider_fail(contract_, Class::kAuthentication);
  if (max_request_body_bytes_ == 0 || max_response_body_bytes_ == 0) {
    return provider_fail(contract_, Class::kInvalidRequest);
  }
  return {};
}

ProviderResult<void> check_response_model(const ProviderContract& contract,
                                          std::string_view model) {
  if (model != contract.model) return provider_fail(contract, Class::kMalformedResponse);
  return {};
}

ProviderResult<void> check_embedding_values(const ProviderContract& contract,
                                            const std::vector<float>& vector) {
  // Refuses NaN and both infinities; the first such value ends the scan.
  for (const float value : vector) {
    if (!std::isfinite(value)) return provider_fail(contract, Class::kMalformedResponse);
  }
  return {};
}

ProviderResult<void> provider_status_error(const ProviderContract& contract, uint32_t status) {
  // A status without a class name counts as success, so `provider_status_class` alone decides
  // which statuses are errors.
  if (const auto name = provider_status_class(status)) {
    return provider_fail(contract, class_of(*name));
  }
  return {};
}

ProviderInvocationError transport_failure_error(const ProviderContract& contract,
                                                TransportFailure failure) {
  return provider_error(contract, class_of(transport_failure_class(failure)));
}

ProviderResult<std::string> OpenRouterClient::exchange(
    const ProviderContract& request_contract, ProviderEndpoint endpoint,
    const std::function<std::optional<std::string>()>& body,
    const ProviderCancellation& probe) const {
  KW_TRY(check_client());
  // The whole contract must be equal, not just the model. The bodies are built from `contract_`,
  // so a request made under another contract is refused before anything is written or sent.
  if (request_contract != contract_) return provider_fail(contract_, Class::kInvalidRequest);
  // A call cancelled beforehand does not pay for writing the body, which may be large.
  KW_TRY(probe());
  // The body writer refuses only for its bound: every text the requests hold is writable.
  const std::optional<std::string> written = body();
  if (!written) return provider_fail(contract_, Class::kResourceExhausted);
  // Last chance to cancel before the request goes out.
  KW_TRY(probe());
  // The transport wants a yes-or-no answer, so the probe's error becomes true, meaning stop. The
  // error itself is dropped here.
  const ExchangeProbe stop = [&probe] { return !probe().has_value(); };
  auto response = send_provider_request(
      transport_, {credential_, *written, max_response_body_bytes_, endpoint}, stop);
  // Returned before the next probe, so an exchange that the transport reports as failed takes its
  // class from that failure, even if the probe asked for the stop.
  if (!response) return std::unexpected(transport_failure_error(contract_, response.error()));
  KW_TRY(probe());
  // Checked here as well as passed to the transport, so the bound holds whatever the transport
  // returns. A body of exactly the limit passes; one byte more fails. Coming before the status
  // check, it makes an oversized error answer resource_exhausted rather than the class of its
  // status.
  if (response->body.size() > max_response_body_bytes_) {
    return provider_fail(contract_, Class::kResourceExhausted);
  }
  KW_TRY(provider_status_error(contract_, response->status));
  return std::move(response->body);
}

namespace {

// A decoded answer whose model is the contract's: one that does not decode is malformed.
template <typename Answer, typename Failure>
ProviderResult<Answer> checked_answer(const ProviderContract& contract,
                                      std::expected<Answer, Failure> answer,
                                      const ProviderCancellation& probe) {
  // The decoder's own failure detail is dropped: every undecodable answer gets the same class.
  if (!answer) return provider_fail(contract, Class::kMalformedResponse);
  KW_TRY(probe());
  KW_TRY(check_response_model(contract, answer->model));
  return std::move(*answer);
}

}  // namespace

ProviderResult<std::vector<RawRerankItem>> OpenRouterClient::rerank(
    const ProviderRerankRequest& request, const ProviderCancellation& probe) {
  // Views into the request's documents, not copies; they stay valid because the request outlives
  // the call.
  std::vector<std::string_view> texts;
  texts.reserve(request.documents.size());
  for (const RerankDocument& document : request.documents) texts.push_back(document.text);
  // The writer captures locals by reference, which is sound because `exchange` runs it before
  // returning. It runs only after the client and contract checks have passed.
  KW_ASSIGN_OR_RETURN(const std::string body, exchange(
                                                  request.contract, ProviderEndpoint::kRerank,
                                                  [&] {
                                                    return rerank_request_body(
                                                        contract_.model, request.query, texts,
                                                        max_request_body_bytes_);
                                                  },
                                                  probe));
  KW_ASSIGN_OR_RETURN(auto answer,
                      checked_answer(contract_, decode_rerank_response(body), probe));
  const size_t n = request.documents.size();
  if (answer.results.size() != n) return provider_fail(contract_, Class::kMalformedResponse);
  // One slot per document, in request order; an empty slot means no score has arrived for that
  // document yet.
  std::vector<std::optional<double>> scores(n);
  for (const RerankResponseItem& item : answer.results) {
    KW_TRY(probe());
    // The range test must come first, since it guards the slot access. With three documents,
    // indexes 2, 0, 1 fill all the slots, while 2, 0, 2 fails on the second 2 because its slot is
    // taken.
    if (item.index >= n || scores[item.index]) {
      return provider_fail(contract_, Class::kMalformedResponse);
    }
    scores[item.index] = item.relevance_score;
  }
  std::vector<RawRerankItem> out;
  out.reserve(n);
  // Every slot is filled by now: n results with distinct indexes below n leave none empty, so the
  // dereference is sound. The output follows the request's order, not the order of the answer or
  // of the scores.
  for (size_t i = 0; i < n; ++i) out.push_back({request.documents[i].node_uuid, *scores[i]});
  return out;
}

ProviderResult<std::vector<RawEmbeddingItem>> OpenRouterClient::embed_documents(
    const DocumentEmbeddingRequest& request, const ProviderCancellation& probe) {
  std::vector<std::string_view> texts;
  texts.reserve(request.inputs.size());
  for (const EmbeddingInput& input : request.inputs) texts.push_back(input.text);
  KW_ASSIGN_OR_RETURN(const std::string body, exchange(
                                                  request.contract, ProviderEndpoint::kEmbeddings,
                                                  [&] {
                                                    return document_embedding_request_body(
                                                        contract_.model, texts,
                                                        max_request_body_bytes_);
                                                  },
                                                  probe));
  KW_ASSIGN_OR_RETURN(auto answer,
                      checked_answer(contract_, decode_embedding_response(body), probe));
  // Equal counts also keep `request.inputs[i]` in range in the loop below.
  if (answer.data.size() != request.inputs.size()) {
    return provider_fail(contract_, Class::kMalformedResponse);
  }
  std::vector<RawEmbeddingItem> out;
  out.reserve(answer.data.size());
  for (size_t i = 0; i < answer.data.size(); ++i) {
    KW_TRY(probe());
    EmbeddingResponseItem& item = answer.data[i];
    // Stricter than rerank: embeddings must arrive in request order. For two inputs, indexes 1, 0
    // are refused, not reordered. This also rules out duplicates and gaps.
    if (item.index != i) return provider_fail(contract_, Class::kMalformedResponse);
    // Must precede the move below, which empties the item's vector.
    KW_TRY(check_embedding_values(contract_, item.embedding));
    out.push_back({std::move(item.embedding), request.inputs[i].node_uuid});
  }
  return out;
}

ProviderResult<std::vector<float>> OpenRouterClient::embed_query(
    const QueryEmbeddingRequest& request, const ProviderCancellation& probe) {
  KW_ASSIGN_OR_RETURN(const std::string body, exchange(
                                                  request.contract, ProviderEndpoint::kEmbeddings,
                                                  [&] {
                                                    return query_embedding_request_body(
                                                        contract_.model, request.text,
                                                        max_request_body_bytes_);
                                                  },
                                                  probe));
  KW_ASSIGN_OR_RETURN(auto answer,
                      checked_answer(contract_, decode_embedding_response(body), probe));
  // The count is tested first, so the first item exists when its index is read. One query text
  // allows exactly one embedding, at index 0.
  if (answer.data.size() != 1 || answer.data[0].index != 0) {
    return provider_fail(contract_, Class::kMalformedResponse);
  }
  KW_TRY(check_embedding_values(contract_, answer.data[0].embedding));
  // `answer` is local and done with, so its vector is moved out rather than copied.
  return std::move(answer.data[0].embedding);
}

}  // namespace kw::providers
