#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/records/search_storage_error.h"

namespace kw::providers {

// Connections (and TLS sessions) kept open between the exchanges of every copy of one transport.
struct ProviderConnectionPool;

// Where the OpenRouter client sends its requests: the origin without trailing "/", and the
// time-out that bounds each exchange as a whole.
struct OpenRouterTransport {
  std::string origin;
  std::chrono::nanoseconds timeout{0};
  // Plain http is allowed only to a loopback host; such a transport never goes through a proxy.
  bool loopback_http = false;
  // Shared by the copies: a session's clients reuse one connection instead of a handshake a call.
  std::shared_ptr<ProviderConnectionPool> connections;
};

// Refusals are InvalidSelector errors of the field "OpenRouter origin".
storage::SearchResult<OpenRouterTransport> validate_openrouter_origin(
    std::string_view origin, std::chrono::nanoseconds timeout);

// localhost in any case, an IPv4 address of 127.x.y.z, or ::1; brackets around the host allowed.
bool is_loopback_host(std::string_view host);

// The provider error class of an HTTP status, or nothing for 2xx.
std::optional<std::string_view> provider_status_class(uint32_t status);

}  // namespace kw::providers
