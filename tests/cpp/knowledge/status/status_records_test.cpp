/*
 * Tests the assertion status events: making one, validating a set, finding the current one,
 * merging additions into a committed set, fingerprinting, and the Arrow encoding with its table
 * description. Many tests are tables of named cases run through one loop, where an empty error
 * text stands for success and events are built as plain aggregates so that invalid ones can reach
 * the code under test. One canonical order ties the parts together: recorded_at first, then
 * status_event_uuid. Validation returns a set in that order and judges the terminal rule along it,
 * and the Arrow tests take the validated set as the reference for what decoding must give back.
 */
#include "knowledge/status/status_records.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "contract/hashing/sha256.h"
#include "knowledge/record_contract.h"
#include "knowledge/record_test_util.h"

namespace kw::knowledge::status_records_test {
namespace {

using namespace testing;

using Events = std::vector<AssertionStatusEvent>;
// Microseconds since the epoch, the unit in which recorded_at is stored. Cases shift it by a few
// units to put events just before or after one another.
constexpr int64_t kAt = 1'700'000'000'000'000;

// A version-7 UUID made from a tag and a counter, cheap enough for a million of them; `tag`
// keeps events, assertions and the other references apart.
Uuid id(uint8_t tag, uint64_t n) {
  // Byte 6 carries the version nibble 7, and n fills bytes 8 to 15 with its highest byte first, so
  // id(1, 0x0102) ends in the bytes 01 02. UUIDs with one tag therefore sort as their counters do,
  // which the cases with equal times rely on, and below 256 the last byte alone gives the counter
  // back.
  Uuid::Bytes b{};
  b[0] = tag;
  b[6] = 0x70;
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return Uuid(b);
}


// The tag is the first byte of an id, so event 1, assertion 1 and reference 1 are three different
// UUIDs. kOther serves for provenance, confidence and reasoning alike.
constexpr uint8_t kEvent = 1;
constexpr uint8_t kAssertion = 2;
constexpr uint8_t kOther = 3;

// Fills the aggregate directly and skips the checks of AssertionStatusEvent::make, so a case can
// break a field afterwards and still pass the event on. Equal arguments give equal events, which
// the replay cases of the merge test need.
AssertionStatusEvent event(uint64_t n, uint64_t assertion, AssertionStatus status,
                           int64_t recorded_at) {
  return {id(kEvent, n),  id(kAssertion, assertion), status, std::nullopt, std::nullopt,
          id(kOther, n), recorded_at,                1};
}

// Turns success into an empty string, so one comparison covers both outcomes of a table case and a
// mismatch prints the actual message.
std::string message_of(const KnowledgeResult<Events>& result) {
  return result ? std::string() : result.error().message();
}



TEST(StatusRegistryTest, NamesParseBackExactly) {
  // Listed in enum order, because the loop also requires that a row's index equals the numeric
  // value of its status. Swapping two statuses in the enum fails here even if their names still
  // parse.
  const std::vector<std::pair<AssertionStatus, std::string>> registry = {
      {AssertionStatus::kHypothesis, "hypothesis"}, {AssertionStatus::kSupported, "supported"},
      {AssertionStatus::kRefuted, "refuted"},       {AssertionStatus::kDisputed, "disputed"},
      {AssertionStatus::kRetracted, "retracted"},   {AssertionStatus::kSuperseded, "superseded"}};
  for (size_t i = 0; i < registry.size(); ++i) {
    const auto& [status, text] = registry[i];
    EXPECT_EQ(static_cast<size_t>(status), i);
    EXPECT_EQ(assertion_status_name(status), text);
    EXPECT_EQ(parse_assertion_status(text), status);
  }
  // Parsing is an exact match: other letter case, a trailing blank, the empty string and a mere
  // prefix of "retracted" are refused, not normalised.
  for (const char* text : {"Refuted", "refuted ", "", "SUPERSEDED", "retract"}) {
    EXPECT_FALSE(parse_assertion_status(text)) << text;
  }
}

TEST(StatusEventTest, ConstructorChecksInOrder) {
  // The defaults form a valid event and the loop takes a fresh Args for each case, so an edit
  // shows the effect of just the fields it touches.
  struct Args {
    Uuid status_event = id(kEvent, 1);
    Uuid assertion = id(kAssertion, 1);
    std::optional<Uuid> confidence;
    std::optional<Uuid> reasoning;
    Uuid provenance = id(kOther, 1);
  };
  struct Case {
    const char* name;
    std::function<void(Args&)> edit;
    std::string error;  // empty: valid
  };
  // A nil UUID has version nibble 0, so the fields that demand version 7 report it as a wrong
  // version. Provenance accepts other versions, such as 4, and has a message of its own for nil.
  const Uuid nil;
  const std::vector<Case> cases = {
      {"valid", [](Args&) {}, ""},
      {"both optional references", [](Args& a) { a.confidence = a.reasoning = id(kOther, 9); },
       ""},
      {"version-4 provenance", [](Args& a) { a.provenance = with_version(a.provenance, 4); }, ""},
      {"version-4 event", [](Args& a) { a.status_event = with_version(a.status_event, 4); },
       "invalid knowledge status_event_uuid: must be UUIDv7"},
      {"nil event", [&](Args& a) { a.status_event = nil; },
       "invalid knowledge status_event_uuid: must be UUIDv7"},
      {"nil assertion", [&](Args& a) { a.assertion = nil; },
       "invalid knowledge assertion_uuid: must be UUIDv7"},
      {"nil confidence", [&](Args& a) { a.confidence = nil; },
       "invalid knowledge confidence_uuid: must be UUIDv7"},
      {"version-8 reasoning", [](Args& a) { a.reasoning = with_version(id(kOther, 2), 8); },
       "invalid knowledge reasoning_uuid: must be UUIDv7"},
      {"nil provenance", [&](Args& a) { a.provenance = nil; },
       "invalid knowledge provenance_uuid: must not be nil"},
      {"event before provenance",
       [&](Args& a) {
         // This case and those after it break two fields at once, and the error must name the one
         // checked first. Together they show the order assertion, confidence, reasoning,
         // provenance, with the event ahead of provenance.
         a.status_event = with_version(a.status_event, 4);
         a.provenance = nil;
       },
       "invalid knowledge status_event_uuid: must be UUIDv7"},
      {"assertion before confidence",
       [&](Args& a) {
         a.assertion = nil;
         a.confidence = nil;
       },
       "invalid knowledge assertion_uuid: must be UUIDv7"},
      {"confidence before reasoning",
       [&](Args& a) {
         a.confidence = nil;
         a.reasoning = nil;
       },
       "invalid knowledge confidence_uuid: must be UUIDv7"},
      {"reasoning before provenance",
       [&](Args& a) {
         a.reasoning = nil;
         a.provenance = nil;
       },
       "invalid knowledge reasoning_uuid: must be UUIDv7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args a;
    c.edit(a);
    // A negative recorded_at is a legal time before the epoch and has to come back unchanged.
    auto made = AssertionStatusEvent::make(a.status_event, a.assertion, AssertionStatus::kDisputed,
                                           a.confidence, a.reasoning, a.provenance, -7);
    if (c.error.empty()) {
      // ASSERT instead of EXPECT, because the lines below dereference the result.
      ASSERT_TRUE(made) << made.error().message();
      EXPECT_EQ(made->contract_version, 1u);
      EXPECT_EQ(made->recorded_at, -7);
      EXPECT_EQ(made->confidence_uuid, a.confidence);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message(), c.error);
    }
    // Validation repeats the constructor's checks with the same texts.
    AssertionStatusEvent raw{a.status_event, a.assertion, AssertionStatus::kDisputed,
                             a.confidence,   a.reasoning, a.provenance, -7, 1};
    // A set of one event can hold neither a duplicate nor a status after a superseded one, so the
    // checks on the event itself are what this exercises.
    EXPECT_EQ(message_of(validate_status_events({raw})), c.error);
  }
}

TEST(StatusSetTest, ValidationRulesAndTheirOrder) {
  using S = AssertionStatus;
  struct Case {
    const char* name;
    Events events;
    std::string error;  // empty: valid
  };
  // Once superseded, an assertion may take further superseded events but no other status. What
  // counts as later is decided by time and then identity, not by position in the input.
  const std::string terminal = "invalid knowledge assertion_status.status: superseded is terminal";
  const std::string version =
      "invalid knowledge assertion_status.contract_version: unsupported version";
  const std::string duplicate = "duplicate knowledge identity: status_event_uuid";
  auto v2 = event(1, 1, S::kSupported, kAt);
  v2.contract_version = 2;
  // Breaks both the version and the provenance of one event, to show which of the two is reported.
  auto v2_and_nil = v2;
  v2_and_nil.provenance_uuid = Uuid();
  auto nil_provenance = event(2, 1, S::kSupported, kAt);
  nil_provenance.provenance_uuid = Uuid();
  // Built with counter 2 but given identity 1, so it clashes with event 1 although status, time
  // and provenance differ. An equal identity is enough for a duplicate.
  auto same_identity = event(2, 1, S::kRefuted, kAt + 5);
  same_identity.status_event_uuid = id(kEvent, 1);
  // With superseded at kAt and retracted at kAt - 1, the canonical order is retracted, superseded,
  // so the set is valid though listed the other way round. At equal times identity decides:
  // superseded as event 2 follows hypothesis as event 1 and passes, while superseded as event 1
  // comes before hypothesis as event 2 and is refused. In the last case the first event is valid
  // by itself, so the nil provenance of the second is met before the version of the third.
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"supported then supported",
       {event(1, 1, S::kSupported, kAt), event(2, 1, S::kSupported, kAt + 1)}, ""},
      {"superseded then superseded",
       {event(1, 1, S::kSuperseded, kAt), event(2, 1, S::kSuperseded, kAt + 1)}, ""},
      {"superseded then retracted",
       {event(1, 1, S::kSuperseded, kAt), event(2, 1, S::kRetracted, kAt + 1)}, terminal},
      {"retracted timed before superseded, appended after",
       {event(1, 1, S::kSuperseded, kAt), event(2, 1, S::kRetracted, kAt - 1)}, ""},
      {"same time, the greater identity is later",
       {event(2, 1, S::kSuperseded, kAt), event(1, 1, S::kHypothesis, kAt)}, ""},
      {"same time, the smaller identity is earlier",
       {event(1, 1, S::kSuperseded, kAt), event(2, 1, S::kHypothesis, kAt)}, terminal},
      {"superseded only closes its own assertion",
       {event(1, 1, S::kSuperseded, kAt), event(2, 2, S::kSupported, kAt + 1)}, ""},
      {"superseded as the first status", {event(1, 1, S::kSuperseded, kAt)}, ""},
      {"version 2", {v2}, version},
      {"version before the field checks", {v2_and_nil}, version},
      {"field check of a later event", {event(1, 1, S::kSupported, kAt), nil_provenance},
       "invalid knowledge provenance_uuid: must not be nil"},
      {"duplicate identity", {event(1, 1, S::kSupported, kAt), same_identity}, duplicate},
      {"duplicate before the terminal walk",
       {event(1, 1, S::kSuperseded, kAt), event(3, 1, S::kRetracted, kAt + 1), same_identity},
       duplicate},
      {"input order decides between two breaches", {same_identity, nil_provenance, v2},
       "invalid knowledge provenance_uuid: must not be nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(validate_status_events(c.events)), c.error);
  }
}

TEST(StatusSetTest, ValidatedSetIsInCanonicalOrder) {
  using S = AssertionStatus;
  // Identities 1..5; times chosen so that neither input order nor identity order is the answer.
  const Events shuffled = {event(4, 1, S::kSupported, kAt), event(1, 2, S::kRefuted, kAt + 9),
                           event(5, 1, S::kDisputed, -1), event(2, 2, S::kHypothesis, kAt),
                           event(3, 3, S::kRetracted, 0)};
  // By time this gives event 5 at -1, event 3 at 0, events 2 and 4 at kAt and event 1 at kAt + 9,
  // with identity splitting the pair at kAt. Assertions play no part in the order: events 5 and 4
  // share assertion 1 and still end up apart.
  auto set = validate_status_events(shuffled);
  ASSERT_TRUE(set) << set.error().message();
  std::vector<uint64_t> order;
  for (const auto& e : *set) order.push_back(e.status_event_uuid.bytes()[15]);
  EXPECT_EQ(order, (std::vector<uint64_t>{5, 3, 2, 4, 1}));
}

TEST(StatusSetTest, RowLimit) {
  Events events;
  // Includes room for the one event added after the first check, so that step does not move a
  // million events.
  events.reserve(kKnowledgeRowLimit + 1);
  for (uint64_t i = 0; i < kKnowledgeRowLimit; ++i) {
    // Event 0 is valid too, since its tag and version bytes keep it from being nil. Each of the
    // 1000 assertions gets 1000 events with a status that closes nothing, so the size is the one
    // thing put to the test.
    events.push_back(event(i, i % 1000, AssertionStatus::kSupported, static_cast<int64_t>(i)));
  }
  // The limit is inclusive: exactly kKnowledgeRowLimit events still pass.
  auto full = validate_status_events(events);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->size(), kKnowledgeRowLimit);
  events.push_back(events.front());  // a duplicate, which the row limit is reported before
  // The copy at the back was taken before this and keeps its provenance, so the set now has a
  // field error at the front as well as a duplicate. The row limit must be reported ahead of both.
  events.front().provenance_uuid = Uuid();
  EXPECT_EQ(message_of(validate_status_events(std::move(events))),
            "knowledge assertion_status_events row limit exceeded: observed 1000001, limit "
            "1000000");
}

