/*
 * Runs real HTTP exchanges against servers on the loopback address, started inside the test
 * process. The fixture creates a certificate, starts a TLS server on its own thread and records
 * what arrives, while the tests send through the client code and compare both ends. Environment
 * variables steer certificate trust and proxies, so they are set for a limited scope. A separate
 * test uses plain HTTP without the fixture.
 */
#include "providers/provider_exchange.h"

#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "providers/test_tls_certificate.h"

namespace kw::providers {
namespace {

using std::chrono::milliseconds;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv final {
 public:
  // A null value removes the variable for the scope instead of setting it to an empty string.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string because the pointer from getenv may stop being valid once the variable
    // is changed.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    // No saved value means the variable did not exist before, so it is removed again.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Kept as a bare pointer, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// What the server saw of the last request, without httplib's own address entries.
struct Seen {
  // The server thread fills these fields while the test thread reads them.
  std::mutex mutex;
  std::string path;
  std::string body;
  std::multimap<std::string, std::string> headers;
  int requests = 0;
};

class ProviderExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a literal.
    char pattern[] = "/tmp/kw-provider-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    cert_ = testing::make_test_certificate(dir_);
    // The server reads the certificate and key from disk, so the files must be made first.
    server_ = std::make_unique<httplib::SSLServer>(cert_.certificate.c_str(), cert_.key.c_str());
    ASSERT_TRUE(server_->is_valid());
  }
  void TearDown() override {
    // The thread exists once serve() has run; if set-up failed earlier there is nothing to stop.
    // stop() has to precede join(), because the listening call returns only after it.
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
    std::filesystem::remove_all(dir_);
  }

  // Installs the handler and returns once the server is running, so a test can send at once.
  // Binding happens before the thread starts, which means the port is known by the time
  // transport() builds its origin.
  void serve(httplib::Server::Handler handler) {
    server_->Post(".*", [this, handler](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock covers the recording alone and is released before the test's handler runs, so a
        // handler that stalls does not hold it.
        std::lock_guard lock(seen_.mutex);
        ++seen_.requests;
        seen_.path = req.path;
        seen_.body = req.body;
        // The record is reused between requests; without clearing, headers of an earlier request
        // would remain.
        seen_.headers.clear();
        for (const auto& [k, v] : req.headers) {
          if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") {
            seen_.headers.emplace(k, v);
          }
        }
      }
      handler(req, res);
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(milliseconds(1));
  }

  OpenRouterTransport transport(milliseconds timeout = milliseconds(5000)) const {
    return validate_openrouter_origin("https://127.0.0.1:" + std::to_string(port_), timeout)
        .value();
  }

  // The probe answers true to cancel. The default never does, and the default limit of 1 MiB is
  // far above the answers served here.
  std::expected<ProviderResponse, TransportFailure> send(
      const OpenRouterTransport& to, uint64_t limit = 1 << 20,
      ProviderEndpoint endpoint = ProviderEndpoint::kEmbeddings, const ExchangeProbe& probe = [] {
        return false;
      }) {
    const ProviderCredential credential("sk-marker-credential");
    return send_provider_request(to, {credential, R"({"model":"m"})", limit, endpoint}, probe);
  }

  std::filesystem::path dir_;
  testing::TestCertificate cert_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  Seen seen_;
};

TEST_F(ProviderExchangeTest, PostsTheBodyWithOnlyItsTwoHeaders) {
  serve([](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_content("{\"ok\":1}", "application/json");
  });
  // Makes the client accept the test server's certificate, which the usual roots do not contain.
  const ScopedEnv roots("SSL_CERT_FILE", cert_.certificate.c_str());
  // Nothing in the test listens at this proxy address, so a client that obeyed either variable
  // would not reach the server.
  const ScopedEnv proxy("https_proxy", "http://127.0.0.1:9");
  const ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");
  for (const auto& [endpoint, path] : {std::pair{ProviderEndpoint::kEmbeddings, "/api/v1/embeddings"},
                                       std::pair{ProviderEndpoint::kRerank, "/api/v1/rerank"}}) {
    const auto response = send(transport(), 1 << 20, endpoint);
    ASSERT_TRUE(response.has_value()) << transport_failure_class(response.error());
    EXPECT_EQ(response->status, 201u);
    EXPECT_EQ(response->body, "{\"ok\":1}");
    std::lock_guard lock(seen_.mutex);
    EXPECT_EQ(seen_.path, path);
    EXPECT_EQ(seen_.body, R"({"model":"m"})");
    std::set<std::string> names;
    for (const auto& [k, v] : seen_.headers) names.insert(k);
    // The whole set is compared, so an extra header that an HTTP library adds by itself, such as a
    // user agent, fails the test. Host and Content-Length belong to the protocol. The comparison
    // respects case.
    EXPECT_EQ(names, (std::set<std::string>{"Content-Length", "Host", "authorization",
                                            "content-type"}));
    EXPECT_EQ(seen_.headers.find("authorization")->second, "Bearer sk-marker-credential");
    EXPECT_EQ(seen_.headers.find("content-type")->second, "application/json");
  }
}

TEST_F(ProviderExchangeTest, ResponseBoundIsExact) {
  const std::string body(1000, 'x');
  serve([&](const httplib::Request& req, httplib::Response& res) {
    // The request body selects the form of the answer. send() always posts a body without this
    // word and so gets a declared length.
    if (req.body.find("chunked") == std::string::npos) {
      res.set_content(body, "application/json");
      return;
    }
    // A chunked answer announces no total length, so the client can find the excess only by
    // counting bytes as they arrive.
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      sink.write(body.data(), body.size());
      sink.done();
      return true;
    });
  });
  const ScopedEnv roots("SSL_CERT_FILE", cert_.certificate.c_str());
  const auto exact = send(transport(), body.size());
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->body.size(), body.size());
  // With 1000 bytes served and 999 allowed, the result is an error and not a shortened body.
  const auto over = send(transport(), body.size() - 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), TransportFailure::kResourceExhausted);
  const ProviderCredential credential("sk");
  // Calls the exchange directly because send() has a fixed body and could not ask for the chunked
  // answer.
  const auto chunked_over = send_provider_request(
      transport(), {credential, "chunked", body.size() - 1, ProviderEndpoint::kEmbeddings},
      [] { return false; });
  ASSERT_FALSE(chunked_over.has_value());
  EXPECT_EQ(chunked_over.error(), TransportFailure::kResourceExhausted);
}

