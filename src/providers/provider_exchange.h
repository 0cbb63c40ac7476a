#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "providers/openrouter_origin.h"
#include "providers/provider_credential.h"

namespace kw::providers {

enum class ProviderEndpoint : uint8_t { kEmbeddings, kRerank };

// Why an exchange ended without a response; each is the provider error class of the same name.
enum class TransportFailure : uint8_t { kCancelled, kTimeout, kResourceExhausted, kTransport };

std::string_view transport_failure_class(TransportFailure failure);

struct ProviderEnvelope {
  const ProviderCredential& credential;
  std::string_view body;
  uint64_t max_response_body_bytes = 0;
  ProviderEndpoint endpoint = ProviderEndpoint::kEmbeddings;
};

struct ProviderResponse {
  uint32_t status = 0;
  std::string body;
};

// Asked before, during and after the exchange; true stops it as cancelled.
using ExchangeProbe = std::function<bool()>;

// An empty pool; nothing when curl cannot make one, and exchanges then connect afresh.
std::shared_ptr<ProviderConnectionPool> make_provider_connection_pool();

// One POST to the origin over verified TLS (plain http only to a loopback host), never through
// a proxy and never following a redirect, with only the authorization and content-type headers.
// Roots are the system's unless SSL_CERT_FILE or SSL_CERT_DIR name others.
std::expected<ProviderResponse, TransportFailure> send_provider_request(
    const OpenRouterTransport& transport, const ProviderEnvelope& envelope,
    const ExchangeProbe& probe);

}  // namespace kw::providers