TEST(StatusCurrentTest, LatestEventOfTheAssertion) {
  using S = AssertionStatus;
  // Shares identity 6 and the time with the event it is paired with, but not the status.
  // Validation would refuse such a pair as a duplicate, whereas the lookup takes events
  // unvalidated and must still choose one.
  auto tie_twin = event(7, 1, S::kDisputed, kAt);
  tie_twin.status_event_uuid = id(kEvent, 6);
  struct Case {
    const char* name;
    Events events;
    std::optional<uint8_t> current;  // last byte of the current event's identity
  };
  // Some lists are not in canonical order, so taking the last match would not do: with event 9
  // listed before event 3, both at kAt, the answer is 9.
  const std::vector<Case> cases = {
      {"statusless", {event(1, 2, S::kSupported, kAt)}, std::nullopt},
      {"no events at all", {}, std::nullopt},
      {"later time wins over a greater identity",
       {event(1, 1, S::kSupported, kAt + 1), event(9, 1, S::kRefuted, kAt)}, 1},
      {"same time, greater identity",
       {event(9, 1, S::kSupported, kAt), event(3, 1, S::kRefuted, kAt)}, 9},
      {"same time, greater identity given last",
       {event(3, 1, S::kSupported, kAt), event(9, 1, S::kRefuted, kAt)}, 9},
      {"negative time is earlier", {event(2, 1, S::kSupported, 0), event(8, 1, S::kRefuted, -1)},
       2},
      {"other assertions are ignored",
       {event(1, 1, S::kSupported, kAt), event(2, 2, S::kRefuted, kAt + 5)}, 1},
      {"a full tie goes to the later one", {event(6, 1, S::kHypothesis, kAt), tie_twin}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AssertionStatusEvent* current = current_assertion_status(c.events, id(kAssertion, 1));
    // An assertion without events is a normal answer, given as a null pointer.
    if (!c.current) {
      EXPECT_EQ(current, nullptr);
      continue;
    }
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->status_event_uuid.bytes()[15], *c.current);
  }
  // The full tie is decided by position, not content.
  const Events tie = {event(6, 1, S::kHypothesis, kAt), tie_twin};
  // The result points into the caller's events and is no copy, so it may not outlive them.
  // Comparing addresses tells the twins apart, which the last identity byte cannot do, as it is 6
  // in both.
  EXPECT_EQ(current_assertion_status(tie, id(kAssertion, 1)), &tie[1]);
}

