/*
 * Runs an httplib TLS server on its own thread for the lifetime of one object. The constructor
 * makes the certificate, points SSL_CERT_FILE at it, binds a free port and returns once the server
 * is running; the destructor undoes this in reverse. Handler threads record each request under a
 * mutex, and the accessors copy the records out under the same mutex, so a test may read them
 * while the server is serving.
 */
#pragma once

#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "providers/test_tls_certificate.h"

namespace kw::providers::testing {

// An HTTPS server on 127.0.0.1 with a certificate made for the test, trusted through
// SSL_CERT_FILE while it runs. It answers every POST with `answer` and keeps the last request.
class TlsTestServer final {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;

  // SSL_CERT_FILE belongs to the whole process, so servers that overlap must be destroyed in
  // reverse order of creation: each one puts back the value it found.
  explicit TlsTestServer(Answer answer) : answer_(std::move(answer)) {
    char pattern[] = "/tmp/kw-openrouter-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a literal.
    if (mkdtemp(pattern) == nullptr) std::abort();
    dir_ = pattern;
    certificate_ = make_test_certificate(dir_);
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_roots_ = old;
    setenv("SSL_CERT_FILE", certificate_.certificate.c_str(), 1);
    server_ = std::make_unique<httplib::SSLServer>(certificate_.certificate.c_str(),
                                                   certificate_.key.c_str());
    server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock ends before `answer_` runs, so an answer may call requests() or last_body()
        // without deadlock, and a slow answer doesn't block the accessors.
        std::lock_guard lock(mutex_);
        ++requests_;
        last_path_ = req.path;
        last_body_ = req.body;
        client_ports_.insert(req.remote_port);
      }
      answer_(req, res);
    });
    // Binding happens before the thread starts, so `port_` is already fixed when origin() is first
    // called.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TlsTestServer() {
    // stop() makes listen_after_bind() return, which lets the join finish. The members that the
    // handler uses are destroyed only after that.
    server_->stop();
    thread_.join();
    if (old_roots_) {
      setenv("SSL_CERT_FILE", old_roots_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
    std::filesystem::remove_all(dir_);
  }
  // The handler and the thread both capture `this`, so the object must stay at one address.
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::string last_body() const {
    std::lock_guard lock(mutex_);
    return last_body_;
  }
  // The client ports requests came from: one per connection.
  std::set<int> client_ports() const {
    std::lock_guard lock(mutex_);
    return client_ports_;
  }
  std::string last_path() const {
    std::lock_guard lock(mutex_);
    return last_path_;
  }

 private:
  Answer answer_;
  std::filesystem::path dir_;
  TestCertificate certificate_;
  // Empty when the variable was not set at all, in which case the destructor unsets it.
  std::optional<std::string> old_roots_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  int requests_ = 0;
  std::string last_path_;
  std::string last_body_;
  std::set<int> client_ports_;
};

}  // namespace kw::providers::testing
