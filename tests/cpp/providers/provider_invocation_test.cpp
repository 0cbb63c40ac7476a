/*
 * Exercises retries, budgets, deadlines, call spacing and cancellation around provider calls, then
 * whole batch plans run on the same machinery. An invocation carries the counters and start time
 * for a series of calls, each attempt is admitted against its limits before it is sent, and the
 * provider and clock are scripted so that time moves without waiting. The tests compare three
 * records: calls the provider saw, sleeps the clock was asked for and calls charged to the
 * invocation. One test uses the real clock to show that a sleep can be interrupted.
 */
#include "providers/provider_invocation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "providers/provider_batch_run.h"
#include "providers/scripted_provider.h"
#include "providers/test_contract.h"

namespace kw::providers {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::ScriptedClock;
using testing::ScriptedProvider;
using testing::ScriptedStep;
using Class = ProviderErrorClass;
using testing::uuid_of;

// Two rerank documents under the sample contract, built once per test.
struct RerankFixture {
  ProviderContract contract = testing::sample_contract();
  std::vector<RerankDocument> documents{{"alpha", uuid_of(1), 1, 5}, {"beta", uuid_of(2), 2, 4}};
  ProviderRerankRequest request =
      build_rerank_request(contract, "query", 5, documents, kSessionRequestLimits).value();
  // The 14 is 5 for the query plus 5 and 4 for the documents; bytes and tokens happen to give the
  // same sum. The last argument is the estimated cost, here 0.
  ProviderCallCost cost = provider_call_cost(contract, 2, 14, 14, 0).value();
};

// Success maps to an empty optional, the same form the scripts use for an answered step, so
// outcomes compare directly.
std::optional<Class> failure_of(const ProviderResult<std::vector<RerankedCandidate>>& r) {
  if (r) return std::nullopt;
  return r.error().error_class;
}

TEST(ProviderInvocationTest, RetriesOnlyTransientClassesWithDoubledBackoff) {
  struct Case {
    const char* name;
    uint64_t retries;
    std::vector<std::optional<Class>> script;
    std::optional<Class> outcome;
    int calls;
    std::vector<nanoseconds> sleeps;
  };
  // Transport, timeout and provider rejection are retried; the other classes end after one call
  // even with two retries left. Two retries mean at most three calls, with sleeps of 100 ms and
  // 200 ms between them and none after the last failure.
  const Case cases[] = {
      {"no retries", 0, {Class::kTransport}, Class::kTransport, 1, {}},
      {"three transport failures",
       2,
       {Class::kTransport, Class::kTransport, Class::kTransport},
       Class::kTransport,
       3,
       {milliseconds(100), milliseconds(200)}},
      {"rejected then answered",
       2,
       {Class::kProviderRejected, std::nullopt},
       std::nullopt,
       2,
       {milliseconds(100)}},
      {"timeout then answered",
       2,
       {Class::kTimeout, std::nullopt},
       std::nullopt,
       2,
       {milliseconds(100)}},
      {"invalid request", 2, {Class::kInvalidRequest}, Class::kInvalidRequest, 1, {}},
      {"authentication", 2, {Class::kAuthentication}, Class::kAuthentication, 1, {}},
      {"unsupported", 2, {Class::kUnsupportedCapability}, Class::kUnsupportedCapability, 1, {}},
      {"exhausted", 2, {Class::kResourceExhausted}, Class::kResourceExhausted, 1, {}},
      {"cancelled", 2, {Class::kCancelled}, Class::kCancelled, 1, {}},
      {"malformed", 2, {Class::kMalformedResponse}, Class::kMalformedResponse, 1, {}},
  };
  for (const Case& c : cases) {
    RerankFixture f;
    // Clock, provider and invocation are new for each case, since all three keep running totals.
    ScriptedClock clock;
    ScriptedProvider provider(f.contract, clock);
    for (const auto& step : c.script) provider.script.push_back({step});
    ProviderExecutionLimits limits;
    limits.retries = c.retries;
    auto invocation = begin_provider_invocation(f.contract, limits, clock).value();
    const auto result =
        invoke_rerank_with_retry(invocation, f.cost, clock, never_cancelled(), provider, f.request);
    EXPECT_EQ(failure_of(result), c.outcome) << c.name;
    EXPECT_EQ(provider.calls, c.calls) << c.name;
    EXPECT_EQ(clock.sleeps, c.sleeps) << c.name;
    // Failed attempts are charged too, so the invocation's count has to match the calls the
    // provider saw.
    EXPECT_EQ(invocation.calls, static_cast<uint64_t>(c.calls)) << c.name;
    if (result) {
      ASSERT_EQ(result->size(), 2u);
      EXPECT_EQ((*result)[1].position, 2u);
    }
  }
}

TEST(ProviderInvocationTest, BudgetsAndTheTimeBudgetEndTheLoopBeforeSending) {
  {
    // The 129th call is refused even as a retry, and is never sent.
    RerankFixture f;
    ScriptedClock clock;
    ScriptedProvider provider(f.contract, clock);
    provider.script.push_back({Class::kTransport});
    auto invocation = begin_provider_invocation(f.contract, {}, clock).value();
    invocation.calls = 127;
    const auto result =
        invoke_rerank_with_retry(invocation, f.cost, clock, never_cancelled(), provider, f.request);
    // The default limit is 128 calls, so the first attempt takes the last one. The caller then
    // sees the exhausted budget and not the transport error that led to the retry.
    EXPECT_EQ(failure_of(result), Class::kResourceExhausted);
    EXPECT_EQ(provider.calls, 1);
    EXPECT_EQ(invocation.calls, 128u);
  }
  {
    // A 2 s backoff with 1.5 s of the budget left fails at once, without sleeping.
    RerankFixture f;
    ScriptedClock clock;
    ScriptedProvider provider(f.contract, clock);
    // The step itself takes 28.5 s of the default 30 s, which leaves less than the backoff set
    // below.
    provider.script.push_back({Class::kTransport, milliseconds(28'500)});
    ProviderExecutionLimits limits;
    limits.retry_backoff = seconds(2);
    auto invocation = begin_provider_invocation(f.contract, limits, clock).value();
    const auto result =
        invoke_rerank_with_retry(invocation, f.cost, clock, never_cancelled(), provider, f.request);
    EXPECT_EQ(failure_of(result), Class::kTimeout);
    EXPECT_EQ(provider.calls, 1);
    EXPECT_TRUE(clock.sleeps.empty());
  }
  {
    // An answer that comes after the budget ran out is lost.
    RerankFixture f;
    ScriptedClock clock;
    ScriptedProvider provider(f.contract, clock);
    // The step uses up exactly the full 30 s. Reaching the deadline already counts as too late, so
    // the successful answer is dropped.
    provider.script.push_back({std::nullopt, seconds(30)});
    auto invocation = begin_provider_invocation(f.contract, {}, clock).value();
    const auto result =
        invoke_rerank_with_retry(invocation, f.cost, clock, never_cancelled(), provider, f.request);
    EXPECT_EQ(failure_of(result), Class::kTimeout);
  }
  {
    // Costs of 0 are admitted; only an overflowing sum exhausts the unbounded cost budget.
    RerankFixture f;
    ScriptedClock clock;
    auto invocation = begin_provider_invocation(f.contract, {}, clock).value();
    EXPECT_TRUE(admit_provider_call(invocation, f.cost).has_value());
    // Adding 1 reaches UINT64_MAX exactly and is admitted. The invocation then holds the maximum,
    // so the next cost of 2 would wrap around and is refused.
    invocation.estimated_cost_microunits = UINT64_MAX - 1;
    EXPECT_TRUE(
        admit_provider_call(invocation, provider_call_cost(f.contract, 1, 1, 1, 1).value()));
    const auto over =
        admit_provider_call(invocation, provider_call_cost(f.contract, 1, 1, 1, 2).value());
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().error_class, Class::kResourceExhausted);
    // A cost of 0 is fine, but this count of 0 is refused when the call cost is built, before
    // admission.
    EXPECT_FALSE(provider_call_cost(f.contract, 1, 0, 1, 0).has_value());
  }
}

TEST(ProviderInvocationTest, SpacingDeadlinesAndLimitsAtBegin) {
  RerankFixture f;
  ScriptedClock clock;
  ScriptedProvider provider(f.contract, clock);
  ProviderExecutionLimits spaced;
  spaced.minimum_call_interval = seconds(1);
  auto invocation = begin_provider_invocation(f.contract, spaced, clock).value();
  // No call has been made yet, so there is nothing to keep a distance from.
  EXPECT_EQ(call_interval_wait(invocation, clock).value(), nanoseconds(0));
  ASSERT_TRUE(
      invoke_rerank_with_retry(invocation, f.cost, clock, never_cancelled(), provider, f.request));
  // The next call may start one second after the previous one. 300 ms have passed, so the clock is
  // asked for the remaining 700 ms, and that is the only sleep recorded.
  clock.advance(milliseconds(300));
  ASSERT_TRUE(
      invoke_rerank_with_retry(invocation, f.cost, clock, never_cancelled(), provider, f.request));
  EXPECT_EQ(clock.sleeps, std::vector<nanoseconds>{milliseconds(700)});

  const ProviderContract& c = f.contract;
  // Start is 1 s and the budget 30 s, so the deadline is 31 s: one nanosecond earlier passes, and
  // 31 s itself is a timeout. A current time before the start is an invalid request, not a
  // negative elapsed time.
  EXPECT_TRUE(check_deadline_at(c, seconds(1), seconds(30), seconds(31) - nanoseconds(1)));
  EXPECT_EQ(check_deadline_at(c, seconds(1), seconds(30), seconds(31)).error().error_class,
            Class::kTimeout);
  EXPECT_EQ(check_deadline_at(c, seconds(1), seconds(30), seconds(0)).error().error_class,
            Class::kInvalidRequest);

  // Each change breaks one limit. The 50 ms cap is invalid because it is below the default first
  // backoff of 100 ms. Bad limits are refused at the beginning, so no invocation exists to run
  // with them.
  for (const auto& change : std::vector<std::function<void(ProviderExecutionLimits&)>>{
           [](auto& l) { l.maximum_retry_backoff = milliseconds(50); },
           [](auto& l) { l.timeout = nanoseconds(0); }, [](auto& l) { l.provider_calls = 0; }}) {
    ProviderExecutionLimits limits;
    change(limits);
    const auto begun = begin_provider_invocation(c, limits, clock);
    ASSERT_FALSE(begun.has_value());
    EXPECT_EQ(begun.error().error_class, Class::kInvalidRequest);
  }
}

TEST(ProviderInvocationTest, CancellationAndContractMismatchPassThrough) {
  RerankFixture f;
  ScriptedClock clock;
  ScriptedProvider provider(f.contract, clock);
  provider.script.push_back({Class::kTransport});
  auto invocation = begin_provider_invocation(f.contract, {}, clock).value();
  // The caller's own error comes back unchanged from the sleep before the retry.
  const ProviderInvocationError own{"caller", "own", Class::kCancelled};
  const ProviderCancellation cancel_in_sleep = [&]() -> ProviderResult<void> {
    // Cancellation becomes active only once a sleep has been recorded, so the first call goes out
    // and the retry is the one that gets stopped.
    if (!clock.sleeps.empty()) return std::unexpected(own);
    return {};
  };
  const auto stopped =
      invoke_rerank_with_retry(invocation, f.cost, clock, cancel_in_sleep, provider, f.request);
  ASSERT_FALSE(stopped.has_value());
  // Provider and model in this error differ from the contract's, so an error rebuilt from the
  // contract would not compare equal.
  EXPECT_EQ(stopped.error(), own);
  EXPECT_EQ(provider.calls, 1);

  ProviderContract other = f.contract;
  // Provider and model still match; the revision alone makes it another contract.
  other.revision = "r2";
  ScriptedProvider elsewhere(other, clock);
  // A new invocation starts its count at 0, so the charge checked at the end belongs to the
  // mismatch alone.
  auto fresh = begin_provider_invocation(f.contract, {}, clock).value();
  const auto mismatch =
      invoke_rerank_with_retry(fresh, f.cost, clock, never_cancelled(), elsewhere, f.request);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().error_class, Class::kInvalidRequest);
  EXPECT_EQ(elsewhere.calls, 0);
  // The refused attempt was charged all the same.
  EXPECT_EQ(fresh.calls, 1u);
}

TEST(SystemProviderClockTest, ASleepEndsWithTheCancellationsOwnError) {
  SystemProviderClock clock;
  const ProviderInvocationError own{"caller", "own", Class::kCancelled};
  // Written by the helper thread while the sleeping thread polls it.
  std::atomic<bool> cancelled = false;
  const ProviderCancellation cancellation = [&]() -> ProviderResult<void> {
    if (cancelled) return std::unexpected(own);
    return {};
  };
  std::thread interrupt([&] {
    std::this_thread::sleep_for(milliseconds(50));
    cancelled = true;
  });
  const auto started = clock.now();
  const auto slept = clock.sleep(seconds(20), cancellation);
  // Joined before the first ASSERT, because a failed ASSERT returns and destroying a thread that
  // is still joinable terminates the program.
  interrupt.join();
  ASSERT_FALSE(slept.has_value());
  EXPECT_EQ(slept.error(), own);
  // The flag is set after about 50 ms of a 20 s sleep. Staying under 5 s shows that the sleep asks
  // as it goes, with room for a slow machine.
  EXPECT_LT(clock.now() - started, seconds(5));
  // Even a sleep of nothing asks once.
  EXPECT_EQ(clock.sleep(nanoseconds(0), cancellation).error(), own);
}

// Four documents planned into batches of two and run through one invocation.
struct PlanFixture {
  ProviderContract contract = testing::sample_contract();
  std::vector<EmbeddingInput> inputs{
      {"a", uuid_of(1), 1}, {"bb", uuid_of(2), 2}, {"ccc", uuid_of(3), 3}, {"dddd", uuid_of(4), 4}};
  ProviderEmbeddingSpec spec{kSessionRequestLimits, {2, 1000, 1000}, 2, {}, false};
  ProviderBatchPlan plan = plan_provider_batches(contract, inputs, spec, never_cancelled()).value();
};

TEST(ProviderBatchRunTest, RunsEveryBatchAndChecksTheRowsAsOne) {
  PlanFixture f;
  ASSERT_EQ(f.plan.batches.size(), 2u);
  ScriptedClock clock;
  ScriptedProvider provider(f.contract, clock);
  // One failure is scripted; after it the provider answers the remaining calls.
  provider.script.push_back({Class::kTransport});
  auto invocation = begin_provider_invocation(f.contract, {}, clock).value();
  const auto batch = run_provider_batch_plan(
      provider, f.plan, invocation, clock, uncosted_batch_admission(f.contract), never_cancelled());
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  // The first batch is sent twice and the second once. The failed attempt's tokens stay charged,
  // so the 3 is counted twice before the 7.
  EXPECT_EQ(provider.calls, 3);
  EXPECT_EQ(invocation.input_tokens, 3u + 3u + 7u);
  // Builds the expected result by hand as one set of rows: each vector is the text length followed
  // by 1, so "ccc" gives 3 and 1.
  storage::UnsortedVectorRows rows;
  for (const auto& input : f.inputs) {
    rows.uuids.push_back(input.node_uuid);
    rows.values.insert(rows.values.end(), {static_cast<float>(input.text.size()), 1.0f});
  }
  const std::set<Uuid> eligible(rows.uuids.begin(), rows.uuids.end());
  const auto plain = storage::build_complete_vector_batch(
      rows, eligible, 2, storage::EmbeddingNormalization::kNone, storage::VectorLimits{});
  // Equal digests show that splitting the inputs into batches and retrying one leaves no trace in
  // the combined content.
  EXPECT_EQ(batch->content_digest, plain->content_digest);
}

TEST(ProviderBatchRunTest, RefusesBeforeSendingAndStopsWhenCancelled) {
  PlanFixture f;
  ScriptedClock clock;
  ProviderContract other = f.contract;
  other.revision = "r2";
  ScriptedProvider elsewhere(other, clock);
  auto invocation = begin_provider_invocation(f.contract, {}, clock).value();
  const auto mismatch =
      run_provider_batch_plan(elsewhere, f.plan, invocation, clock,
                              uncosted_batch_admission(f.contract), never_cancelled());
  ASSERT_FALSE(mismatch.has_value());
  // The error is built from the plan's contract, and the provider is never called.
  EXPECT_EQ(mismatch.error(), provider_error(f.contract, Class::kInvalidRequest));
  EXPECT_EQ(elsewhere.calls, 0);

  ScriptedProvider provider(f.contract, clock);
  const ProviderInvocationError own{"caller", "own", Class::kCancelled};
  const ProviderCancellation after_first = [&]() -> ProviderResult<void> {
    // Turns true after the first batch was sent, so the run must ask again before the second one
    // and stop there with the caller's error unchanged.
    if (provider.calls >= 1) return std::unexpected(own);
    return {};
  };
  const auto stopped = run_provider_batch_plan(provider, f.plan, invocation, clock,
                                               uncosted_batch_admission(f.contract), after_first);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), own);
  EXPECT_EQ(provider.calls, 1);

  const auto refused_admission = run_provider_batch_plan(
      provider, f.plan, invocation, clock,
      [&](uint64_t, uint64_t, uint64_t) -> ProviderResult<ProviderCallCost> {
        return provider_fail(f.contract, Class::kResourceExhausted);
      },
      never_cancelled());
  ASSERT_FALSE(refused_admission.has_value());
  EXPECT_EQ(refused_admission.error().error_class, Class::kResourceExhausted);
}

}  // namespace
}  // namespace kw::providers
