/*
 * Runs the embedding and rerank client against a local TLS server and checks both the bytes it
 * sends and the result or error class it returns. In the fixture, a test sets the next answer with
 * answer(), makes a client with client(), and sends requests built once from one shared contract.
 * The scripted answer stays in force until it is replaced, and a mutex guards it because the
 * server's handler reads it while the test thread writes it. Two tests outside the fixture run
 * servers of their own, one for a certificate without a trusted root and one for an exchange that
 * stalls.
 */
#include "providers/openrouter_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "contract/cancellation.h"
#include "providers/test_contract.h"
#include "providers/test_tls_server.h"

namespace kw::providers {
namespace {

using Class = ProviderErrorClass;
using std::chrono::milliseconds;
using testing::uuid_of;

// A fragment without outer braces, spliced in as the last member of each expected body. Bodies are
// compared as strings, so the order of members and the absence of spaces matter.
constexpr char kPreferences[] = R"("provider":{"allow_fallbacks":false,"data_collection":"deny"})";

// What the server answers next; set by each case.
struct Scripted {
  // Held by the handler and by answer() so that a status is never paired with the body of another
  // answer.
  std::mutex mutex;
  int status = 200;
  std::string body;
};

class OpenRouterClientTest : public ::testing::Test {
 protected:
  OpenRouterClientTest()
      : server_([this](const httplib::Request&, httplib::Response& res) {
          // The lock covers both reads, so the response is built from one complete answer.
          std::lock_guard lock(next_.mutex);
          res.status = next_.status;
          res.set_content(next_.body, "application/json");
        }) {}

  void answer(int status, std::string body) {
    std::lock_guard lock(next_.mutex);
    next_.status = status;
    next_.body = std::move(body);
  }

  // Returns the result unopened so that tests can examine a refused construction. The defaults
  // make a usable client; a test overrides only the bound, credential or contract it is about.
  ProviderResult<OpenRouterClient> client(uint64_t request_bound = kSessionRequestBodyBytes,
                                          uint64_t response_bound = kSessionResponseBodyBytes,
                                          std::string_view credential = "sk-marker-credential",
                                          ProviderContract contract = testing::sample_contract()) {
    return open_router_provider_new(
        std::move(contract), ProviderCredential(credential),
        validate_openrouter_origin(server_.origin(), milliseconds(5000)).value(), request_bound,
        response_bound);
  }

