/*
 * Candidates, the request describing them and a scripted provider are run through the reranking
 * core, to pin down the resulting order, the receipt and the fate of failures. A fixture holds
 * these parts; a test alters its fields, lays out a request from them and then runs it, so changes
 * meant for the request must come before it is built. The provider's call count separates requests
 * refused up front from failures that came back from the provider.
 */
#include "providers/rerank_core.h"

#include <gtest/gtest.h>

#include "providers/scripted_provider.h"
#include "providers/test_contract.h"

namespace kw::providers::rerank_core_test {
namespace {

using storage::FusedSearchHit;
using storage::MatchChannel;
using testing::sample_contract;
using testing::ScriptedClock;
using testing::ScriptedProvider;
using testing::uuid_of;

ProviderContract without_reranking() {
  auto contract = sample_contract();
  contract.capabilities.erase(ProviderCapability::kCandidateReranking);
  return contract;
}

// Members are initialised in declaration order: the provider and the invocation are built from the
// contract and the clock, so those two must stay above them.
struct Fixture {
  explicit Fixture(ProviderContract c = sample_contract()) : contract(std::move(c)) {}
  ProviderContract contract;
  ScriptedClock clock;
  ScriptedProvider provider{contract, clock};
  ProviderInvocation invocation =
      *begin_provider_invocation(contract, ProviderExecutionLimits{}, clock);
  // Listed best first, as the core demands. The two channels differ so that a test can tell
  // whether a hit kept its own after reordering.
  std::vector<FusedSearchHit> candidates = {
      {uuid_of(1).bytes(), 0.9, MatchChannel::kText},
      {uuid_of(2).bytes(), 0.8, MatchChannel::kVector},
  };
  // Mirrors the candidates one for one: same UUIDs in the same order, with positions counted from
  // 1. A test that replaces the candidates must replace these too.
  std::vector<RerankDocument> documents = {{"a", uuid_of(1), 1, 1}, {"bb", uuid_of(2), 2, 2}};

  // Laid out directly: the request builder refuses some of the shapes the core must refuse too.
  ProviderRerankRequest request() const {
    return ProviderRerankRequest{contract, "q", documents, 1, kSessionRequestLimits};
  }
  // A null `r` means no request was made. `keep` asks for the original order to be returned when
  // the provider fails, in place of an error.
  ProviderResult<RerankOutcome> run(const ProviderRerankRequest* r, bool keep = false) {
    return rerank_search_hits(
        candidates, r, provider, invocation, clock, keep,
        [](uint64_t, uint64_t, uint64_t) -> ProviderResult<uint64_t> { return 0; },
        never_cancelled());
  }
};

TEST(RerankCoreTest, ProviderScoresReorderTheCandidatesKeepingTheirChannels) {
  Fixture f;
  const auto request = f.request();
  auto outcome = f.run(&request);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->kind, RerankOutcome::Kind::kReranked);
  ASSERT_EQ(outcome->hits.size(), 2u);
  // The scripted provider scores each document by its position: B (2) before A (1).
  EXPECT_EQ(outcome->hits[0].node_uuid, uuid_of(2).bytes());
  // The provider's score replaces the fused 0.8, while the channel stays with the hit.
  EXPECT_EQ(outcome->hits[0].score, 2.0);
  EXPECT_EQ(outcome->hits[0].matched_on, MatchChannel::kVector);
  EXPECT_EQ(outcome->hits[1].matched_on, MatchChannel::kText);
  EXPECT_EQ(outcome->receipt.items, 2u);
  EXPECT_EQ(outcome->receipt.input_bytes, 4u);  // "q", "a", "bb"
  // One token for the query, then 1 and 2 for the documents.
  EXPECT_EQ(outcome->receipt.input_tokens, 4u);
}

// Scores order as the fusion orders them, by the IEEE total order: +0.0 ranks above -0.0, so
// the UUIDs break no tie between them.
TEST(RerankCoreTest, SignedZeroScoresOrderAsInTheFusion) {
  struct Case {
    std::string name;
    std::vector<FusedSearchHit> candidates;
    std::vector<double> provider_scores;
    std::vector<uint8_t> expected;  // UUID numbers, best first
  };
  // In the first case a comparison that held the zeros equal would fall back to the UUIDs and put
  // 1 first. In the second, the same mistake would make 2 before 1 look out of rank order, and the
  // candidates would be refused before any scoring.
  const std::vector<Case> cases = {
      {"reranked to -0.0 and +0.0",
       {{uuid_of(1).bytes(), 0.9, MatchChannel::kText},
        {uuid_of(2).bytes(), 0.8, MatchChannel::kVector}},
       {-0.0, 0.0},
       {2, 1}},
      {"candidates at +0.0 then -0.0",
       {{uuid_of(2).bytes(), 0.0, MatchChannel::kText},
        {uuid_of(1).bytes(), -0.0, MatchChannel::kVector}},
       {2.0, 1.0},
       {2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.candidates = c.candidates;
    // Rebuilt from the case's candidates, because a request naming the nodes in another order is
    // refused.
    f.documents = {{"a", Uuid(c.candidates[0].node_uuid), 1, 1},
                   {"bb", Uuid(c.candidates[1].node_uuid), 2, 2}};
    f.provider.rerank_scores = c.provider_scores;
    const auto request = f.request();
    auto outcome = f.run(&request);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    std::vector<std::array<uint8_t, 16>> order;
    for (const auto& hit : outcome->hits) order.push_back(hit.node_uuid);
    std::vector<std::array<uint8_t, 16>> expected;
    for (uint8_t n : c.expected) expected.push_back(uuid_of(n).bytes());
    EXPECT_EQ(order, expected);
  }
}

// A refusal has to come before the provider is reached, so the call count is checked along with
// the class.
TEST(RerankCoreTest, RequestsThatDoNotDescribeTheCandidatesAreRefusedBeforeAnyCall) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> change;
    bool with_request;
    bool keep;
    ProviderErrorClass expected;
    ProviderContract contract = sample_contract();
  };
  // Rows change as little as possible. Swapping just the UUIDs leaves positions valid; a second
  // score of 0.95 rises above the first at 0.9; an infinite first score is still in descending
  // order, so finiteness is what fails. The last row shows that `keep` does not hide a missing
  // capability.
  const std::vector<Case> cases = {
      {"candidates in another order",
       [](Fixture& f) { std::swap(f.documents[0].node_uuid, f.documents[1].node_uuid); }, true,
       false, ProviderErrorClass::kInvalidRequest},
      {"positions from 0",
       [](Fixture& f) {
         f.documents[0].position = 0;
         f.documents[1].position = 1;
       },
       true, false, ProviderErrorClass::kInvalidRequest},
      {"candidates out of rank order", [](Fixture& f) { f.candidates[1].score = 0.95; }, true,
       false, ProviderErrorClass::kInvalidRequest},
      {"a candidate score that is not finite",
       [](Fixture& f) { f.candidates[0].score = std::numeric_limits<double>::infinity(); }, true,
       false, ProviderErrorClass::kInvalidRequest},
      {"candidates without a request", [](Fixture&) {}, false, false,
       ProviderErrorClass::kInvalidRequest},
      {"no reranking capability, even when kept canonical", [](Fixture&) {}, true, true,
       ProviderErrorClass::kUnsupportedCapability, without_reranking()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.contract);
    c.change(f);
    // The optional owns the request for the length of the run, which takes a plain pointer and
    // null for its absence.
    const auto request = c.with_request ? std::optional(f.request()) : std::nullopt;
    auto outcome = f.run(request ? &*request : nullptr, c.keep);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().error_class, c.expected);
    EXPECT_EQ(f.provider.calls, 0);
  }
}

