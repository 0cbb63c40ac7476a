/*
 * Exercises recording and reading assertion statuses through the engine of a temporary
 * KnowledgeProject. The helpers status_request and bundle_request build valid requests with fresh
 * UUIDs, which the tests then alter field by field or send again. The same rules are checked
 * throughout: events are appended and the newest is current, a refused call leaves p.current()
 * unchanged, and a reused identity either returns the first result or is a conflict. Tests that
 * compare generations read p.current() after their setup, because setup publishes too.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include "api/knowledge/knowledge_test_util.h"
#include "contract/arrow_bytes.h"
#include "knowledge/knowledge_participants.h"

namespace kw::api {
namespace {

using knowledge::AssertionStatus;
using testing::Batch;
using testing::expect_error;
using testing::KnowledgeProject;
using testing::page;
using testing::RefusalCase;
using testing::texts;
using testing::time_at;
using testing::uuid_at;

// Builds a request that is valid as it stands: new operation and event UUIDs on each call, and the
// provenance event of the assertion itself. The actor, confidence and reasoning fields are left at
// their defaults, so a test sets just the one it is about.
RecordStatusRequest status_request(const KnowledgeProject::Created& assertion,
                                   AssertionStatus status = AssertionStatus::kSupported) {
  RecordStatusRequest r;
  r.operation_uuid = Uuid::new_v7();
  r.status_event_uuid = Uuid::new_v7();
  r.assertion_uuid = assertion.assertion_uuid;
  r.status = status;
  r.provenance_uuid = assertion.provenance_uuid;
  return r;
}

// Returns the status column of the current-status batch: empty for an assertion with no events
// yet, otherwise one entry. Returning early on an error avoids dereferencing a failed result,
// which would end the whole test program instead of one test.
std::vector<std::string> current_status(KnowledgeProject& p, const Uuid& assertion_uuid) {
  auto current = p.engine.assertion_status(assertion_uuid);
  EXPECT_TRUE(current) << current.error();
  if (!current) return {};
  // The column count is checked even when the batch has no rows, so an empty answer must still
  // carry the full schema.
  EXPECT_EQ((*current)->num_columns(), 8);
  return texts(**current, "status");
}

TEST(StatusVerbsTest, TheLatestEventIsTheCurrentStatus) {
  KnowledgeProject p;
  const auto assertion = p.create_assertion();
  // A known assertion without events is an empty answer, not an error; an unknown assertion is
  // refused further down.
  EXPECT_EQ(current_status(p, assertion.assertion_uuid), std::vector<std::string>{});
  for (const auto status :
       {AssertionStatus::kHypothesis, AssertionStatus::kSupported, AssertionStatus::kDisputed}) {
    auto recorded = p.engine.record_assertion_status(status_request(assertion, status));
    ASSERT_TRUE(recorded) << recorded.error();
    // The second argument makes Arrow compare schema metadata as well as fields.
    EXPECT_TRUE((*recorded)->schema()->Equals(*knowledge::assertion_status_schema(), true));
  }
  EXPECT_EQ(current_status(p, assertion.assertion_uuid), std::vector<std::string>{"disputed"});
  auto history = p.engine.list_assertion_status(assertion.assertion_uuid, page());
  ASSERT_TRUE(history);
  EXPECT_EQ(texts(**history, "status"),
            (std::vector<std::string>{"hypothesis", "supported", "disputed"}));
  // Each later event was appended to the file as a row group; read from the file alone, the
  // table holds the same history.
  auto generation = storage::resolve_current_generation(p.root());
  // From here the published files are read directly, so the check does not depend on anything the
  // engine holds in memory.
  ASSERT_TRUE(generation);
  auto file = storage::find_participant(*generation, "epistemic", "assertion_status_events");
  ASSERT_TRUE(file && *file);
  // One row group for each of the three events recorded above; a rewrite of the table into a
  // single group would give 1.
  EXPECT_EQ(parquet::ReadMetaData(borrowed_buffer_reader((*file)->bytes))->num_row_groups(), 3);
  auto batches = knowledge::read_participant_batches((*file)->bytes);
  ASSERT_TRUE(batches);
  auto stored = knowledge::decode_status_events(*batches);
  ASSERT_TRUE(stored);
  // The decoded events are encoded again so that they can be compared with the engine's batch.
  // Equality covers row order too, so the stored order must be the history order.
  auto stored_batch = knowledge::encode_status_events(*stored);
  ASSERT_TRUE(stored_batch);
  EXPECT_TRUE((*stored_batch)->Equals(**history));
  // Listing and reading differ for an unknown assertion: the list is empty, while the current
  // status is refused with KW_NOT_FOUND.
  auto unknown = p.engine.list_assertion_status(Uuid::new_v7(), page());
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)->num_rows(), 0);
  expect_error(p.engine.assertion_status(Uuid::new_v7()), "assertion was not found",
               "KW_NOT_FOUND");
  expect_error(p.engine.assertion_status(Uuid()), "assertion_uuid must not be nil",
               "KW_VALIDATION");
  expect_error(p.engine.list_assertion_status(Uuid(), page()), "assertion_uuid must not be nil",
               "KW_VALIDATION");
}

// Each case edits a valid request so that it is refused, and the current generation must stay the
// same. Cases with two bad fields fix the order of the checks: the message must name the earlier
// field in the sequence operation, actor, event, assertion, confidence, reasoning, provenance.
TEST(StatusVerbsTest, RefusedEventsPublishNothing) {
  KnowledgeProject p;
  const Uuid actor = Uuid::new_v7();
  const auto assertion = p.create_assertion(actor);
  // The second assertion owns the confidence and reasoning records made below. They exist, so the
  // cases that borrow them are refused because of who owns them and not because the UUID is
  // unknown.
  const auto other = p.create_assertion();
  AssessConfidenceRequest confidence;
  confidence.operation_uuid = Uuid::new_v7();
  confidence.confidence_uuid = Uuid::new_v7();
  confidence.assertion_uuid = other.assertion_uuid;
  confidence.value = 0.5;
  ASSERT_TRUE(p.engine.assess_confidence(confidence));
  RecordReasoningRequest reasoning{Uuid::new_v7(),
                                   Uuid::new_v7(),
                                   other.assertion_uuid,
                                   knowledge::ReasoningKind::kLogicalInference,
                                   knowledge::ReasoningContentFormat::kTextPlain,
                                   "because",
                                   other.provenance_uuid,
                                   std::nullopt,
                                   std::nullopt};
  ASSERT_TRUE(p.engine.record_reasoning(reasoning));
  const std::vector<RefusalCase<RecordStatusRequest>> cases = {
      {"nil operation and event",
       [](auto& r) {
         r.operation_uuid = Uuid();
         r.status_event_uuid = Uuid();
       },
       "operation_uuid must not be nil", "KW_VALIDATION"},
      {"nil actor and event",
       [](auto& r) {
         r.actor_uuid = Uuid();
         r.status_event_uuid = Uuid();
       },
       "actor_uuid must not be nil", "KW_VALIDATION"},
      {"nil event and assertion",
       [](auto& r) {
         r.status_event_uuid = Uuid();
         r.assertion_uuid = Uuid();
       },
       "status_event_uuid must not be nil", "KW_VALIDATION"},
      {"nil assertion", [](auto& r) { r.assertion_uuid = Uuid(); },
       "assertion_uuid must not be nil", "KW_VALIDATION"},
      {"nil confidence and reasoning",
       [](auto& r) {
         r.confidence_uuid = Uuid();
         r.reasoning_uuid = Uuid();
       },
       "confidence_uuid must not be nil", "KW_VALIDATION"},
      {"nil reasoning and provenance",
       [](auto& r) {
         r.reasoning_uuid = Uuid();
         r.provenance_uuid = Uuid();
       },
       "reasoning_uuid must not be nil", "KW_VALIDATION"},
      {"nil provenance", [](auto& r) { r.provenance_uuid = Uuid(); },
       "provenance_uuid must not be nil", "KW_VALIDATION"},
      {"superseded, of an unknown assertion",
       [](auto& r) {
         // Both faults are present, and the expected error is the one about the status. This shows
         // that the status is checked before the assertion is looked up.
         r.status = AssertionStatus::kSuperseded;
         r.assertion_uuid = Uuid::new_v7();
       },
       "superseded status requires the atomic supersession API", "KW_VALIDATION"},
      {"unknown assertion", [](auto& r) { r.assertion_uuid = Uuid::new_v7(); },
       "assertion was not found", "KW_NOT_FOUND"},
      {"another assertion's confidence",
       [&](auto& r) { r.confidence_uuid = confidence.confidence_uuid; },
       "confidence assessment for assertion was not found", "KW_NOT_FOUND"},
      {"another assertion's reasoning",
       [&](auto& r) { r.reasoning_uuid = reasoning.reasoning_uuid; },
       "reasoning record for assertion was not found", "KW_NOT_FOUND"},
      {"unknown provenance event", [](auto& r) { r.provenance_uuid = Uuid::new_v7(); },
       "provenance event was not found", "KW_NOT_FOUND"},
      {"another actor's event", [](auto& r) { r.actor_uuid = Uuid::new_v7(); },
       "actor_uuid does not match the provenance event", "KW_VALIDATION"},
      {"version-4 event", [](auto& r) { r.status_event_uuid = Uuid::new_v4(); },
       "invalid knowledge status_event_uuid: must be UUIDv7", "KW_VALIDATION"},
  };
  // Taken after the setup, which has published several generations of its own.
  const Uuid before = p.current();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new request for each case keeps edits from piling up and gives the event a UUID that no
    // earlier case has used.
    auto request = status_request(assertion);
    c.edit(request);
    expect_error(p.engine.record_assertion_status(request), c.message, c.code);
    EXPECT_EQ(p.current(), before);
  }
  // The counterpart to the refused actor case: the same kind of request is accepted when the actor
  // is the one the assertion was created with.
  auto own = status_request(assertion);
  own.actor_uuid = actor;
  EXPECT_TRUE(p.engine.record_assertion_status(own));
}

// The event UUID is the identity. Sending it again with equal content returns the first result,
// sending it with other content is a conflict, and neither publishes a new generation.
TEST(StatusVerbsTest, ARepeatedEventReplaysAndOtherContentConflicts) {
  KnowledgeProject p;
  const auto assertion = p.create_assertion();
  const auto other = p.create_assertion();
  const auto request = status_request(assertion);
  auto first = p.engine.record_assertion_status(request);
  ASSERT_TRUE(first) << first.error();
  const Uuid published = p.current();
  struct Case {
    const char* name;
    std::function<void(RecordStatusRequest&)> edit;
    bool replay;
  };
  // The operation UUID is not part of the compared content, so changing it alone still counts as a
  // replay.
  const std::vector<Case> cases = {
      {"another operation", [](auto& r) { r.operation_uuid = Uuid::new_v7(); }, true},
      {"other status", [](auto& r) { r.status = AssertionStatus::kRefuted; }, false},
      {"other assertion",
       [&](auto& r) {
         // Assertion and provenance change together so that they still belong to each other. The
         // conflict then comes from the reused event UUID and not from a mismatched pair.
         r.assertion_uuid = other.assertion_uuid;
         r.provenance_uuid = other.provenance_uuid;
       },
       false},
      {"other provenance", [&](auto& r) { r.provenance_uuid = other.provenance_uuid; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto again = request;
    c.edit(again);
    auto result = p.engine.record_assertion_status(again);
    if (c.replay) {
      ASSERT_TRUE(result) << result.error();
      // The whole batch must match, including recorded_at, so a replay returns the time of the
      // first call and not a new one.
      EXPECT_TRUE((*result)->Equals(**first));
    } else {
      expect_error(result, "status event UUID was reused for different canonical content",
                   "KW_IDEMPOTENCY_CONFLICT");
    }
    EXPECT_EQ(p.current(), published);
  }
}

// An event is stamped later than the assertion's newest one even if the clock has gone back.
TEST(StatusVerbsTest, AClockSteppingBackLeavesTheNewestEventCurrent) {
  KnowledgeProject p;
  const auto assertion = p.create_assertion();
  auto supported = p.engine.record_assertion_status(status_request(assertion));
  ASSERT_TRUE(supported) << supported.error();
  // The first event was stamped from the normal clock, so 1,000 lies far before it.
  auto now = std::make_shared<int64_t>(1'000);
  p.fix_clock(now);
  auto refuted =
      p.engine.record_assertion_status(status_request(assertion, AssertionStatus::kRefuted));
  ASSERT_TRUE(refuted) << refuted.error();
  // If the first event is at T, the second is recorded at T + 1 and not at 1,000. With the raw
  // clock value it would look older than the event it follows.
  EXPECT_EQ(time_at(**refuted, "recorded_at"), time_at(**supported, "recorded_at") + 1);
  EXPECT_EQ(current_status(p, assertion.assertion_uuid), std::vector<std::string>{"refuted"});
}

// Each call makes a new status event UUID, so a test that needs a replay must keep the request and
// copy it.
AssertionStatusBundleRequest bundle_request(const KnowledgeProject& p) {
  return {p.assertion_request(), Uuid::new_v7(), AssertionStatus::kHypothesis};
}

// A bundle publishes an assertion and its first status together. The test covers the result,
// replay, conflicts and refusals in turn, all against the one bundle published at the start.
TEST(StatusVerbsTest, ABundleCreatesTheAssertionWithItsFirstStatus) {
  KnowledgeProject p;
  const auto request = bundle_request(p);
  auto created = p.engine.create_assertion_with_status(request);
  ASSERT_TRUE(created) << created.error();
  EXPECT_TRUE((*created)->schema()->Equals(*knowledge::assertion_status_schema(), true));
  auto assertion = p.engine.assertion(request.assertion.assertion_uuid, nullptr);
  ASSERT_TRUE(assertion) << assertion.error();
  // The status event takes its provenance and its time from the assertion created in the same
  // call, so the two must be equal and not just close.
  EXPECT_EQ(uuid_at(**created, "provenance_uuid"), uuid_at(**assertion, "provenance_uuid"));
  EXPECT_EQ(time_at(**created, "recorded_at"), time_at(**assertion, "recorded_at"));
  // The first status refers to no confidence assessment or reasoning record, so each column holds
  // one null.
  EXPECT_EQ((*created)->GetColumnByName("confidence_uuid")->null_count(), 1);
  EXPECT_EQ((*created)->GetColumnByName("reasoning_uuid")->null_count(), 1);
  EXPECT_EQ(current_status(p, request.assertion.assertion_uuid),
            std::vector<std::string>{"hypothesis"});

  const Uuid published = p.current();
  // A new operation UUID and reversed graph references still count as the same content, so this is
  // a replay. The order of the references must not affect the comparison.
  auto again = request;
  again.assertion.operation_uuid = Uuid::new_v7();
  std::reverse(again.assertion.graph_refs.begin(), again.assertion.graph_refs.end());
  auto replayed = p.engine.create_assertion_with_status(again);
  ASSERT_TRUE(replayed) << replayed.error();
  EXPECT_TRUE((*replayed)->Equals(**created));
  struct Conflict {
    const char* name;
    std::function<void(AssertionStatusBundleRequest&)> edit;
  };
  // A bundle has two identities, the assertion UUID and the event UUID. Reusing either one with a
  // new partner is a conflict, as is keeping both and changing the claim, references or status.
  const std::vector<Conflict> conflicts = {
      {"a new event for the assertion", [](auto& r) { r.status_event_uuid = Uuid::new_v7(); }},
      {"other claim", [](auto& r) { r.assertion.claim = "ada met bob"; }},
      {"fewer references", [](auto& r) { r.assertion.graph_refs.pop_back(); }},
      {"other status", [](auto& r) { r.status = AssertionStatus::kSupported; }},
      {"the event for another assertion",
       [](auto& r) { r.assertion.assertion_uuid = Uuid::new_v7(); }},
  };
  for (const auto& c : conflicts) {
    SCOPED_TRACE(c.name);
    auto changed = request;
    c.edit(changed);
    expect_error(p.engine.create_assertion_with_status(changed),
                 "assertion-status bundle identity was reused for different canonical content",
                 "KW_IDEMPOTENCY_CONFLICT");
    EXPECT_EQ(p.current(), published);
  }
  // The paired faults fix the order here too: operation, actor and event first, then the
  // superseded status, then the empty reference list.
  const std::vector<RefusalCase<AssertionStatusBundleRequest>> refusals = {
      {"nil operation and event",
       [](auto& r) {
         r.assertion.operation_uuid = Uuid();
         r.status_event_uuid = Uuid();
       },
       "operation_uuid must not be nil", "KW_VALIDATION"},
      {"nil actor and event",
       [](auto& r) {
         r.assertion.actor_uuid = Uuid();
         r.status_event_uuid = Uuid();
       },
       "actor_uuid must not be nil", "KW_VALIDATION"},
      {"nil event", [](auto& r) { r.status_event_uuid = Uuid(); },
       "status_event_uuid must not be nil", "KW_VALIDATION"},
      {"superseded before the references",
       [](auto& r) {
         r.status = AssertionStatus::kSuperseded;
         r.assertion.graph_refs.clear();
       },
       "superseded status requires the atomic supersession API", "KW_VALIDATION"},
      {"no references", [](auto& r) { r.assertion.graph_refs.clear(); },
       "assertion requires at least one graph reference", "KW_VALIDATION"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    // Starts from a new bundle and not from the published one, whose identities would bring the
    // conflict rules into play.
    auto changed = bundle_request(p);
    c.edit(changed);
    expect_error(p.engine.create_assertion_with_status(changed), c.message, c.code);
    EXPECT_EQ(p.current(), published);
  }
}

// An engine that still works from an older generation must not publish over a newer one.
TEST(StatusVerbsTest, TheSecondEngineOnOneGenerationPublishesNothing) {
  KnowledgeProject p;
  const auto assertion = p.create_assertion();
  // The second engine has to be opened before the first one publishes; opened later, it would
  // start from the new generation and nothing would conflict.
  auto other = KnotWright::open(p.root().string(), {});
  ASSERT_TRUE(other);
  ASSERT_TRUE(p.engine.record_assertion_status(status_request(assertion)));
  const Uuid published = p.current();
  // The request has a new event UUID, so this conflict comes from the changed generation. It
  // shares its code with a reused UUID, and the message is what tells the two apart.
  expect_error(other->record_assertion_status(status_request(assertion)),
               "project generation changed before assertion-status publication",
               "KW_IDEMPOTENCY_CONFLICT");
  expect_error(other->create_assertion_with_status(bundle_request(p)),
               "project generation changed before assertion-status bundle publication",
               "KW_IDEMPOTENCY_CONFLICT");
  EXPECT_EQ(p.current(), published);
}

// The knowledge and provenance capabilities stay enabled because the setup still has to create an
// assertion. Reads are refused as well as writes, and so is the bundle, although it would also
// create an assertion.
TEST(StatusVerbsTest, AProjectWithoutTheEpistemicCapabilityRefusesEveryVerb) {
  KnowledgeProject p({ProjectCapability::kKnowledge, ProjectCapability::kProvenance});
  const auto assertion = p.create_assertion();
  const std::string message = "capability epistemic is not enabled";
  expect_error(p.engine.record_assertion_status(status_request(assertion)), message,
               "KW_CAPABILITY_DISABLED");
  expect_error(p.engine.create_assertion_with_status(bundle_request(p)), message,
               "KW_CAPABILITY_DISABLED");
  expect_error(p.engine.assertion_status(assertion.assertion_uuid), message,
               "KW_CAPABILITY_DISABLED");
  // No assertion is given here, so the refusal cannot depend on one being found.
  expect_error(p.engine.list_assertion_status(std::nullopt, page()), message,
               "KW_CAPABILITY_DISABLED");
}

}  // namespace
}  // namespace kw::api