  // Members are initialized in the order they are declared. The contract must come before the
  // requests built from it, and the inputs and candidates before the requests that use them.
  const ProviderContract contract_ = testing::sample_contract();
  const std::vector<EmbeddingInput> inputs_{{"x", uuid_of(1), 1}, {"yy", uuid_of(2), 2}};
  const DocumentEmbeddingRequest documents_ =
      build_document_embedding_request(contract_, inputs_, kSessionRequestLimits).value();
  const std::vector<RerankDocument> candidates_{{"a", uuid_of(1), 1, 1}, {"b", uuid_of(2), 2, 1}};
  const ProviderRerankRequest rerank_ =
      build_rerank_request(contract_, "q", 1, candidates_, kSessionRequestLimits).value();
  const QueryEmbeddingRequest query_ =
      build_query_embedding_request(contract_, "x", 1, kSessionRequestLimits).value();
  // Declared before the server, so it exists before the handler can run and is destroyed only
  // after the server is gone.
  Scripted next_;
  testing::TlsTestServer server_;
};

TEST_F(OpenRouterClientTest, PostsTheGoldenBodies) {
  auto c = client().value();
  answer(200,
         R"({"model":"m1","data":[{"index":0,"embedding":[1,2]},{"index":1,"embedding":[3,4]}]})");
  const auto embedded = c.embed_documents(documents_, never_cancelled());
  ASSERT_TRUE(embedded.has_value()) << embedded.error().to_string();
  EXPECT_EQ(server_.last_path(), "/api/v1/embeddings");
  EXPECT_EQ(server_.last_body(),
            std::string(R"({"model":"m1","input":["x","yy"],)") + kPreferences + "}");
  ASSERT_EQ(embedded->size(), 2u);
  // The answer's index 1 leads to the second input, whose node id is attached to the vector; the
  // server never sends node ids.
  EXPECT_EQ((*embedded)[1].node_uuid, uuid_of(2));
  EXPECT_EQ((*embedded)[1].vector, (std::vector<float>{3, 4}));

  // A query goes out as a plain string under "input", unlike documents, which go as an array.
  answer(200, R"({"model":"m1","data":[{"index":0,"embedding":[0.5]}]})");
  ASSERT_TRUE(c.embed_query(query_, never_cancelled()).has_value());
  EXPECT_EQ(server_.last_body(), std::string(R"({"model":"m1","input":"x",)") + kPreferences + "}");

  // Results in another order than the documents are fine: each index names its document.
  answer(
      200,
      R"({"model":"m1","results":[{"index":1,"relevance_score":0.9},{"index":0,"relevance_score":0.1}]})");
  const auto reranked = c.rerank(rerank_, never_cancelled());
  ASSERT_TRUE(reranked.has_value());
  EXPECT_EQ(server_.last_path(), "/api/v1/rerank");
  EXPECT_EQ(server_.last_body(),
            std::string(R"({"model":"m1","query":"q","documents":["a","b"],"top_n":2,)") +
                kPreferences + "}");
  // The output follows the order of the documents, not of the scores or of the answer. The first
  // entry of the answer has index 1 and score 0.9, so that score lands at position 1 and 0.1 at
  // position 0.
  EXPECT_EQ((*reranked)[0].node_uuid, uuid_of(1));
  EXPECT_EQ((*reranked)[0].score, 0.1);
  EXPECT_EQ((*reranked)[1].score, 0.9);

  // The client kept its one connection.
  EXPECT_EQ(server_.client_ports().size(), 1u);

  // One input still goes as an array.
  const std::vector<EmbeddingInput> one{{"x", uuid_of(1), 1}};
  // A separate request with a single document guards against sending it in the query form, as a
  // bare string.
  const auto single = build_document_embedding_request(contract_, one, kSessionRequestLimits);
  answer(200, R"({"model":"m1","data":[{"index":0,"embedding":[1]}]})");
  ASSERT_TRUE(c.embed_documents(*single, never_cancelled()).has_value());
  EXPECT_EQ(server_.last_body(),
            std::string(R"({"model":"m1","input":["x"],)") + kPreferences + "}");
}

TEST_F(OpenRouterClientTest, StatusesAndAnswersHaveTheirClasses) {
  auto c = client().value();
  // A valid body goes with every failing status, so the status alone has to decide the class.
  const std::string fine =
      R"({"model":"m1","data":[{"index":0,"embedding":[1,2]},{"index":1,"embedding":[3,4]}]})";
  struct Case {
    int status;
    std::string body;
    std::optional<Class> outcome;
  };
  // The rows with status 200 depend on the body. Refused are text that isn't JSON, model m2 where
  // m1 was asked for, embeddings listed as index 1 then 0, one embedding for two inputs, and 1e39,
  // which is beyond the largest float of about 3.4e38. Embeddings must come in input order,
  // although rerank results may come in another.
  const Case cases[] = {
      {200, fine, std::nullopt},
      {429, fine, Class::kProviderRejected},
      {503, fine, Class::kProviderRejected},
      {302, fine, Class::kProviderRejected},
      {404, fine, Class::kUnsupportedCapability},
      {400, fine, Class::kInvalidRequest},
      {422, fine, Class::kInvalidRequest},
      {401, fine, Class::kAuthentication},
      {403, fine, Class::kAuthentication},
      {402, fine, Class::kResourceExhausted},
      {413, fine, Class::kResourceExhausted},
      {408, fine, Class::kTimeout},
      {504, fine, Class::kTimeout},
      {200, "not json", Class::kMalformedResponse},
      {200,
       R"({"model":"m2","data":[{"index":0,"embedding":[1,2]},{"index":1,"embedding":[3,4]}]})",
       Class::kMalformedResponse},
      {200,
       R"({"model":"m1","data":[{"index":1,"embedding":[3,4]},{"index":0,"embedding":[1,2]}]})",
       Class::kMalformedResponse},
      {200, R"({"model":"m1","data":[{"index":0,"embedding":[1,2]}]})", Class::kMalformedResponse},
      {200,
       R"({"model":"m1","data":[{"index":0,"embedding":[1e39,2]},{"index":1,"embedding":[3,4]}]})",
       Class::kMalformedResponse},
  };
  for (const Case& k : cases) {
    answer(k.status, k.body);
    const auto result = c.embed_documents(documents_, never_cancelled());
    // Success becomes nullopt, so one comparison covers both accepted and refused rows.
    EXPECT_EQ(result ? std::nullopt : std::optional(result.error().error_class), k.outcome)
        << k.status << " " << k.body;
  }
  // The count of two is right, but index 0 appears twice and index 1 is missing, so the second
  // document would have no score.
  answer(
      200,
      R"({"model":"m1","results":[{"index":0,"relevance_score":0.9},{"index":0,"relevance_score":0.1}]})");
  EXPECT_EQ(c.rerank(rerank_, never_cancelled()).error().error_class, Class::kMalformedResponse);
  // A query has one input, so an answer with two embeddings is refused and not cut down to the
  // first.
  answer(200, R"({"model":"m1","data":[{"index":0,"embedding":[1]},{"index":1,"embedding":[1]}]})");
  EXPECT_EQ(c.embed_query(query_, never_cancelled()).error().error_class,
            Class::kMalformedResponse);
}

TEST_F(OpenRouterClientTest, BodyBoundsAreExact) {
  const std::string golden =
      std::string(R"({"model":"m1","input":["x","yy"],)") + kPreferences + "}";
  const std::string answer_body =
      R"({"model":"m1","data":[{"index":0,"embedding":[1,2]},{"index":1,"embedding":[3,4]}]})";
  answer(200, answer_body);
  struct Case {
    uint64_t request_bound;
    uint64_t response_bound;
    std::optional<Class> outcome;
    int sent;
  };
  // Both bounds are inclusive: a body of exactly the bound passes and one byte more is refused. A
  // request that is too long is stopped before it is sent, so the server counts 0; an answer that
  // is too long is found only after the request went out, so it counts 1.
  const Case cases[] = {
      {golden.size(), answer_body.size(), std::nullopt, 1},
      {golden.size() - 1, answer_body.size(), Class::kResourceExhausted, 0},
      {golden.size(), answer_body.size() - 1, Class::kResourceExhausted, 1},
  };
  for (const Case& k : cases) {
    // The server and its counter are shared by all the rows, so each row measures the difference.
    const int before = server_.requests();
    auto c = client(k.request_bound, k.response_bound).value();
    const auto result = c.embed_documents(documents_, never_cancelled());
    EXPECT_EQ(result ? std::nullopt : std::optional(result.error().error_class), k.outcome)
        << k.request_bound << " " << k.response_bound;
    EXPECT_EQ(server_.requests() - before, k.sent);
  }
}

TEST_F(OpenRouterClientTest, RefusesBeforeSendingAnything) {
  // Differs from the valid contract only in the provider name, which is enough for construction to
  // fail.
  ProviderContract other_provider = contract_;
  other_provider.provider = "other";
  struct Case {
    const char* name;
    uint64_t request_bound;
    std::string credential;
    ProviderContract contract;
    Class outcome;
  };
  // A bound of 10 is smaller than any real body but is accepted, because construction needs only a
  // bound above zero. The credential rows fail for a space, for emptiness and for bytes outside
  // ASCII.
  const Case cases[] = {
      {"space in credential", 10, "sk marker", contract_, Class::kAuthentication},
      {"empty credential", 10, "", contract_, Class::kAuthentication},
      {"non-ASCII credential", 10, "sk-caf\xc3\xa9", contract_, Class::kAuthentication},
      {"other provider", 10, "sk", other_provider, Class::kInvalidRequest},
      {"zero bound", 0, "sk", contract_, Class::kInvalidRequest},
  };
  for (const Case& k : cases) {
    const auto made = client(k.request_bound, 10, k.credential, k.contract);
    ASSERT_FALSE(made.has_value()) << k.name;
    EXPECT_EQ(made.error().error_class, k.outcome) << k.name;
  }
  auto c = client().value();
  ProviderContract revised = contract_;
  // Changing the revision alone makes the request foreign to this client. The expected error is
  // built from the client's own contract, not from the one in the request.
  revised.revision = "r2";
  DocumentEmbeddingRequest foreign = documents_;
  foreign.contract = revised;
  EXPECT_EQ(c.embed_documents(foreign, never_cancelled()).error(),
            provider_error(contract_, Class::kInvalidRequest));
  // An error from the caller's cancellation check must come back unchanged. Its names differ from
  // the contract's, so an error rebuilt by the client would not compare equal.
  const ProviderInvocationError own{"caller", "own", Class::kCancelled};
  const auto stopped =
      c.embed_documents(documents_, [&]() -> ProviderResult<void> { return std::unexpected(own); });
  EXPECT_EQ(stopped.error(), own);
  // Covers the whole test: neither the refused constructions nor the two refused calls reached the
  // server.
  EXPECT_EQ(server_.requests(), 0);
}

TEST(OpenRouterClientUntrustedTest, AnUntrustedCertificateIsATransportFailureWithNothingSent) {
  // Atomic because the handler runs on a server thread while the test reads it.
  std::atomic<int> answered = 0;
  testing::TlsTestServer server([&](const httplib::Request&, httplib::Response& res) {
    ++answered;
    res.set_content("{}", "application/json");
  });
  const char* roots = std::getenv("SSL_CERT_FILE");
  // Copied into a string because the setenv below may invalidate the pointer getenv returned.
  const std::string saved = roots == nullptr ? "" : roots;
  // OpenSSL takes its default root file from this variable. Pointing it at a file that doesn't
  // exist leaves no root that vouches for the test server's certificate.
  setenv("SSL_CERT_FILE", "/nonexistent-roots.pem", 1);
  const ProviderContract contract = testing::sample_contract();
  const std::vector<EmbeddingInput> one{{"x", uuid_of(1), 1}};
  const auto request = build_document_embedding_request(contract, one, kSessionRequestLimits);
  auto c = open_router_provider_new(
               contract, ProviderCredential("sk"),
               validate_openrouter_origin(server.origin(), milliseconds(5000)).value(), 1024, 1024)
               .value();
  const auto result = c.embed_documents(*request, never_cancelled());
  // Done before the assertions, since a failing ASSERT returns at once and would leave the missing
  // root file in force for later tests in this process.
  setenv("SSL_CERT_FILE", saved.c_str(), 1);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_class, Class::kTransport);
  // The TLS handshake comes before any HTTP request, so when it fails the handler must not have
  // run.
  EXPECT_EQ(answered.load(), 0);
}

TEST(OpenRouterClientStallTest, TheCallersCancellationStopsAStalledExchange) {
  std::atomic<bool> release = false;
  testing::TlsTestServer server([&](const httplib::Request&, httplib::Response& res) {
    // Stalls for at most 500 sleeps of 10 ms, about 5 seconds, and ends early once release is set.
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(milliseconds(10));
    res.set_content("{}", "application/json");
  });
  const ProviderContract contract = testing::sample_contract();
  const std::vector<EmbeddingInput> one{{"x", uuid_of(1), 1}};
  const auto request = build_document_embedding_request(contract, one, kSessionRequestLimits);
  // The 30 second timeout is far longer than the stall, so a call that ends early can't have been
  // ended by its timeout.
  auto c =
      open_router_provider_new(
          contract, ProviderCredential("sk"),
          validate_openrouter_origin(server.origin(), std::chrono::seconds(30)).value(), 1024, 1024)
          .value();
  CancellationToken token;
  // Makes the token the one that current_call_cancellation finds below, so the scope has to be
  // alive during the call.
  const CallCancellationScope scope(&token);
  // Cancels from another thread because this one is blocked in the exchange. The 200 ms delay
  // gives the request time to reach the stalled handler.
  std::thread interrupt([&] {
    std::this_thread::sleep_for(milliseconds(200));
    token.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto result = c.embed_documents(*request, current_call_cancellation(contract));
  const auto took = std::chrono::steady_clock::now() - started;
  // Joined before the assertions: if one returned early with the thread still joinable, its
  // destructor would terminate the process.
  interrupt.join();
  // Lets the handler leave its loop, so that shutting the server down need not wait for the rest
  // of the stall.
  release = true;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_class, Class::kCancelled);
  // Below the 5 seconds or so of the stall, so a client that waited for the answer before noticing
  // the cancellation would fail here.
  EXPECT_LT(took, std::chrono::seconds(4));
}

}  // namespace
}  // namespace kw::providers