TEST(RerankCoreTest, NoCandidatesSendNothing) {
  Fixture f;
  // Built while there are still two candidates, so that after the clear it describes documents
  // nobody has. Empty candidates with no request succeed without a call; with this request they
  // are refused.
  const auto request = f.request();
  f.candidates.clear();
  auto empty = f.run(nullptr);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->kind, RerankOutcome::Kind::kNotInvoked);
  EXPECT_TRUE(empty->hits.empty());
  EXPECT_EQ(empty->receipt.items, 0u);
  auto refused = f.run(&request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_class, ProviderErrorClass::kInvalidRequest);
  EXPECT_EQ(f.provider.calls, 0);
}

TEST(RerankCoreTest, OnlyProviderSideFailuresAreKeptCanonical) {
  struct Case {
    ProviderErrorClass failure;
    bool keep;
    bool kept;
    int calls;
  };
  // A timeout is tried three times under the default execution limits, the other classes once. An
  // invalid request is returned as an error even with `keep` set, because the fault is not on the
  // provider's side. Without `keep` a timeout is still retried, then returned.
  const std::vector<Case> cases = {
      {ProviderErrorClass::kTimeout, true, true, 3},
      {ProviderErrorClass::kAuthentication, true, true, 1},
      {ProviderErrorClass::kMalformedResponse, true, true, 1},
      {ProviderErrorClass::kInvalidRequest, true, false, 1},
      {ProviderErrorClass::kTimeout, false, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(provider_error_class_name(c.failure)) + (c.keep ? " kept" : ""));
    Fixture f;
    // Three entries cover the longest run of attempts, so a retry cannot find an unscripted answer
    // and succeed.
    for (int i = 0; i < 3; ++i) f.provider.script.push_back({c.failure, {}});
    const auto request = f.request();
    auto outcome = f.run(&request, c.keep);
    EXPECT_EQ(f.provider.calls, c.calls);
    if (c.kept) {
      ASSERT_TRUE(outcome);
      EXPECT_EQ(outcome->kind, RerankOutcome::Kind::kKeptCanonical);
      // The swallowed failure stays visible in the outcome, while the hits keep their original
      // order and scores.
      EXPECT_EQ(outcome->absorbed, c.failure);
      ASSERT_EQ(outcome->hits.size(), 2u);
      EXPECT_EQ(outcome->hits[0].node_uuid, uuid_of(1).bytes());
      EXPECT_EQ(outcome->hits[0].score, 0.9);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().error_class, c.failure);
    }
  }
}

}  // namespace
}  // namespace kw::providers::rerank_core_test
