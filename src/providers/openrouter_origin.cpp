/*
 * Decides whether a configured base address may be used for OpenRouter calls, and turns HTTP
 * status codes into provider error class names. validate_openrouter_origin takes the text apart
 * from left to right through string views, lets host_of check the port and is_loopback_host decide
 * whether plain http is acceptable, and refuses with a reason at the first rule broken. The
 * transport and its connection pool are made only after the last rule has passed.
 */
#include "providers/openrouter_origin.h"

#include "providers/provider_exchange.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace kw::providers {
namespace {

constexpr std::string_view kOriginField = "OpenRouter origin";

// `lower` must already be in lower case, since only `text` is folded. The folding covers A to Z
// and ignores the locale.
bool lower_equals(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

// Characters that cannot stand in a URI at all.
bool unusable_in_uri(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // This covers the space, control characters, DEL and non-ASCII bytes, so an internationalised
  // host name has to arrive in its ASCII form.
  return byte <= 32 || byte >= 127 || std::strchr("\"<>\\^`{|}", c) != nullptr;
}

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

storage::SearchResult<OpenRouterTransport> refuse(std::string reason) {
  return storage::search_fail(
      storage::SearchStorageError::invalid_selector(std::string(kOriginField), std::move(reason)));
}

// Splits "host[:port]" and "[v6][:port]"; nothing when the port is not a number from 1 to 65535
// (an empty port is the scheme's own).
std::optional<std::string_view> host_of(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    // For "[::1]:8080" the host becomes "[::1]", brackets kept, and the port "8080"; colons inside
    // the brackets are not taken for the port separator.
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // With at most five digits the number below cannot pass 99999, so it fits uint32_t. Leading
  // zeros count: "00080" is read as 80, while "000080" is refused.
  if (!std::all_of(port.begin(), port.end(),
                   [](char c) { return c >= '0' && c <= '9'; }) ||
      port.size() > 5) {
    return std::nullopt;
  }
  if (!port.empty()) {
    uint32_t number = 0;
    for (const char c : port) number = number * 10 + static_cast<uint32_t>(c - '0');
    if (number < 1 || number > 65535) return std::nullopt;
  }
  return host;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (lower_equals(host, "localhost")) return true;
  // inet_pton needs a terminated string, which a view does not promise. No name is resolved: apart
  // from "localhost", only literal addresses can match.
  const std::string text(host);
  std::array<unsigned char, 16> address{};
  if (inet_pton(AF_INET, text.c_str(), address.data()) == 1) return address[0] == 127;
  if (inet_pton(AF_INET6, text.c_str(), address.data()) == 1) {
    std::array<unsigned char, 16> one{};
    one[15] = 1;
    return address == one;
  }
  return false;
}

storage::SearchResult<OpenRouterTransport> validate_openrouter_origin(
    std::string_view origin, std::chrono::nanoseconds timeout) {
  if (timeout.count() == 0) return refuse("timeout must be non-zero");
  if (origin.empty() || std::any_of(origin.begin(), origin.end(), unusable_in_uri)) {
    return refuse("must be an absolute HTTP(S) origin");
  }
  const size_t colon = origin.find(':');
  if (colon == std::string_view::npos || !valid_scheme(origin.substr(0, colon))) {
    return refuse("must include a scheme");
  }
  const std::string_view scheme = origin.substr(0, colon);
  std::string_view rest = origin.substr(colon + 1);
  // "localhost:8080" ends here: "localhost" passes as a scheme and "8080" does not start with
  // "//".
  if (!rest.starts_with("//")) return refuse("must include a host");
  rest.remove_prefix(2);
  const size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (authority.empty()) return refuse("must include a host");
  // Tested before host_of, which would cut "user:pw@host" at the colon, see "pw@host" as a bad
  // port and give a less helpful reason.
  if (authority.find('@') != std::string_view::npos) return refuse("must not include credentials");
  if (!tail.empty() && tail != "/") return refuse("must not include a path or query");
  const auto host = host_of(authority);
  if (!host) return refuse("must be an absolute HTTP(S) origin");
  if (host->empty()) return refuse("must include a host");
  // Any scheme other than these two is refused here as well. For https to a loopback host
  // loopback_http stays false.
  const bool https = lower_equals(scheme, "https");
  const bool loopback_http = lower_equals(scheme, "http") && is_loopback_host(*host);
  if (!https && !loopback_http) return refuse("must use HTTPS unless the host is loopback");
  // The tail is empty or "/" by now, so this only drops that slash; letter case and port stay as
  // given.
  std::string kept(origin);
  while (kept.ends_with('/')) kept.pop_back();
  return OpenRouterTransport{std::move(kept), timeout, loopback_http,
                             make_provider_connection_pool()};
}

// Codes without a case of their own, such as 429, 500 or a 3xx redirect, become
// "provider_rejected". The views refer to string literals and stay valid for the whole run.
std::optional<std::string_view> provider_status_class(uint32_t status) {
  if (status >= 200 && status <= 299) return std::nullopt;
  switch (status) {
    case 400:
    case 405:
    case 409:
    case 422:
      return "invalid_request";
    case 401:
    case 403:
      return "authentication";
    case 402:
    case 413:
      return "resource_exhausted";
    case 404:
      return "unsupported_capability";
    case 408:
    case 504:
      return "timeout";
    default:
      return "provider_rejected";
  }
}

}  // namespace kw::providers
