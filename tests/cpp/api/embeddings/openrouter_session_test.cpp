/*
 * Checks that a plan is accepted only with the contract and limits of its session, and that
 * timeout and cost estimates follow the session's settings and contract.
 */
#include "api/embeddings/openrouter_session.h"

#include <gtest/gtest.h>

namespace kw::api::openrouter_session_test {
namespace {

// Leaves the model to the caller, so two sessions can differ in that setting alone.
OpenRouterSessionSettings settings(std::string model) {
  OpenRouterSessionSettings s;
  s.origin = "https://openrouter.ai";
  s.model = std::move(model);
  s.capabilities = {providers::ProviderCapability::kDocumentEmbeddings};
  return s;
}

TEST(OpenRouterSessionTest, APlanMatchesOnlyTheSessionItWasBuiltFor) {
  auto first = open_openrouter_session(settings("acme/a"), "sk-1");
  auto second = open_openrouter_session(settings("acme/b"), "sk-1");
  ASSERT_TRUE(first && second);
  // The unchanged plan must pass first; otherwise the refusals below could have a cause other than
  // the change under test.
  const auto plan = session_embedding_plan(**first, "docs", "Doc", {"a"}, 8, false, false);
  EXPECT_TRUE(check_plan_matches_session(**first, plan));
  struct Case {
    std::string name;
    std::function<void(ProviderEmbeddingPlan&)> change;
  };
  const std::vector<Case> cases = {
      {"another session's contract",
       [&](ProviderEmbeddingPlan& p) { p.contract = (*second)->contract(); }},
      {"one more retry", [](ProviderEmbeddingPlan& p) { ++p.execution_limits.retries; }},
      {"a longer time-out",
       [](ProviderEmbeddingPlan& p) { p.execution_limits.timeout += std::chrono::seconds(1); }},
      {"another request bound", [](ProviderEmbeddingPlan& p) { --p.request_limits.items; }},
  };
  for (const auto& c : cases) {
    // Each case alters a fresh copy, so changes do not add up and a refusal belongs to that one
    // field.
    auto changed = plan;
    c.change(changed);
    auto checked = check_plan_matches_session(**first, changed);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().message(),
              "provider embedding request does not match the configured session contract and "
              "limits");
  }
}

TEST(OpenRouterSessionTest, TimeoutAndCostFollowTheSettings) {
  auto s = settings("acme/a");
  s.transport_timeout_millis = 1500;
  auto session = open_openrouter_session(s, "sk-1");
  ASSERT_TRUE(session) << session.error().to_string();
  EXPECT_EQ((*session)->transport_timeout(), std::chrono::milliseconds(1500));
  const auto& contract = (*session)->contract();
  // The estimate is a product: 3 times 7 gives 21, and a zero factor gives 0 even beside the
  // largest value.
  EXPECT_EQ(estimate_call_cost(contract, 3, 7), 21u);
  EXPECT_EQ(estimate_call_cost(contract, 0, UINT64_MAX), 0u);
  // UINT64_MAX / 2 + 1 is 2^63, and twice that is 2^64, one more than 64 bits hold. The estimate
  // must report an error, not wrap to 0.
  auto overflow = estimate_call_cost(contract, 2, UINT64_MAX / 2 + 1);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().error_class, providers::ProviderErrorClass::kResourceExhausted);
  // A reopened session is its own, equal in contract and limits.
  auto again = reopen_openrouter_session(**session);
  ASSERT_TRUE(again);
  // Compares the pointers, so handing back the same session would fail; the next check compares
  // contracts by value.
  EXPECT_NE(again->get(), session->get());
  EXPECT_EQ((*again)->contract(), contract);
}

}  // namespace
}  // namespace kw::api::openrouter_session_test
