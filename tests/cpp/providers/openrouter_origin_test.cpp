/*
 * Checks, by tables of cases, which origins the client may talk to, which error class each HTTP
 * status gets, and which credentials are usable. An accepted origin comes back as a transport that
 * holds the trimmed origin, a loopback flag and the timeout; a refused one gives a message with
 * one reason. The credential test also follows a secret through moves and an explicit copy.
 */
#include "providers/openrouter_origin.h"

#include <gtest/gtest.h>

#include "providers/provider_credential.h"

namespace kw::providers {
namespace {

using std::chrono::seconds;

TEST(OpenRouterOriginTest, AcceptedOriginsLoseTheirTrailingSlash) {
  const struct {
    std::string origin;
    std::string kept;
    bool loopback_http;
  } cases[] = {
      {"https://openrouter.ai", "https://openrouter.ai", false},
      {"https://openrouter.ai/", "https://openrouter.ai", false},
      {"https://openrouter.ai:8443/", "https://openrouter.ai:8443", false},
      {"HTTPS://example.com", "HTTPS://example.com", false},
      {"http://localhost:8080", "http://localhost:8080", true},
      {"http://LocalHost/", "http://LocalHost", true},
      {"http://127.0.0.1:9", "http://127.0.0.1:9", true},
      {"http://127.0.0.1:1", "http://127.0.0.1:1", true},
      {"http://127.0.0.1:65535/", "http://127.0.0.1:65535", true},
      {"http://127.255.3.4", "http://127.255.3.4", true},
      {"http://[::1]:9/", "http://[::1]:9", true},
      {"https://[::1]", "https://[::1]", false},
  };
  for (const auto& c : cases) {
    const auto transport = validate_openrouter_origin(c.origin, seconds(30));
    ASSERT_TRUE(transport.has_value()) << c.origin << ": " << transport.error().to_string();
    EXPECT_EQ(transport->origin, c.kept);
    EXPECT_EQ(transport->loopback_http, c.loopback_http) << c.origin;
    // The timeout is carried into the transport unchanged.
    EXPECT_EQ(transport->timeout, seconds(30));
  }
}

TEST(OpenRouterOriginTest, RefusedOriginsSayWhy) {
  const struct {
    std::string origin;
    std::string reason;
  } cases[] = {
      {"", "must be an absolute HTTP(S) origin"},
      {"https://open router.ai", "must be an absolute HTTP(S) origin"},
      {"https://host:port", "must be an absolute HTTP(S) origin"},
      {"http://127.0.0.1:0", "must be an absolute HTTP(S) origin"},
      {"http://127.0.0.1:00000", "must be an absolute HTTP(S) origin"},
      {"http://127.0.0.1:65536", "must be an absolute HTTP(S) origin"},
      {"http://127.0.0.1:99999", "must be an absolute HTTP(S) origin"},
      {"https://[::1]:0/", "must be an absolute HTTP(S) origin"},
      {"openrouter.ai", "must include a scheme"},
      {"https:openrouter.ai", "must include a host"},
      {"https://", "must include a host"},
      {"https://user:pw@openrouter.ai", "must not include credentials"},
      {"https://openrouter.ai/api", "must not include a path or query"},
      {"https://openrouter.ai//", "must not include a path or query"},
      {"https://openrouter.ai?x=1", "must not include a path or query"},
      {"https://:443", "must include a host"},
      {"http://openrouter.ai", "must use HTTPS unless the host is loopback"},
      {"http://128.0.0.1", "must use HTTPS unless the host is loopback"},
      {"http://localhost.example", "must use HTTPS unless the host is loopback"},
      {"http://[::2]", "must use HTTPS unless the host is loopback"},
      {"ftp://localhost", "must use HTTPS unless the host is loopback"},
  };
  for (const auto& c : cases) {
    const auto transport = validate_openrouter_origin(c.origin, seconds(30));
    ASSERT_FALSE(transport.has_value()) << c.origin;
    EXPECT_EQ(transport.error().to_string(), "invalid search OpenRouter origin: " + c.reason)
        << c.origin;
  }
  // Both arguments are bad here, and the message names the timeout, so the timeout is checked
  // before the origin.
  const auto zero = validate_openrouter_origin("user@bad", seconds(0));
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().to_string(), "invalid search OpenRouter origin: timeout must be non-zero");
}

TEST(OpenRouterOriginTest, StatusesMapToTheirClasses) {
  // Success has no class; 200 and 299 stand for the two ends of its range. Some 4xx statuses have
  // classes of their own, such as 404, 408 and 429, while 400, 405, 409 and 422 are invalid
  // requests. 504 counts as a timeout, unlike 500 and 503.
  const struct {
    uint32_t status;
    std::optional<std::string_view> error_class;
  } cases[] = {
      {200, std::nullopt},
      {299, std::nullopt},
      {100, "provider_rejected"},
      {302, "provider_rejected"},
      {400, "invalid_request"},
      {405, "invalid_request"},
      {409, "invalid_request"},
      {422, "invalid_request"},
      {401, "authentication"},
      {403, "authentication"},
      {402, "resource_exhausted"},
      {413, "resource_exhausted"},
      {404, "unsupported_capability"},
      {408, "timeout"},
      {504, "timeout"},
      {429, "provider_rejected"},
      {500, "provider_rejected"},
      {503, "provider_rejected"},
  };
  for (const auto& c : cases) EXPECT_EQ(provider_status_class(c.status), c.error_class) << c.status;
}

TEST(ProviderCredentialTest, OnlyVisibleAsciiIsUsableAndMovesLeaveNothing) {
  // Space, tab and the delete character 0x7f are refused although they are ASCII, and so are the
  // two bytes of an accented letter. An empty secret is unusable too.
  const struct {
    std::string secret;
    bool usable;
  } cases[] = {
      {"sk-or-v1-abc", true}, {"", false},          {"sk or", false},
      {"sk\tor", false},      {"sk\x7f", false},    {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ProviderCredential(c.secret).usable(), c.usable);
  ProviderCredential first("sk-marker");
  ProviderCredential second(std::move(first));
  EXPECT_EQ(second.reveal(), "sk-marker");
  // The standard leaves a moved-from string in an unspecified state, so an empty source is a
  // promise the credential type has to keep itself.
  EXPECT_TRUE(first.reveal().empty());
  // Moves the secret back into the emptied object, which covers move assignment as well as move
  // construction.
  first = std::move(second);
  EXPECT_EQ(first.reveal(), "sk-marker");
  EXPECT_FALSE(second.usable());
  const ProviderCredential copied = first.copy();
  EXPECT_EQ(copied.reveal(), "sk-marker");
  // Different addresses show that the copy has its own storage, so it doesn't depend on the life
  // of the original.
  EXPECT_NE(copied.reveal().data(), first.reveal().data());
}

}  // namespace
}  // namespace kw::providers