TEST_F(ProviderExchangeTest, FailuresHaveTheirKinds) {
  // Atomic because the test thread sets it while the server thread reads it.
  std::atomic<bool> stall{false};
  serve([&](const httplib::Request&, httplib::Response& res) {
    if (stall) std::this_thread::sleep_for(milliseconds(700));
    res.status = 302;
    // The target is a different port. Had the client followed it, the 302 could not come back as
    // the response.
    res.set_header("Location", "https://127.0.0.1:1/elsewhere");
    res.set_content("{}", "application/json");
  });
  {
    // Both variables are removed so that the test certificate cannot be found among the roots.
    const ScopedEnv no_roots("SSL_CERT_FILE", nullptr);
    const ScopedEnv no_dir("SSL_CERT_DIR", nullptr);
    const auto untrusted = send(transport());
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_EQ(untrusted.error(), TransportFailure::kTransport);
    // The handshake fails before any HTTP is sent, so the handler has never run and the credential
    // did not leave the client.
    EXPECT_EQ(seen_.requests, 0);
  }
  const ScopedEnv roots("SSL_CERT_FILE", cert_.certificate.c_str());
  const auto redirect = send(transport());
  ASSERT_TRUE(redirect.has_value());
  EXPECT_EQ(redirect->status, 302u);
  EXPECT_EQ(seen_.requests, 1);

  stall = true;
  // The handler waits 700 ms against a limit of 200 ms, which leaves a wide margin on a slow
  // machine.
  const auto late = send(transport(milliseconds(200)));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), TransportFailure::kTimeout);

  int asked = 0;
  // The first two questions pass and the third cancels. The server is still stalling and the
  // timeout is back at five seconds, so the probe must be asked repeatedly during the wait.
  const auto cancelled = send(transport(), 1 << 20, ProviderEndpoint::kEmbeddings,
                              [&] { return ++asked > 2; });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), TransportFailure::kCancelled);

  // A probe that is true from the start ends the exchange as cancelled too.
  const auto before = send(transport(), 1 << 20, ProviderEndpoint::kEmbeddings, [] { return true; });
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error(), TransportFailure::kCancelled);
}

TEST(ProviderExchangePlainTest, LoopbackHttpGoesDirectEvenWithAProxySet) {
  httplib::Server server;
  int requests = 0;
  server.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    ++requests;
    // Echoing the header as the body lets the test check the credential from the response alone.
    res.set_content(req.get_header_value("authorization"), "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(milliseconds(1));
  {
    const ScopedEnv proxy("http_proxy", "http://127.0.0.1:9");
    const ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");
    const ProviderCredential credential("sk-loop");
    const auto response = send_provider_request(
        validate_openrouter_origin("http://127.0.0.1:" + std::to_string(port), milliseconds(5000))
            .value(),
        {credential, "{}", 1024, ProviderEndpoint::kEmbeddings}, [] { return false; });
    ASSERT_TRUE(response.has_value()) << transport_failure_class(response.error());
    EXPECT_EQ(response->body, "Bearer sk-loop");
    EXPECT_EQ(requests, 1);
  }
  // The listening call ends only after stop(), so joining first would wait forever.
  server.stop();
  thread.join();
}

}  // namespace
}  // namespace kw::providers