TEST(StatusMergeTest, ReplaysConflictsAndTheCommittedTerminal) {
  using S = AssertionStatus;
  const std::string terminal = "invalid knowledge assertion_status.status: superseded is terminal";
  const std::string conflict = "knowledge idempotency conflict: status_event_uuid";
  // Validation reorders these to events 1, 2, 3: event 1 at kAt - 10, then 2 and 3 at kAt by
  // identity. Assertion 1 is thereby closed by event 2, while assertion 2 stays open with a
  // hypothesis.
  auto committed = validate_status_events(
      {event(2, 1, S::kSuperseded, kAt), event(1, 1, S::kSupported, kAt - 10),
       event(3, 2, S::kHypothesis, kAt)});
  ASSERT_TRUE(committed);
  // Serves as the replayed additions and as the reference for showing that merging leaves the
  // committed set alone.
  const Events before = *committed;
  // Copies event 1, the supported one, and edits the copy. Its identity stays the same, so a
  // difference in another field has to come out as a conflict.
  const auto changed = [&](std::function<void(AssertionStatusEvent&)> edit) {
    auto e = (*committed)[0];
    edit(e);
    return e;
  };
  struct Case {
    const char* name;
    Events additions;
    std::string error;  // empty: valid
    size_t size = 0;    // of the merged set when valid
  };
  // An addition equal to a known event adds nothing: replaying the three committed events leaves
  // 3, and giving event 4 twice makes 4. A changed version is a conflict and not an unsupported
  // version, so the comparison with the known event comes first. A committed superseded closes its
  // assertion whatever the time: retracted at kAt - 1 would be valid within one set, yet merging
  // refuses it. Between two new events the order by time still decides.
  const std::vector<Case> cases = {
      {"nothing new", {}, "", 3},
      {"the committed set again", before, "", 3},
      {"a new event", {event(4, 2, S::kSupported, kAt + 1)}, "", 4},
      {"a new event twice",
       {event(4, 2, S::kSupported, kAt + 1), event(4, 2, S::kSupported, kAt + 1)},
       "",
       4},
      {"a new identity twice with other content",
       {event(4, 2, S::kSupported, kAt + 1), event(4, 2, S::kRefuted, kAt + 1)}, conflict},
      {"changed status", {changed([](auto& e) { e.status = S::kDisputed; })}, conflict},
      {"changed time", {changed([](auto& e) { e.recorded_at += 1; })}, conflict},
      {"added confidence", {changed([](auto& e) { e.confidence_uuid = id(kOther, 50); })},
       conflict},
      {"changed provenance", {changed([](auto& e) { e.provenance_uuid = id(kOther, 51); })},
       conflict},
      {"changed version", {changed([](auto& e) { e.contract_version = 2; })}, conflict},
      {"non-superseded after a committed superseded", {event(5, 1, S::kRetracted, kAt + 1)},
       terminal},
      {"even when timed before it", {event(5, 1, S::kRetracted, kAt - 1)}, terminal},
      {"superseded again", {event(5, 1, S::kSuperseded, kAt + 1)}, "", 4},
      {"new superseded then new retracted",
       {event(5, 2, S::kSuperseded, kAt + 1), event(6, 2, S::kRetracted, kAt + 2)}, terminal},
      {"new retracted timed before a new superseded",
       {event(6, 2, S::kRetracted, kAt + 2), event(5, 2, S::kSuperseded, kAt + 3)}, "", 5},
      {"conflict before the terminal refusal",
       {changed([](auto& e) { e.recorded_at = 0; }), event(5, 1, S::kRetracted, kAt + 1)},
       conflict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = merge_status_events(*committed, c.additions);
    EXPECT_EQ(message_of(merged), c.error);
    if (merged) {
      EXPECT_EQ(merged->size(), c.size);
      // Spells out the canonical order independently of the library, so a merge that merely
      // appended its additions out of order would be noticed.
      EXPECT_TRUE(std::is_sorted(merged->begin(), merged->end(), [](const auto& a,
                                                                    const auto& b) {
        return a.recorded_at != b.recorded_at ? a.recorded_at < b.recorded_at
                                              : a.status_event_uuid < b.status_event_uuid;
      }));
    }
    // Runs for refused merges as well, which must also leave the committed set as it was.
    EXPECT_EQ(*committed, before);
  }
  // The loop compares sizes and order; this checks that a full replay also gives back the same
  // contents.
  auto replay = merge_status_events(*committed, *committed);
  ASSERT_TRUE(replay);
  EXPECT_EQ(*replay, *committed);
}

TEST(StatusFingerprintTest, CanonicalBytesGolden) {
  struct Case {
    const char* name;
    AssertionStatus status;
    std::optional<Uuid> confidence;
    std::optional<Uuid> reasoning;
    int64_t recorded_at;
    size_t size;
  };
  // The sizes can be added up by hand: two UUIDs take 32 bytes, the text length 8, "refuted" 7,
  // two presence bytes 2, provenance 16, the time 8 and the version 4, in all 77. One reference
  // adds 16 and makes 93. "superseded" is 3 letters longer and comes with two references, so 77 +
  // 3 + 32 = 112.
  const std::vector<Case> cases = {
      {"refuted, no references", AssertionStatus::kRefuted, std::nullopt, std::nullopt, kAt, 77},
      {"refuted with a confidence", AssertionStatus::kRefuted, id(kOther, 40), std::nullopt, kAt,
       93},
      {"superseded with both, before the epoch", AssertionStatus::kSuperseded, id(kOther, 41),
       id(kOther, 42), -2, 112},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter 0x0102 puts different values in the last two bytes, so swapped bytes would show.
    const AssertionStatusEvent e{id(kEvent, 0x0102),
                                 id(kAssertion, 3),
                                 c.status,
                                 c.confidence,
                                 c.reasoning,
                                 with_version(id(kOther, 4), 4),
                                 c.recorded_at,
                                 1};
    std::vector<uint8_t> expected;
    append(expected, e.status_event_uuid);
    append(expected, e.assertion_uuid);
    const auto text = assertion_status_name(c.status);
    // The status enters as text behind its length, not as its enum number. Renaming a status would
    // therefore change the fingerprints of stored events.
    append_be(expected, text.size(), 8);
    append(expected, text);
    for (const auto& optional : {c.confidence, c.reasoning}) {
      // Written for an absent reference too. Without it, an event with just a confidence and one
      // with just a reasoning of the same value would have equal bytes.
      expected.push_back(optional ? 1 : 0);
      if (optional) append(expected, *optional);
    }
    append(expected, e.provenance_uuid);
    // A negative time goes in as its two's complement bits: -2 becomes 0xFFFFFFFFFFFFFFFE.
    append_be(expected, static_cast<uint64_t>(c.recorded_at), 8);
    append_be(expected, 1, 4);
    // Holds the bytes built here against a written-out size first, so a slip in this test is not
    // mistaken for a difference in the library.
    ASSERT_EQ(expected.size(), c.size);

    auto bytes = status_event_canonical_bytes(e);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, expected);
    const auto digest = expected_fingerprint("knotwright/assertion-status", expected);
    EXPECT_EQ(status_event_fingerprint(e), digest);
    // The event sought is second in the list, so the lookup must go by identity, and its digest
    // must equal that of the direct call.
    const Events set = {event(9, 9, AssertionStatus::kSupported, kAt), e};
    EXPECT_EQ(status_event_fingerprint(set, e.status_event_uuid), digest);
  }
  const Events set = {event(1, 1, AssertionStatus::kSupported, kAt)};
  // An identity that is not in the set gives an error, not some default fingerprint.
  auto missing = status_event_fingerprint(set, id(kEvent, 2));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "dangling knowledge reference: status_event_uuid");
}

