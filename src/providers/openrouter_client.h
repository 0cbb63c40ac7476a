// The OpenRouter client: checked requests become HTTPS POSTs to the embedding and rerank
// service, answers are read back under byte bounds, and every failure is one provider error
// whose class is decided from the transport, the status or the answer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "providers/openrouter_origin.h"
#include "providers/provider_calls.h"
#include "providers/provider_credential.h"
#include "providers/provider_exchange.h"

namespace kw::providers {

// The bounds the OpenRouter session sets.
inline constexpr uint64_t kSessionRequestBodyBytes = 16'777'216;
inline constexpr uint64_t kSessionResponseBodyBytes = 67'108'864;

// Used by one operation at a time; a call blocks its thread for the exchange. The credential is
// its own copy, wiped when the client goes.
class OpenRouterClient final : public ProviderRerankCall,
                               public ProviderEmbeddingCall,
                               public ProviderQueryEmbeddingCall {
 public:
  OpenRouterClient(OpenRouterClient&&) noexcept = default;
  OpenRouterClient& operator=(OpenRouterClient&&) noexcept = default;

  const ProviderContract& contract() const override { return contract_; }
  ProviderResult<std::vector<RawRerankItem>> rerank(const ProviderRerankRequest& request,
                                                    const ProviderCancellation& probe) override;
  ProviderResult<std::vector<RawEmbeddingItem>> embed_documents(
      const DocumentEmbeddingRequest& request, const ProviderCancellation& probe) override;
  ProviderResult<std::vector<float>> embed_query(const QueryEmbeddingRequest& request,
                                                 const ProviderCancellation& probe) override;

 private:
  friend ProviderResult<OpenRouterClient> open_router_provider_new(
      ProviderContract contract, ProviderCredential credential, OpenRouterTransport transport,
      uint64_t max_request_body_bytes, uint64_t max_response_body_bytes);
  OpenRouterClient(ProviderContract contract, ProviderCredential credential,
                   OpenRouterTransport transport, uint64_t max_request_body_bytes,
                   uint64_t max_response_body_bytes);

  // The client checks again, the request's contract, then the body written under its bound and
  // sent; answers the response body of a 2xx status.
  ProviderResult<std::string> exchange(const ProviderContract& request_contract,
                                       ProviderEndpoint endpoint,
                                       const std::function<std::optional<std::string>()>& body,
                                       const ProviderCancellation& probe) const;
  ProviderResult<void> check_client() const;

  ProviderContract contract_;
  ProviderCredential credential_;
  OpenRouterTransport transport_;
  uint64_t max_request_body_bytes_ = 0;
  uint64_t max_response_body_bytes_ = 0;
};

// invalid_request for a provider other than "openrouter" or a zero body bound, authentication for
// an empty credential or one with a byte outside visible ASCII. The same checks run again at the
// start of every call.
ProviderResult<OpenRouterClient> open_router_provider_new(ProviderContract contract,
                                                          ProviderCredential credential,
                                                          OpenRouterTransport transport,
                                                          uint64_t max_request_body_bytes,
                                                          uint64_t max_response_body_bytes);

// malformed_response unless the answer's model is the contract's, byte for byte.
ProviderResult<void> check_response_model(const ProviderContract& contract, std::string_view model);
// malformed_response unless every value is finite.
ProviderResult<void> check_embedding_values(const ProviderContract& contract,
                                            const std::vector<float>& vector);
// Success for 2xx, else the error of the status's class.
ProviderResult<void> provider_status_error(const ProviderContract& contract, uint32_t status);
ProviderInvocationError transport_failure_error(const ProviderContract& contract,
                                                TransportFailure failure);

}  // namespace kw::providers
