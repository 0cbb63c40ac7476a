/*
 * Exercises replacing one assertion by another, which stores a supersession row together with a
 * "superseded" status event for the prior assertion. prior_with_reasoning creates an assertion and
 * the reasoning record a supersession must cite, and supersede_request turns that pair and a
 * replacement UUID into a valid request. The tests check the relation through
 * list_assertion_supersessions and the paired event through the status verbs. Refusals, replays
 * and conflicts are judged by p.current(), which must not move.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/knowledge/knowledge_test_util.h"
#include "knowledge/supersession/supersession_records.h"

namespace kw::api {
namespace {

using knowledge::AssertionStatus;
using testing::expect_error;
using testing::KnowledgeProject;
using testing::page;
using testing::RefusalCase;
using testing::texts;
using testing::time_at;
using testing::uuid_at;

// An assertion with one reasoning record of its own to supersede it by.
struct Prior {
  KnowledgeProject::Created assertion;
  // Has to name a record about this same assertion; a supersession that cites another assertion's
  // reasoning is refused.
  Uuid reasoning_uuid;
};

// The assertion is created first because the reasoning record refers to both its UUID and its
// provenance event. The reasoning UUID is chosen up front so that the request and the returned
// value share it.
Prior prior_with_reasoning(KnowledgeProject& p, std::optional<Uuid> actor = std::nullopt) {
  Prior prior{p.create_assertion(actor), Uuid::new_v7()};
  RecordReasoningRequest reasoning{Uuid::new_v7(),
                                   prior.reasoning_uuid,
                                   prior.assertion.assertion_uuid,
                                   knowledge::ReasoningKind::kDecisionRationale,
                                   knowledge::ReasoningContentFormat::kTextPlain,
                                   "replaced",
                                   prior.assertion.provenance_uuid,
                                   std::nullopt,
                                   std::nullopt};
  auto recorded = p.engine.record_reasoning(reasoning);
  EXPECT_TRUE(recorded) << recorded.error();
  return prior;
}

// Operation, supersession and status event UUIDs are new on each call, so two calls with the same
// arguments are two separate supersessions. Nearly all the fields are UUIDs set by position, so
// swapping two of them would still compile.
SupersedeAssertionRequest supersede_request(const Prior& prior, const Uuid& replacement) {
  return {Uuid::new_v7(), Uuid::new_v7(),       prior.assertion.assertion_uuid,  replacement,
          Uuid::new_v7(), prior.reasoning_uuid, prior.assertion.provenance_uuid, std::nullopt};
}

// One assertion may be superseded by several others. Each supersession adds its own row and its
// own event, and afterwards no other status is accepted.
TEST(SupersessionVerbsTest, BranchesAreKeptAndSupersededIsTerminal) {
  KnowledgeProject p;
  const auto a = prior_with_reasoning(p);
  const auto b = p.create_assertion();
  const auto c = p.create_assertion();
  const auto to_b = supersede_request(a, b.assertion_uuid);
  auto first = p.engine.supersede_assertion(to_b);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE((*first)->schema()->Equals(*knowledge::assertion_supersession_schema(), true));
  const auto to_c = supersede_request(a, c.assertion_uuid);
  auto second = p.engine.supersede_assertion(to_c);
  ASSERT_TRUE(second) << second.error();

  auto of_a =
      p.engine.list_assertion_supersessions(a.assertion.assertion_uuid, std::nullopt, page());
  ASSERT_TRUE(of_a) << of_a.error();
  ASSERT_EQ((*of_a)->num_rows(), 2);
  // Rows come back in the order they were recorded: b first, then c.
  EXPECT_EQ(uuid_at(**of_a, "replacement_assertion_uuid", 0), b.assertion_uuid);
  EXPECT_EQ(uuid_at(**of_a, "replacement_assertion_uuid", 1), c.assertion_uuid);
  // The two filters are combined: two rows have this prior, but just one of them also has c as the
  // replacement.
  auto both =
      p.engine.list_assertion_supersessions(a.assertion.assertion_uuid, c.assertion_uuid, page());
  ASSERT_TRUE(both);
  EXPECT_EQ((*both)->num_rows(), 1);
  auto unknown = p.engine.list_assertion_supersessions(Uuid::new_v7(), std::nullopt, page());
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)->num_rows(), 0);

  // Two paired events; the later one is current and nothing but "superseded" may follow.
  auto history = p.engine.list_assertion_status(a.assertion.assertion_uuid, page());
  ASSERT_TRUE(history);
  EXPECT_EQ(texts(**history, "status"), (std::vector<std::string>{"superseded", "superseded"}));
  auto current = p.engine.assertion_status(a.assertion.assertion_uuid);
  ASSERT_TRUE(current);
  // Both statuses read "superseded", so the event UUID is what shows that the later supersession
  // is the current one.
  EXPECT_EQ(uuid_at(**current, "status_event_uuid"), to_c.status_event_uuid);
  EXPECT_EQ(uuid_at(**current, "reasoning_uuid"), a.reasoning_uuid);
  // Valid in every other respect, so the refusal below is due to the terminal status alone.
  RecordStatusRequest supported{Uuid::new_v7(),
                                Uuid::new_v7(),
                                a.assertion.assertion_uuid,
                                AssertionStatus::kSupported,
                                a.assertion.provenance_uuid,
                                std::nullopt,
                                std::nullopt,
                                std::nullopt};
  expect_error(p.engine.record_assertion_status(supported),
               "invalid knowledge assertion_status.status: superseded is terminal",
               "KW_VALIDATION");
}

// Each case spoils one valid request and must leave the generation unchanged. The paired nil
// fields fix the order of the checks: operation, actor, supersession, prior, replacement, event,
// reasoning, provenance.
TEST(SupersessionVerbsTest, RefusedSupersessionsPublishNothing) {
  KnowledgeProject p;
  const Uuid actor = Uuid::new_v7();
  const auto a = prior_with_reasoning(p, actor);
  const auto b = prior_with_reasoning(p);
  // Sets up the edge from a to b that the cycle check at the end needs. It does not stand in the
  // way of the cases, since an assertion that is already superseded may be superseded again.
  ASSERT_TRUE(p.engine.supersede_assertion(supersede_request(a, b.assertion.assertion_uuid)));
  // Gives the cases an event UUID that exists but belongs to a plain status record. Reusing it for
  // a supersession must be a conflict, as it has no supersession row to replay.
  RecordStatusRequest status{Uuid::new_v7(),
                             Uuid::new_v7(),
                             b.assertion.assertion_uuid,
                             AssertionStatus::kSupported,
                             b.assertion.provenance_uuid,
                             std::nullopt,
                             std::nullopt,
                             std::nullopt};
  ASSERT_TRUE(p.engine.record_assertion_status(status));
  // The usual replacement in the cases, with no link to a or b.
  const auto c = p.create_assertion();
  // The reasoning case borrows b's record, which exists but is not about the prior assertion a, so
  // it is reported as not found.
  const std::vector<RefusalCase<SupersedeAssertionRequest>> cases = {
      {"nil operation and supersession",
       [](auto& r) {
         r.operation_uuid = Uuid();
         r.supersession_uuid = Uuid();
       },
       "operation_uuid must not be nil", "KW_VALIDATION"},
      {"nil actor and prior",
       [](auto& r) {
         r.actor_uuid = Uuid();
         r.prior_assertion_uuid = Uuid();
       },
       "actor_uuid must not be nil", "KW_VALIDATION"},
      {"nil supersession and prior",
       [](auto& r) {
         r.supersession_uuid = Uuid();
         r.prior_assertion_uuid = Uuid();
       },
       "supersession_uuid must not be nil", "KW_VALIDATION"},
      {"nil prior and replacement",
       [](auto& r) {
         r.prior_assertion_uuid = Uuid();
         r.replacement_assertion_uuid = Uuid();
       },
       "prior_assertion_uuid must not be nil", "KW_VALIDATION"},
      {"nil replacement and event",
       [](auto& r) {
         r.replacement_assertion_uuid = Uuid();
         r.status_event_uuid = Uuid();
       },
       "replacement_assertion_uuid must not be nil", "KW_VALIDATION"},
      {"nil event and reasoning",
       [](auto& r) {
         r.status_event_uuid = Uuid();
         r.reasoning_uuid = Uuid();
       },
       "status_event_uuid must not be nil", "KW_VALIDATION"},
      {"nil reasoning and provenance",
       [](auto& r) {
         r.reasoning_uuid = Uuid();
         r.provenance_uuid = Uuid();
       },
       "reasoning_uuid must not be nil", "KW_VALIDATION"},
      {"nil provenance", [](auto& r) { r.provenance_uuid = Uuid(); },
       "provenance_uuid must not be nil", "KW_VALIDATION"},
      {"unknown replacement", [](auto& r) { r.replacement_assertion_uuid = Uuid::new_v7(); },
       "assertion was not found", "KW_NOT_FOUND"},
      {"the replacement's reasoning", [&](auto& r) { r.reasoning_uuid = b.reasoning_uuid; },
       "reasoning for prior assertion was not found", "KW_NOT_FOUND"},
      {"unknown provenance event", [](auto& r) { r.provenance_uuid = Uuid::new_v7(); },
       "provenance was not found", "KW_NOT_FOUND"},
      {"another actor's event", [](auto& r) { r.actor_uuid = Uuid::new_v7(); },
       "actor_uuid does not match the provenance event", "KW_VALIDATION"},
      {"an event of a status record",
       [&](auto& r) { r.status_event_uuid = status.status_event_uuid; },
       "status event UUID was reused outside the supersession relation", "KW_IDEMPOTENCY_CONFLICT"},
      {"itself", [](auto& r) { r.replacement_assertion_uuid = r.prior_assertion_uuid; },
       "invalid knowledge replacement_assertion_uuid: must differ from prior_assertion_uuid",
       "KW_VALIDATION"},
      {"version-4 supersession", [](auto& r) { r.supersession_uuid = Uuid::new_v4(); },
       "invalid knowledge supersession_uuid: must be UUIDv7", "KW_VALIDATION"},
  };
  // Read after the first supersession and the status record have been published.
  const Uuid before = p.current();
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.name);
    // Rebuilt for each case so that edits do not add up and no identity is carried over.
    auto request = supersede_request(a, c.assertion_uuid);
    c2.edit(request);
    expect_error(p.engine.supersede_assertion(request), c2.message, c2.code);
    EXPECT_EQ(p.current(), before);
  }
  // B by A closes a cycle.
  expect_error(p.engine.supersede_assertion(supersede_request(b, a.assertion.assertion_uuid)),
               "invalid knowledge assertion_supersession: cycle detected", "KW_VALIDATION");
  // With a already superseded by b, the edge from b to a would close the loop a, b, a. That
  // refusal must publish nothing either.
  EXPECT_EQ(p.current(), before);
}

// Replay depends on the supersession UUID and the content, not on the operation UUID.
TEST(SupersessionVerbsTest, ARepeatedSupersessionReplaysAndOtherContentConflicts) {
  KnowledgeProject p;
  const auto a = prior_with_reasoning(p);
  const auto b = p.create_assertion();
  const auto c = p.create_assertion();
  const auto request = supersede_request(a, b.assertion_uuid);
  auto first = p.engine.supersede_assertion(request);
  ASSERT_TRUE(first) << first.error();
  const Uuid published = p.current();
  auto again = request;
  again.operation_uuid = Uuid::new_v7();
  auto replayed = p.engine.supersede_assertion(again);
  ASSERT_TRUE(replayed) << replayed.error();
  // Equality of the full batch includes recorded_at, so the replay gives back the stored row with
  // its first time.
  EXPECT_TRUE((*replayed)->Equals(**first));
  // Both edits keep the supersession UUID. One points it at another replacement, the other pairs
  // it with a new status event, and either change is enough for a conflict.
  for (const auto& edit : std::vector<std::function<void(SupersedeAssertionRequest&)>>{
           [&](auto& r) { r.replacement_assertion_uuid = c.assertion_uuid; },
           [](auto& r) { r.status_event_uuid = Uuid::new_v7(); }}) {
    // Copied from the first request, since supersede_request would give new identities and so no
    // conflict.
    auto changed = request;
    edit(changed);
    expect_error(p.engine.supersede_assertion(changed),
                 "supersession identity was reused for different canonical content",
                 "KW_IDEMPOTENCY_CONFLICT");
    EXPECT_EQ(p.current(), published);
  }
  // Same prior and replacement under new identities: a second supersession.
  EXPECT_TRUE(p.engine.supersede_assertion(supersede_request(a, b.assertion_uuid)));
}

// The paired event becomes current by being the newest, so it must be stamped after the existing
// "supported" event even when the clock reads earlier.
TEST(SupersessionVerbsTest, AClockSteppingBackStillPublishesThePairedEventLast) {
  KnowledgeProject p;
  const auto a = prior_with_reasoning(p);
  const auto b = p.create_assertion();
  RecordStatusRequest supported{Uuid::new_v7(),
                                Uuid::new_v7(),
                                a.assertion.assertion_uuid,
                                AssertionStatus::kSupported,
                                a.assertion.provenance_uuid,
                                std::nullopt,
                                std::nullopt,
                                std::nullopt};
  auto status = p.engine.record_assertion_status(supported);
  ASSERT_TRUE(status) << status.error();
  // Set after the first event has been stamped by the normal clock, so the supersession sees a
  // time well before it.
  auto now = std::make_shared<int64_t>(1'000);
  p.fix_clock(now);
  auto superseded = p.engine.supersede_assertion(supersede_request(a, b.assertion_uuid));
  ASSERT_TRUE(superseded) << superseded.error();
  // A raw stamp of 1,000 would fail this comparison.
  EXPECT_GT(time_at(**superseded, "recorded_at"), time_at(**status, "recorded_at"));
  auto current = p.engine.assertion_status(a.assertion.assertion_uuid);
  ASSERT_TRUE(current);
  // If the earlier clock value decided the order, this would still read "supported".
  EXPECT_EQ(texts(**current, "status"), std::vector<std::string>{"superseded"});
}

// A stale engine must not publish a supersession over a newer generation. The nil filters of the
// list call are checked here as well.
TEST(SupersessionVerbsTest, TheSecondEngineOnOneGenerationPublishesNothing) {
  KnowledgeProject p;
  const auto a = prior_with_reasoning(p);
  const auto b = p.create_assertion();
  // Opened before the first engine supersedes anything, so that it holds the generation about to
  // be replaced.
  auto other = KnotWright::open(p.root().string(), {});
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(p.engine.supersede_assertion(supersede_request(a, b.assertion_uuid)));
  const Uuid published = p.current();
  // The same prior and replacement but new identities: within one engine this would be accepted as
  // a second supersession, so the conflict comes from the generation.
  expect_error(other->supersede_assertion(supersede_request(a, b.assertion_uuid)),
               "project generation changed before assertion-supersession publication",
               "KW_IDEMPOTENCY_CONFLICT");
  EXPECT_EQ(p.current(), published);
  // Both filters are nil and the prior is the one reported, so it is checked first.
  expect_error(p.engine.list_assertion_supersessions(Uuid(), Uuid(), page()),
               "prior_assertion_uuid must not be nil", "KW_VALIDATION");
  // A missing filter and a nil one differ: nullopt leaves the prior unfiltered, while a nil UUID
  // is refused.
  expect_error(p.engine.list_assertion_supersessions(std::nullopt, Uuid(), page()),
               "replacement_assertion_uuid must not be nil", "KW_VALIDATION");
}

}  // namespace
}  // namespace kw::api