// Given in the order 1, 2, 3, 4, while the canonical order is 3, 2, 4, 1 by the times -5, kAt, kAt
// and kAt + 2. The set is valid because event 1 supersedes its assertion after event 2 supported
// it. The decoding tests need the refuted event as the row they alter.
Events sample_events() {
  using S = AssertionStatus;
  auto with_refs = event(3, 2, S::kRefuted, -5);
  with_refs.confidence_uuid = id(kOther, 30);
  auto with_reasoning = event(1, 1, S::kSuperseded, kAt + 2);
  with_reasoning.reasoning_uuid = id(kOther, 31);
  return {with_reasoning, event(2, 1, S::kSupported, kAt), with_refs,
          event(4, 3, S::kHypothesis, kAt)};
}

TEST(StatusArrowTest, RoundTripGivesTheCanonicalOrder) {
  const Events shuffled = sample_events();
  auto batch = encode_status_events(shuffled);
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_EQ((*batch)->num_rows(), 4);
  EXPECT_TRUE((*batch)->schema()->Equals(*assertion_status_schema(), true));
  // A null optional UUID still occupies 16 zero bytes.
  const auto& confidence = static_cast<const arrow::FixedSizeBinaryArray&>(*(*batch)->column(3));
  // Row 0 is event 1, the first one given, which has no confidence and is superseded. Encoding
  // thus keeps the input order, and the sorting happens on decoding.
  EXPECT_TRUE(confidence.IsNull(0));
  EXPECT_EQ(std::string(confidence.GetView(0)), std::string(16, '\0'));
  EXPECT_EQ(static_cast<const arrow::StringArray&>(*(*batch)->column(2)).GetString(0),
            "superseded");

  // Rows split over two batches, in neither the given nor the canonical order.
  const auto first = (*batch)->Slice(0, 3);
  // Starts at row 3, so its columns carry a non-zero offset that the decoder has to honour. With
  // this slice first, the rows arrive as events 4, 1, 2, 3.
  const auto second = (*batch)->Slice(3);
  const std::shared_ptr<arrow::RecordBatch> batches[] = {second, first};
  auto decoded = decode_status_events(batches);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, *validate_status_events(shuffled));

  auto empty = encode_status_events({});
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->num_rows(), 0);
  EXPECT_EQ((*empty)->num_columns(), 8);
  // No batches at all decode to an empty set, even though there is no schema to check.
  auto none = decode_status_events({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A large table decodes in ranges side by side: across range and batch boundaries, with null
// references and events sharing an instant, it gives back what was stored.
TEST(StatusArrowTest, LargeTablesRoundTrip) {
  constexpr int kEvents = 50'000;
  const Uuid provenance = Uuid::new_v7();
  Events events;
  for (int i = 0; i < kEvents; ++i) {
    const int64_t at = 1'000 + i / 2;  // two events per instant
    // The periods 3 and 5 give every mix of references: i = 0 has neither, i = 3 lacks the
    // confidence, i = 5 lacks the reasoning and i = 1 has both.
    const auto confidence = i % 3 == 0 ? std::nullopt : std::optional<Uuid>(Uuid::new_v7());
    const auto reasoning = i % 5 == 0 ? std::nullopt : std::optional<Uuid>(Uuid::new_v7());
    const auto status = i % 2 == 0 ? AssertionStatus::kSupported : AssertionStatus::kDisputed;
    events.push_back(*AssertionStatusEvent::make(Uuid::new_v7(), Uuid::new_v7(), status,
                                                 confidence, reasoning, provenance, at));
  }
  const auto expected = validate_status_events(events);
  ASSERT_TRUE(expected) << expected.error().message();
  const auto batch = *encode_status_events(events);
  // An odd cut parts two events of one instant: rows 33332 and 33333 both have the time 1000 +
  // 16666 but land in different batches. As the later rows are also given first, the order has to
  // be restored across batches.
  const int64_t cut = 33'333;
  const std::shared_ptr<arrow::RecordBatch> batches[] = {batch->Slice(cut), batch->Slice(0, cut)};
  auto decoded = decode_status_events(batches);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, *expected);
}

TEST(StatusArrowTest, DecodingRefusesForeignRows) {
  Events events = sample_events();
  const auto batch = *encode_status_events(events);
  // Rebuilds the column in the order of the events, which is the row order of the batch, and
  // replaces the text of the refuted row alone. The schema stays as it was, so the refusal must
  // come from the value.
  const auto status_column = [&](const std::string& replaced) {
    arrow::StringBuilder b;
    for (const auto& e : events) {
      const auto text = std::string(assertion_status_name(e.status));
      EXPECT_TRUE(b.Append(text == "refuted" ? replaced : text).ok());
    }
    return *batch->SetColumn(2, batch->schema()->field(2), *b.Finish());
  };
  // Swaps one field of the schema and reuses the columns unchanged, so the rows are still valid
  // and the schema is the sole reason to refuse the batch.
  const auto with_field = [&](int i, std::shared_ptr<arrow::Field> field) {
    auto schema = *batch->schema()->SetField(i, std::move(field));
    return arrow::RecordBatch::Make(schema, batch->num_rows(), batch->columns());
  };
  Events version_two = events;
  // Encoding stores the version without checking it, which is how a batch with version 2 can be
  // made here; decoding has to refuse it.
  version_two[3].contract_version = 2;
  struct Case {
    const char* name;
    std::function<std::shared_ptr<arrow::RecordBatch>()> make;
    std::string error;
  };
  const std::string mismatch = "invalid knowledge assertion_status.schema: schema mismatch";
  const std::string unknown = "invalid knowledge assertion_status.status: unknown registry value";
  const std::vector<Case> cases = {
      {"schema metadata",
       [&] { return batch->ReplaceSchemaMetadata(arrow::key_value_metadata({"k"}, {"v"})); },
       mismatch},
      {"non-nullable confidence",
       [&] { return with_field(3, batch->schema()->field(3)->WithNullable(false)); }, mismatch},
      {"nullable identity",
       [&] { return with_field(0, batch->schema()->field(0)->WithNullable(true)); }, mismatch},
      {"renamed column",
       [&] { return with_field(1, batch->schema()->field(1)->WithName("assertion")); },
       mismatch},
      {"status in other case", [&] { return status_column("Refuted"); }, unknown},
      {"status with a trailing blank", [&] { return status_column("refuted "); }, unknown},
      {"stored version 2", [&] { return *encode_status_events(version_two); },
       "invalid knowledge assertion_status.contract_version: unsupported version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid batch without rows goes first, so a decoder that looked at the schema of the first
    // batch alone would miss the altered one.
    const std::shared_ptr<arrow::RecordBatch> batches[] = {batch->Slice(0, 0), c.make()};
    auto decoded = decode_status_events(batches);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), c.error);
  }
}

