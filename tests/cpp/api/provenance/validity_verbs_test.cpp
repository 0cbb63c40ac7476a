/*
 * Exercises recording, listing and applying validity intervals of assertions through the engine.
 * Requests go in through the recording verb, which stamps its own time, or as ready-made events
 * published straight into a new generation when a test needs exact recorded times. Reads then take
 * two independent times: a cutoff that selects which assertions and events are known, and a valid
 * time that is tested against the interval of the event in force. The tests compare whole tables
 * or lists of verdicts, and compare generation identities to show whether a call published
 * anything.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/knowledge/knowledge_publication.h"
#include "api/knowledge/knowledge_test_util.h"
#include "api/provenance/epistemic_reads.h"
#include "api/provenance/provenance_requests.h"
#include "knowledge/reasoning/reasoning_participants.h"
#include "knowledge/status/status_participants.h"
#include "knowledge/status/validity_records.h"
#include "provenance/validity_participants.h"
#include "knowledge/canonical_table_digest.h"

namespace kw::api {
namespace {

using testing::expect_error;
using testing::KnowledgeProject;
using testing::next_token;
using testing::page;
using testing::RefusalCase;
using testing::texts;
using testing::time_at;
using testing::uuid_at;

// Includes kValidTime, without which the three verbs tested here are refused. CapabilityAndListing
// builds a project without this list to get that refusal.
const std::vector<ProjectCapability> kAll = {ProjectCapability::kKnowledge,
                                             ProjectCapability::kProvenance,
                                             ProjectCapability::kEpistemic,
                                             ProjectCapability::kValidTime};

// Builds a request with a new operation and a new event identity on every call, so two calls are
// never a replay of each other; a test that wants a replay copies a request instead. A bound left
// null is open on that side. The actor and the reasoning stay unset, and tests add them when
// needed.
RecordAssertionValidityRequest validity_request(const KnowledgeProject::Created& assertion,
                                                std::optional<int64_t> from = std::nullopt,
                                                std::optional<int64_t> to = std::nullopt) {
  RecordAssertionValidityRequest r;
  r.operation_uuid = Uuid::new_v7();
  r.validity_event_uuid = Uuid::new_v7();
  r.assertion_uuid = assertion.assertion_uuid;
  r.provenance_uuid = assertion.provenance_uuid;
  r.valid_from = from;
  r.valid_to = to;
  return r;
}

// The table's rows as (assertion, event or nil, interpretation, verdict: -1 null, 0, 1).
struct Verdict {
  Uuid assertion;
  Uuid event;
  std::string interpretation;
  // Three states are kept apart: 0 means an event was in force but its interval does not cover the
  // valid time, while -1 means there was no event to judge by.
  int valid = -1;
  bool operator==(const Verdict&) const = default;
};
// Rows keep the order of the table, so comparing the result with an expected list checks the row
// order as well as the values.
std::vector<Verdict> verdicts(const arrow::RecordBatch& table) {
  auto events = std::static_pointer_cast<arrow::FixedSizeBinaryArray>(
      table.GetColumnByName("validity_event_uuid"));
  auto valid = std::static_pointer_cast<arrow::BooleanArray>(table.GetColumnByName("is_valid"));
  const auto interpretation = texts(table, "interpretation");
  std::vector<Verdict> out;
  for (int64_t i = 0; i < table.num_rows(); ++i) {
    // Starts as the uninterpreted row, with a nil event and -1. The two null checks below
    // overwrite it only where the table holds a value, since the bytes in a null slot mean
    // nothing.
    Verdict v{uuid_at(table, "assertion_uuid", i), Uuid(), interpretation[i], -1};
    if (!events->IsNull(i)) v.event = *Uuid::from_bytes({events->GetValue(i), 16});
    if (!valid->IsNull(i)) v.valid = valid->Value(i) ? 1 : 0;
    out.push_back(v);
  }
  return out;
}

// Records one event, repeats it, and then sends altered copies of the same request. The order of
// the checks shows in which error wins when a request breaks several rules at once.
TEST(ValidityVerbsTest, RecordingReplaysAndRefuses) {
  KnowledgeProject p(kAll);
  const Uuid actor = Uuid::new_v7();
  const auto assertion = p.create_assertion(actor);
  const auto other = p.create_assertion();
  auto request = validity_request(assertion, 10, 20);
  auto first = p.engine.record_assertion_validity(request);
  ASSERT_TRUE(first) << first.error();
  // The second argument makes the comparison include the schema metadata.
  EXPECT_TRUE((*first)->schema()->Equals(*knowledge::assertion_validity_schema(), true));
  // Taken right after the first write, so the replay below can be shown to publish no new
  // generation.
  const Uuid published = p.current();

  // Another operation, or the event's own actor, with the same content is a replay.
  auto again = request;
  // The validity event UUID stays the same, and it is this identity, not the operation's, that
  // makes the call a replay. The answer is the stored row, including its first recorded time.
  again.operation_uuid = Uuid::new_v7();
  again.actor_uuid = actor;
  auto replay = p.engine.record_assertion_validity(again);
  ASSERT_TRUE(replay) << replay.error();
  EXPECT_TRUE((*replay)->Equals(**first));
  EXPECT_EQ(p.current(), published);

  auto reasoning_request = RecordReasoningRequest{Uuid::new_v7(),
                                                  Uuid::new_v7(),
                                                  other.assertion_uuid,
                                                  knowledge::ReasoningKind::kDecisionRationale,
                                                  knowledge::ReasoningContentFormat::kTextPlain,
                                                  "why",
                                                  other.provenance_uuid,
                                                  std::nullopt,
                                                  std::nullopt};
  // Gives the other assertion a reasoning record, so that a case below can cite reasoning that
  // exists but belongs elsewhere. This write publishes a generation, so the baseline for the
  // refusals is read after it.
  ASSERT_TRUE(p.engine.record_reasoning(reasoning_request));
  const Uuid unchanged = p.current();
  const Uuid nil;
  // Each edit works on a copy of the request already recorded. The nil cases up to provenance set
  // two fields to nil and expect the error of the earlier one, which fixes the order operation,
  // actor, event, assertion, provenance, reasoning. Several keep the recorded event UUID and still
  // get the nil error, so nil checks come before the check for reuse. Cases aimed at later checks
  // take a new event UUID.
  const std::vector<RefusalCase<RecordAssertionValidityRequest>> cases = {
      {"reused identity", [](auto& r) { r.valid_to = 21; },
       "validity event UUID was reused for different content", "KW_IDEMPOTENCY_CONFLICT"},
      {"nil operation first", [&](auto& r) { r.operation_uuid = nil; r.actor_uuid = nil; },
       "operation_uuid must not be nil", "KW_VALIDATION"},
      {"nil actor before the event", [&](auto& r) { r.actor_uuid = nil; r.validity_event_uuid = nil; },
       "actor_uuid must not be nil", "KW_VALIDATION"},
      {"nil event before the assertion",
       [&](auto& r) { r.validity_event_uuid = nil; r.assertion_uuid = nil; },
       "validity_event_uuid must not be nil", "KW_VALIDATION"},
      {"nil assertion before provenance",
       [&](auto& r) { r.assertion_uuid = nil; r.provenance_uuid = nil; },
       "assertion_uuid must not be nil", "KW_VALIDATION"},
      {"nil provenance before reasoning",
       [&](auto& r) { r.provenance_uuid = nil; r.reasoning_uuid = nil; },
       "provenance_uuid must not be nil", "KW_VALIDATION"},
      {"nil reasoning", [&](auto& r) { r.reasoning_uuid = nil; },
       "reasoning_uuid must not be nil", "KW_VALIDATION"},
      {"unknown assertion", [](auto& r) { r.validity_event_uuid = Uuid::new_v7(); r.assertion_uuid = Uuid::new_v7(); },
       "assertion was not found", "KW_NOT_FOUND"},
      {"reasoning of another assertion",
       [&](auto& r) {
         // A new event identity is needed here: under the recorded one, the added reasoning would
         // count as different content and give the conflict of the first case.
         r.validity_event_uuid = Uuid::new_v7();
         r.reasoning_uuid = reasoning_request.reasoning_uuid;
       },
       "reasoning was not found", "KW_NOT_FOUND"},
      {"unknown provenance", [](auto& r) { r.validity_event_uuid = Uuid::new_v7(); r.provenance_uuid = Uuid::new_v7(); },
       "provenance was not found", "KW_NOT_FOUND"},
      {"another actor", [](auto& r) { r.validity_event_uuid = Uuid::new_v7(); r.actor_uuid = Uuid::new_v7(); },
       "actor_uuid does not match the provenance event", "KW_VALIDATION"},
      {"an actor on an event without one",
       [&](auto& r) {
         // The other assertion was created without an actor, so naming one is a mismatch even
         // though this actor exists on the first assertion's event.
         r.validity_event_uuid = Uuid::new_v7();
         r.assertion_uuid = other.assertion_uuid;
         r.provenance_uuid = other.provenance_uuid;
         r.actor_uuid = actor;
       },
       "actor_uuid does not match the provenance event", "KW_VALIDATION"},
      {"not a version-7 identity", [](auto& r) { r.validity_event_uuid = Uuid::new_v4(); },
       "invalid knowledge validity_event_uuid: must be UUIDv7", "KW_VALIDATION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy per case keeps one edit from leaking into the next.
    auto refused = request;
    c.edit(refused);
    expect_error(p.engine.record_assertion_validity(refused), c.message, c.code);
    // A refusal must leave the current generation as it was.
    EXPECT_EQ(p.current(), unchanged);
  }

  // A reversed interval is refused by the record; an empty one is a valid record.
  auto reversed = validity_request(assertion, 5, 4);
  // The interval [5, 4) ends before it starts. Only the error code is compared here, not the
  // message.
  auto refused = p.engine.record_assertion_validity(reversed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "KW_VALIDATION");
  // The interval [5, 5) contains no instant, yet it may be recorded; the request after it, with
  // both bounds null, is accepted too.
  EXPECT_TRUE(p.engine.record_assertion_validity(validity_request(assertion, 5, 5)));
  EXPECT_TRUE(p.engine.record_assertion_validity(validity_request(assertion)));
}

TEST(ValidityVerbsTest, CapabilityAndListing) {
  // The default project lacks the valid_time capability. Assertions can still be created in it, so
  // the refusals below concern the capability and not a missing assertion.
  KnowledgeProject without;
  const auto assertion = without.create_assertion();
  expect_error(without.engine.record_assertion_validity(validity_request(assertion)),
               "capability valid_time is not enabled", "KW_CAPABILITY_DISABLED");
  expect_error(without.engine.list_assertion_validity(std::nullopt, page()),
               "capability valid_time is not enabled", "KW_CAPABILITY_DISABLED");
  expect_error(without.engine.apply_valid_time(0, 0), "capability valid_time is not enabled",
               "KW_CAPABILITY_DISABLED");

  KnowledgeProject p(kAll);
  const auto a = p.create_assertion();
  const auto b = p.create_assertion();
  auto none = p.engine.list_assertion_validity(a.assertion_uuid, page());
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->num_rows(), 0);
  // An assertion without events gives an empty page and no token, not an error.
  EXPECT_FALSE(next_token(**none));
  // Identities of a's events in the order they were recorded, which is also the order the listing
  // must return.
  std::vector<Uuid> of_a;
  for (int i = 0; i < 5; ++i) {
    // Alternates the assertions: i = 0, 2, 4 go to a and i = 1, 3 go to b. So a has three events,
    // with b's recorded in between to show that the filter works.
    auto request = validity_request(i % 2 == 0 ? a : b, i, std::nullopt);
    if (i % 2 == 0) of_a.push_back(request.validity_event_uuid);
    ASSERT_TRUE(p.engine.record_assertion_validity(request));
  }
  std::vector<int64_t> sizes;
  std::vector<Uuid> listed;
  std::optional<std::string> after;
  std::string first_token;
  do {
    // With three events and a page size of 2, the first call returns two rows and a token, and the
    // second returns one row and no token, which ends the loop.
    auto listed_page = p.engine.list_assertion_validity(a.assertion_uuid, page(2, after));
    ASSERT_TRUE(listed_page) << listed_page.error();
    sizes.push_back((*listed_page)->num_rows());
    for (int64_t i = 0; i < (*listed_page)->num_rows(); ++i) {
      listed.push_back(uuid_at(**listed_page, "validity_event_uuid", i));
    }
    after = next_token(**listed_page);
    // Keeps the token of the first page, to be used again after another write.
    if (after && first_token.empty()) first_token = *after;
  } while (after);
  EXPECT_EQ(sizes, (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(listed, of_a);
  auto all = p.engine.list_assertion_validity(std::nullopt, page());
  ASSERT_TRUE(all);
  // Without an assertion the listing covers the whole project: three events of a and two of b.
  EXPECT_EQ((*all)->num_rows(), 5);
  // A nil UUID is not the same as no filter: it is refused, where nullopt lists everything.
  expect_error(p.engine.list_assertion_validity(Uuid(), page()), "assertion_uuid must not be nil",
               "KW_VALIDATION");
  // Publishes another generation. The kept token was issued against the earlier one, so it must be
  // refused rather than continue over changed data.
  ASSERT_TRUE(p.engine.record_assertion_validity(validity_request(a)));
  expect_error(p.engine.list_assertion_validity(a.assertion_uuid, page(2, first_token)),
               "page token belongs to a different generation", "KW_PAGE_SNAPSHOT_GONE");
}

// A clock that steps back still orders a new event after the assertion's older ones, so the new
// one is in force at every later cutoff.
TEST(ValidityVerbsTest, ClockSteppingBackKeepsTheNewEventInForce) {
  KnowledgeProject p(kAll);
  // Shared so that the test can move the project's clock after handing it over.
  auto now = std::make_shared<int64_t>(1'000'000'000);
  p.fix_clock(now);
  const auto assertion = p.create_assertion();
  auto first = p.engine.record_assertion_validity(validity_request(assertion, 0, 10));
  ASSERT_TRUE(first);
  *now -= 500'000;
  // Its interval starts at 100, so it does not cover the valid time 5 used below, while the first
  // event's [0, 10) does. The verdict therefore tells which of the two decided.
  auto second_request = validity_request(assertion, 100, std::nullopt);
  auto second = p.engine.record_assertion_validity(second_request);
  ASSERT_TRUE(second);
  // The clock now stands 500'000 lower, but the stored time is one past that of the assertion's
  // earlier event instead of the clock's reading. The order of events thus survives the step back.
  EXPECT_EQ(time_at(**second, "recorded_at"), time_at(**first, "recorded_at") + 1);
  // The cutoff is later than both recorded times, so both events are visible and the later one
  // must win, giving 0. Had the first stayed in force, the verdict would be 1.
  auto judged = p.engine.apply_valid_time(2'000'000'000, 5);
  ASSERT_TRUE(judged) << judged.error();
  EXPECT_EQ(verdicts(**judged),
            (std::vector<Verdict>{{assertion.assertion_uuid, second_request.validity_event_uuid,
                                   "interpreted", 0}}));
}

// Validity events published as they are, for times the recording verb would not give.
void publish_events(KnowledgeProject& p, std::vector<knowledge::AssertionValidityEvent> events) {
  // The same base is used for reading the committed events and for publishing, so the merge starts
  // from the state that the new generation replaces.
  auto base = storage::resolve_current_generation(p.root());
  // An ASSERT macro returns from this helper only, which is why it returns void. The calling test
  // goes on after a failure here, though it is marked as failed.
  ASSERT_TRUE(base);
  auto committed = provenance::load_validity_participant(*base);
  ASSERT_TRUE(committed);
  // The publication replaces the participant of validity events, so the staged data has to hold
  // the committed events as well as the new ones.
  auto merged = knowledge::merge_validity_events(*committed, events);
  ASSERT_TRUE(merged);
  static constexpr ParticipantName kReplaced[] = {{"valid_time", "assertion_validity_events"}};
  auto publication = knowledge_publication("valid-time", Uuid::new_v7(), kReplaced, "changed");
  auto staged = provenance::stage_validity_participant(*merged);
  ASSERT_TRUE(staged);
  publication.participants = std::move(*staged);
  ASSERT_TRUE(publish_knowledge_generation(p.engine, *base, std::move(publication)));
}

// The caller sets the recorded time directly, which places an event before, at or after a cutoff.
// The result of make is dereferenced unchecked, so the arguments must form a valid event, with a
// version-7 identity and bounds that are not reversed.
knowledge::AssertionValidityEvent event_of(const KnowledgeProject::Created& a, Uuid id,
                                           std::optional<int64_t> from, std::optional<int64_t> to,
                                           int64_t recorded_at) {
  return *knowledge::AssertionValidityEvent::make(id, a.assertion_uuid, from, to, std::nullopt,
                                                  a.provenance_uuid, recorded_at);
}

// Five assertions cover the ways an event can be chosen: recorded exactly at the cutoff, with open
// bounds, tied on recorded time, recorded too late, and absent.
TEST(ValidTimeTest, TheEventInForceDecides) {
  KnowledgeProject p(kAll);
  const auto bounded = p.create_assertion();
  const auto open = p.create_assertion();
  const auto tied = p.create_assertion();
  const auto late = p.create_assertion();
  const auto none = p.create_assertion();
  // Later than the creation of the last assertion by 1'000, so that all five are visible at t and
  // events can be placed a little before it.
  const int64_t t = none.recorded_at + 1'000;
  // Two UUIDs of one millisecond, ordered by their bytes.
  Uuid low = Uuid::new_v7(), high = Uuid::new_v7();
  // Generation order does not settle which UUID is larger, so they are sorted here and the tie
  // below has a known winner.
  if (high < low) std::swap(low, high);
  const Uuid at_cutoff = Uuid::new_v7(), after_cutoff = Uuid::new_v7(), open_id = Uuid::new_v7();
  // The event at t is visible and the one at t + 1 is not. The tied pair shares t - 1, so the
  // larger UUID decides; it is passed first, so a rule that took the last one given would choose
  // wrongly.
  publish_events(p, {event_of(bounded, at_cutoff, 10, 20, t),
                     event_of(open, open_id, std::nullopt, std::nullopt, t - 5),
                     event_of(tied, high, 10, 20, t - 1), event_of(tied, low, 0, 1, t - 1),
                     event_of(late, after_cutoff, std::nullopt, std::nullopt, t + 1)});

  struct Case {
    int64_t valid_time;
    int bounded;  // verdict of the half-open [10, 20)
  };
  // The lower bound belongs to the interval and the upper does not: 9 gives 0, 10 and 19 give 1,
  // 20 gives 0.
  for (const Case c : {Case{9, 0}, Case{10, 1}, Case{19, 1}, Case{20, 0}}) {
    SCOPED_TRACE(c.valid_time);
    auto judged = p.engine.apply_valid_time(t, c.valid_time);
    ASSERT_TRUE(judged) << judged.error();
    // The winner of the tie has the bounds [10, 20) too. The losing event's [0, 1) would give 0
    // for all four valid times.
    const int tied_verdict = c.valid_time >= 10 && c.valid_time < 20 ? 1 : 0;
    EXPECT_EQ(verdicts(**judged),
              (std::vector<Verdict>{{bounded.assertion_uuid, at_cutoff, "interpreted", c.bounded},
                                    {open.assertion_uuid, open_id, "interpreted", 1},
                                    {tied.assertion_uuid, high, "interpreted", tied_verdict},
                                    {late.assertion_uuid, Uuid(), "uninterpreted", -1},
                                    {none.assertion_uuid, Uuid(), "uninterpreted", -1}}));
  }

  // The same call on an unchanged project is byte-identical; the fingerprint is the digest of
  // the first seven columns.
  auto one = p.engine.apply_valid_time(t, 15);
  auto two = p.engine.apply_valid_time(t, 15);
  ASSERT_TRUE(one && two);
  EXPECT_TRUE((*one)->Equals(**two, true));
  const auto& table = **one;
  ASSERT_EQ(table.num_columns(), 8);
  const auto metadata = table.schema()->metadata();
  ASSERT_TRUE(metadata);
  EXPECT_EQ(*metadata->Get("knotwright.valid_time.policy"), "half-open/1");
  EXPECT_EQ(*metadata->Get("knotwright.base_snapshot_unchanged"), "true");
  // Column indexes start at zero, so this drops the eighth column, the fingerprint itself, which
  // cannot be part of its own digest.
  auto seven = table.RemoveColumn(7);
  ASSERT_TRUE(seven.ok());
  // A span of one batch that points into the result above, which has to outlive the call.
  auto digest = knowledge::canonical_table_digest(std::span(&*seven, 1));
  ASSERT_TRUE(digest);
  auto fingerprints = std::static_pointer_cast<arrow::FixedSizeBinaryArray>(table.column(7));
  // The digest describes the table as a whole, so the same 32 bytes are repeated in each row.
  for (int64_t i = 0; i < table.num_rows(); ++i) {
    EXPECT_EQ(0, std::memcmp(fingerprints->GetValue(i), digest->data(), 32));
  }
  // Valid times 15 and 16 both lie in [10, 20) and give the same verdicts, but the fingerprint
  // must still differ between the two questions.
  auto other = p.engine.apply_valid_time(t, 16);
  ASSERT_TRUE(other);
  EXPECT_NE(0, std::memcmp(std::static_pointer_cast<arrow::FixedSizeBinaryArray>(
                               (*other)->column(7))->GetValue(0),
                           digest->data(), 32));

  // Before every assertion: no rows, all eight columns and the metadata.
  auto empty = p.engine.apply_valid_time(bounded.recorded_at - 1, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->num_rows(), 0);
  // Metadata is compared too, so it may not vary with the cutoff, the valid time or the number of
  // rows.
  EXPECT_TRUE((*empty)->schema()->Equals(*table.schema(), true));
}

// Several events per assertion: the latest one visible at the cutoff decides, never the first
// one of the assertion, and one recorded after the cutoff never does though it is the latest.
TEST(ValidTimeTest, TheLatestVisibleOfSeveralEventsDecides) {
  KnowledgeProject p(kAll);
  const auto a = p.create_assertion();
  const auto b = p.create_assertion();
  const int64_t t = b.recorded_at + 1'000;
  const Uuid a_early = Uuid::new_v7(), a_late = Uuid::new_v7(), a_after = Uuid::new_v7();
  const Uuid b_only = Uuid::new_v7(), b_after = Uuid::new_v7();
  // Events are passed out of time order, so the position in the input cannot decide. By recorded
  // time, a has an interval ending at 5, then one from 5 on, then [100, 200) after the cutoff; b
  // has one ending at 50, then [0, 1) after the cutoff.
  publish_events(p, {event_of(a, a_after, 100, 200, t + 5), event_of(b, b_after, 0, 1, t + 1),
                     event_of(a, a_late, 5, std::nullopt, t - 10),
                     event_of(a, a_early, std::nullopt, 5, t - 30),
                     event_of(b, b_only, std::nullopt, 50, t - 20)});
  struct Case {
    int64_t valid_time;
    int a;
    int b;
  };
  // At 4, a's latest visible event starts at 5 and gives 0, though its older event would give 1.
  // At 49 and 50, b crosses its upper bound, going from 1 to 0.
  for (const Case c : {Case{4, 0, 1}, Case{5, 1, 1}, Case{49, 1, 1}, Case{50, 1, 0},
                       Case{150, 1, 0}}) {
    SCOPED_TRACE(c.valid_time);
    auto judged = p.engine.apply_valid_time(t, c.valid_time);
    ASSERT_TRUE(judged) << judged.error();
    EXPECT_EQ(verdicts(**judged),
              (std::vector<Verdict>{{a.assertion_uuid, a_late, "interpreted", c.a},
                                    {b.assertion_uuid, b_only, "interpreted", c.b}}));
  }
  // At a later cutoff the events recorded after the first one take over.
  auto later = p.engine.apply_valid_time(t + 5, 150);
  ASSERT_TRUE(later) << later.error();
  // Both later events are now visible, a's being recorded exactly at this cutoff. For b the
  // verdict at 150 is 0 as before, so only the event UUID shows the change.
  EXPECT_EQ(verdicts(**later),
            (std::vector<Verdict>{{a.assertion_uuid, a_after, "interpreted", 1},
                                  {b.assertion_uuid, b_after, "interpreted", 0}}));
}

// A publication landing between the read of the validity events and that of the snapshot does
// not reach the answer: both come from the generation resolved first.
TEST(ValidTimeTest, APublicationBetweenItsReadsChangesNothing) {
  KnowledgeProject p(kAll);
  const auto assertion = p.create_assertion();
  ASSERT_TRUE(p.engine.record_assertion_validity(validity_request(assertion, 0, 10)));
  // Lies after the recorded times of everything written here, including what the hook adds, as the
  // two rows at the end confirm. So it is not the cutoff that keeps the injected writes out.
  const int64_t cutoff = 4'000'000'000'000'000;
  auto before = p.engine.apply_valid_time(cutoff, 5);
  ASSERT_TRUE(before);
  bool injected = false;
  // The hook captures locals by reference, so it must not outlive this test. The flag is set
  // before the writes, which limits them to one run even if the hook is called again.
  set_valid_time_read_hook([&] {
    if (injected) return;
    injected = true;
    // The interval [100, 200) does not cover 5, so if this event leaked into the answer the
    // verdict would turn from 1 to 0. The new assertion would likewise show as an extra row.
    EXPECT_TRUE(p.engine.record_assertion_validity(validity_request(assertion, 100, 200)));
    p.create_assertion();
  });
  auto during = p.engine.apply_valid_time(cutoff, 5);
  // Cleared before the assertions below, since a failing ASSERT would leave the test with the hook
  // still set.
  set_valid_time_read_hook({});
  // If the hook never ran, the equality below would prove nothing.
  ASSERT_TRUE(injected);
  ASSERT_TRUE(during) << during.error();
  EXPECT_TRUE((*during)->Equals(**before, true));
  auto after = p.engine.apply_valid_time(cutoff, 5);
  ASSERT_TRUE(after);
  // The second row is the injected assertion, which shows that the write did land and that a new
  // call sees it.
  EXPECT_EQ((*after)->num_rows(), 2);
}

// The table is the same whether the snapshot of the cutoff was kept by an earlier read or not,
// and a layer the snapshot refuses is refused with the snapshot's own error.
TEST(ValidTimeTest, AgreesWithTheSnapshotKeptOrNot) {
  KnowledgeProject p(kAll);
  const auto a = p.create_assertion();
  const auto b = p.create_assertion();
  const int64_t t = b.recorded_at + 1'000;
  // Only a gets an event, so at valid time 10 it is judged 1 while b stays uninterpreted.
  publish_events(p, {event_of(a, Uuid::new_v7(), std::nullopt, 50, t - 2)});
  auto fresh = p.engine.apply_valid_time(t, 10);
  ASSERT_TRUE(fresh) << fresh.error();
  auto again = p.engine.apply_valid_time(t, 10);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE((*again)->Equals(**fresh, true));
  // One instant later nothing else is known: the same verdicts, from the kept snapshot.
  ASSERT_TRUE(p.engine.epistemic_snapshot(t + 1));
  auto kept = p.engine.apply_valid_time(t + 1, 10);
  ASSERT_TRUE(kept) << kept.error();
  // The cutoffs differ, so the verdicts are compared and not the whole tables.
  EXPECT_EQ(verdicts(**kept), verdicts(**fresh));
  EXPECT_EQ((*kept)->num_rows(), 2);

  // A status event visible at the cutoff citing reasoning recorded after it.
  const Uuid reasoning = Uuid::new_v7();
  auto r = knowledge::ReasoningRecord::make(
      reasoning, a.assertion_uuid, knowledge::ReasoningKind::kDecisionRationale,
      knowledge::ReasoningContentFormat::kTextPlain, "why", std::nullopt, a.provenance_uuid,
      t + 10);
  // The status event is recorded at t - 1 and cites reasoning recorded at t + 10. At cutoff t the
  // status is known but the reasoning it rests on is not.
  auto s = knowledge::AssertionStatusEvent::make(Uuid::new_v7(), a.assertion_uuid,
                                                 knowledge::AssertionStatus::kSupported,
                                                 std::nullopt, reasoning, a.provenance_uuid, t - 1);
  ASSERT_TRUE(r && s);
  auto base = storage::resolve_current_generation(p.root());
  ASSERT_TRUE(base);
  static constexpr ParticipantName kReplaced[] = {{"epistemic", "assertion_status_events"},
                                                  {"epistemic", "reasoning"}};
  auto publication = knowledge_publication("dangling", Uuid::new_v7(), kReplaced, "changed");
  auto staged_reasoning =
      knowledge::encode_reasoning_participant(*knowledge::validate_reasoning_records({*r}));
  auto staged_status =
      knowledge::encode_status_participant(*knowledge::validate_status_events({*s}));
  ASSERT_TRUE(staged_reasoning && staged_status);
  // Goes over pointers so that the participants of both staged results can be moved into the
  // publication instead of copied.
  for (auto* staged : {&*staged_reasoning, &*staged_status}) {
    for (auto& participant : *staged) publication.participants.push_back(std::move(participant));
  }
  // Publishing accepts this data; the refusal comes only when it is read at a cutoff that
  // separates the two records.
  ASSERT_TRUE(publish_knowledge_generation(p.engine, *base, std::move(publication)));
  auto refused_snapshot = p.engine.epistemic_snapshot(t);
  ASSERT_FALSE(refused_snapshot);
  EXPECT_NE(refused_snapshot.error().to_string().find("status reasoning"), std::string::npos);
  auto refused = p.engine.apply_valid_time(t, 10);
  ASSERT_FALSE(refused);
  // Comparing the full text shows that the error of the snapshot is passed on unchanged.
  EXPECT_EQ(refused.error().to_string(), refused_snapshot.error().to_string());
}

}  // namespace
}  // namespace kw::api