TEST(StatusSchemaTest, RegisteredUnderTheStatusDomain) {
  // Starts with the record name and version, then gives name, type and nullability for each column
  // in table order. Renaming or moving a column, or changing its nullability, therefore changes
  // the fingerprint.
  const std::string descriptor =
      "assertion_status/1|status_event_uuid:fixed[16]:required|assertion_uuid:fixed[16]:required|"
      "status:utf8:required|confidence_uuid:fixed[16]:nullable|reasoning_uuid:fixed[16]:nullable|"
      "provenance_uuid:fixed[16]:required|recorded_at:timestamp_us_utc:required|"
      "contract_version:u32:required";
  ASSERT_EQ(descriptor.size(), 282u);
  const std::vector<uint8_t> bytes(descriptor.begin(), descriptor.end());
  EXPECT_EQ(assertion_status_schema_fingerprint(),
            expected_fingerprint("knotwright/assertion-status", bytes));
  // The same bytes hashed under the other domain must differ, which shows that the domain is part
  // of the digest.
  EXPECT_NE(assertion_status_schema_fingerprint(),
            expected_fingerprint("knotwright/schema", bytes));

  const auto uuid = arrow::fixed_size_binary(16);
  const arrow::Schema expected({arrow::field("status_event_uuid", uuid, false),
                                arrow::field("assertion_uuid", uuid, false),
                                arrow::field("status", arrow::utf8(), false),
                                arrow::field("confidence_uuid", uuid, true),
                                arrow::field("reasoning_uuid", uuid, true),
                                arrow::field("provenance_uuid", uuid, false),
                                arrow::field("recorded_at", utc_micros(), false),
                                arrow::field("contract_version", arrow::uint32(), false)});
  // The second argument makes Arrow compare metadata too, so stray schema metadata would fail
  // here.
  EXPECT_TRUE(assertion_status_schema()->Equals(expected, true));

  const auto spec = assertion_status_table_spec();
  EXPECT_EQ(spec.namespace_name, "epistemic");
  EXPECT_EQ(spec.table, "assertion_status_events");
  // Compares addresses, not contents: the table description must share the schema object that
  // assertion_status_schema hands out.
  EXPECT_EQ(spec.schema.get(), assertion_status_schema().get());
  EXPECT_EQ(spec.schema_fingerprint, assertion_status_schema_fingerprint());
  using Registries = std::vector<std::pair<std::string_view, uint32_t>>;
  EXPECT_EQ(spec.closed_value_registries, (Registries{{"assertion_status", 1}}));
  using Columns = std::vector<std::string_view>;
  // The same order that validation uses. As the identity is unique, it settles equal times and
  // leaves one possible order for a valid set.
  EXPECT_EQ(spec.sort_keys, (Columns{"recorded_at", "status_event_uuid"}));
  EXPECT_EQ(spec.unique_key_columns, (Columns{"status_event_uuid"}));
  EXPECT_EQ(spec.identity_column, "status_event_uuid");
  EXPECT_EQ(spec.owner, "knotwright-knowledge");
  EXPECT_EQ(spec.per_table_number, 777u);
  EXPECT_EQ(spec.row_limit, 1'000'000u);
  EXPECT_EQ(spec.record_version, 1u);
  EXPECT_EQ(spec.capability_version, 1u);
  EXPECT_EQ(spec.fingerprint_domain, FingerprintDomain::kAssertionStatus);
}

}  // namespace
}  // namespace kw::knowledge::status_records_test
