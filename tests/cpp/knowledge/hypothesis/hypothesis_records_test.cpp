/*
 * Checks hypothesis groups, membership events and selection events from the construction of one
 * record through replay, merge, read-out, fingerprints and Arrow tables. Small builders turn
 * counters into UUIDs, so a test decides which record sorts first by the numbers it picks. Many
 * tests are tables of cases that compare the exact error text, with an empty text for success; a
 * case with two faults thereby fixes which check runs first. The replay is the centre: the merge,
 * read-out and round-trip tests start from a replayed family or compare with one, and the random
 * tests hold the replay against a model kept in plain maps. Tests share the builders and constants
 * but no mutable state, so they can run in any order.
 */
#include "knowledge/hypothesis/hypothesis_records.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <tuple>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "contract/hashing/sha256.h"
#include "contract/unicode_text.h"
#include "knowledge/epistemic/epistemic_snapshot.h"
#include "knowledge/hypothesis/hypothesis_tables.h"
#include "knowledge/record_contract.h"
#include "knowledge/record_test_util.h"

namespace kw::knowledge::hypothesis_records_test {
namespace {

using namespace testing;

// Microseconds, as the MICRO unit of the recorded_at column shows. Groups and events default to
// this same instant, so a fixture event is recorded exactly at its group's time, the earliest time
// the replay accepts for it.
constexpr int64_t kAt = 1'700'000'000'000'000;

// A version-7 UUID made from a tag and a counter; `tag` keeps groups, events, operations,
// assertions and the other references apart, and orders them before the counter does.
Uuid id(uint8_t tag, uint64_t n) {
  Uuid::Bytes b{};
  // The first byte carries the tag, so UUIDs with different tags differ whatever their counters
  // are.
  b[0] = tag;
  // The high half of byte 6 is the UUID version, here 7. The constructors refuse a group, event,
  // operation, assertion or reasoning UUID without it; a provenance UUID has to be non-nil and may
  // have another version.
  b[6] = 0x70;
  // Writes the counter big-endian into bytes 8 to 15, lowest byte last, so UUIDs of one tag sort
  // as their numbers do: 0x0a0b ends in 0a 0b. Tests that choose which event comes first depend on
  // this, and those that read back the last byte need counters below 256.
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return Uuid(b);
}


// The values only have to differ from each other: id(kGroup, 1) and id(kEvent, 1) then differ in
// byte 0, so a record that picked up the wrong reference would not compare equal by accident.
constexpr uint8_t kGroup = 1;
constexpr uint8_t kEvent = 2;  // membership and selection events alike
constexpr uint8_t kOperation = 3;
constexpr uint8_t kAssertion = 4;
constexpr uint8_t kReasoning = 5;
constexpr uint8_t kProvenance = 6;

constexpr auto kAdded = MembershipAction::kAdded;
constexpr auto kRemoved = MembershipAction::kRemoved;

// Fills the struct directly instead of calling make, so a test can go on to spoil it and hand the
// replay a record that make would refuse. The provenance is turned into version 4, which makes
// ordinary fixtures show that provenance is not held to version 7.
HypothesisGroup group(uint64_t n, std::string key, int64_t recorded_at = kAt) {
  return {id(kGroup, n), std::move(key), with_version(id(kProvenance, n), 4), recorded_at, 1};
}

// Event `n` of operation `op` adds assertion `a` to group `g`, or takes it out.
HypothesisMembershipEvent member(uint64_t n, uint64_t op, uint64_t g, uint64_t a,
                                 MembershipAction action, int64_t recorded_at = kAt) {
  // The event number also numbers the reasoning and provenance UUIDs, so two events with different
  // numbers share no reasoning record. The operation number is separate because the replay joins
  // events of one operation and one instant into a batch.
  return {id(kEvent, n),
          id(kOperation, op),
          id(kGroup, g),
          id(kAssertion, a),
          action,
          id(kReasoning, n),
          id(kProvenance, n),
          recorded_at,
          1};
}

// Event `n` of operation `op` selects assertion `a` in group `g`, or clears the selection.
HypothesisSelectionEvent select(uint64_t n, uint64_t op, uint64_t g, std::optional<uint64_t> a,
                                int64_t recorded_at = kAt) {
  // Uses the same tag as membership events. `n` therefore orders selections and memberships
  // against each other, and select(1, ...) and member(1, ...) carry the same event UUID. An absent
  // `a` stays an empty optional, which means a clear, and does not become a nil UUID.
  return {id(kEvent, n),     id(kOperation, op),
          id(kGroup, g),     a ? std::optional<Uuid>(id(kAssertion, *a)) : std::nullopt,
          id(kReasoning, n), id(kProvenance, n),
          recorded_at,       1};
}

// Passes the three lists and leaves out the family's `state`, so the state in the result has to be
// derived from the events. The argument is const, and callers may compare it with the result
// afterwards.
KnowledgeResult<HypothesisRecords> replay(const HypothesisRecords& family) {
  return replay_hypothesis_events(family.groups, family.memberships, family.selections);
}

// Turns success into an empty string, so one comparison covers valid and refused cases. It needs
// errors to have non-empty messages; an error with an empty one would look like success here.
template <typename T>
std::string message_of(const KnowledgeResult<T>& result) {
  return result ? std::string() : result.error().message();
}

// Writes the length as eight big-endian bytes and then the text, so "removed" takes 8 + 7 = 15
// bytes. The prefix keeps a text field from running into the field after it. Used to build
// expected canonical bytes without the code under test.
void append_text(std::vector<uint8_t>& out, std::string_view text) {
  append_be(out, text.size(), 8);
  append(out, text);
}


// ---- Constructors -------------------------------------------------------------------------------

TEST(HypothesisRecordTest, GroupConstructorChecksInOrder) {
  // One text serves for a key that is too long, empty, not NFC, ill-formed or edged with white
  // space, so the key cases differ in their input and not in the answer.
  const std::string key_error =
      "invalid knowledge hypothesis_group.question_key: must be non-empty bounded NFC without "
      "surrounding whitespace";
  // A default-constructed Uuid is the nil one, which the cases put in to break a required field.
  const Uuid nil;
  // `edit` spoils a valid record before it is taken apart and passed to make. `error` is the
  // complete message expected, so a change of wording fails the case as well as a change of rule.
  struct Case {
    const char* name;
    std::function<void(HypothesisGroup&)> edit;
    std::string error;  // empty: valid
  };
  using G = HypothesisGroup;
  // The key limit lies at 1024 bytes: 1024 letters pass and 1025 do not, while 512 two-byte
  // characters make 1024 bytes and pass. White space is refused at the edges but allowed inside.
  // The last two cases carry two faults each and fix the order group, provenance, key.
  const std::vector<Case> cases = {
      {"valid", [](G&) {}, ""},
      {"1024 bytes", [](G& g) { g.question_key = std::string(1024, 'k'); }, ""},
      {"1024 bytes of two-byte characters",
       [](G& g) {
         // The loop appends, so the fixture's key has to go first; its 22 bytes and the 1024 added
         // ones would make 1046 and be refused.
         g.question_key.clear();
         // The two bytes are one precomposed character, which NFC keeps. The decomposed case
         // further down writes its accent as a separate combining character and is refused.
         for (int i = 0; i < 512; ++i) g.question_key += "\xc3\xa9";
       },
       ""},
      {"inner white space", [](G& g) { g.question_key = "which one\tis it?"; }, ""},
      {"composed accent", [](G& g) { g.question_key = "caf\xc3\xa9"; }, ""},
      {"version-4 provenance", [](G&) {}, ""},  // the fixture's provenance is version 4
      {"1025 bytes", [](G& g) { g.question_key = std::string(1025, 'k'); }, key_error},
      {"empty", [](G& g) { g.question_key.clear(); }, key_error},
      {"leading space", [](G& g) { g.question_key = " q"; }, key_error},
      {"trailing space", [](G& g) { g.question_key = "q "; }, key_error},
      {"trailing line break", [](G& g) { g.question_key = "q\n"; }, key_error},
      {"leading no-break space", [](G& g) { g.question_key = "\xc2\xa0q"; }, key_error},
      {"trailing ideographic space", [](G& g) { g.question_key = "q\xe3\x80\x80"; }, key_error},
      {"only white space", [](G& g) { g.question_key = "  "; }, key_error},
      {"decomposed accent", [](G& g) { g.question_key = "cafe\xcc\x81"; }, key_error},
      {"ill-formed UTF-8", [](G& g) { g.question_key = "q\xff"; }, key_error},
      {"nil group", [&](G& g) { g.group_uuid = nil; },
       "invalid knowledge group_uuid: must be UUIDv7"},
      {"version-4 group", [](G& g) { g.group_uuid = with_version(g.group_uuid, 4); },
       "invalid knowledge group_uuid: must be UUIDv7"},
      {"nil provenance", [&](G& g) { g.provenance_uuid = nil; },
       "invalid knowledge provenance_uuid: must not be nil"},
      {"group before provenance",
       [&](G& g) {
         // Both UUIDs are nil, and the expected text names the group. Checked the other way round,
         // the record would answer with the provenance.
         g.group_uuid = nil;
         g.provenance_uuid = nil;
       },
       "invalid knowledge group_uuid: must be UUIDv7"},
      {"provenance before the key",
       [&](G& g) {
         // A nil provenance and an empty key together: the answer names the provenance, so the key
         // is looked at last.
         g.provenance_uuid = nil;
         g.question_key.clear();
       },
       "invalid knowledge provenance_uuid: must not be nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The time of -5 lies before the epoch. The valid cases pass with it, so a negative
    // recorded_at is not a fault.
    auto g = group(1, "which assertion holds?", -5);
    c.edit(g);
    auto made =
        HypothesisGroup::make(g.group_uuid, g.question_key, g.provenance_uuid, g.recorded_at);
    if (c.error.empty()) {
      ASSERT_TRUE(made) << made.error().message();
      // make takes no contract version, yet the result has to equal a fixture with version 1, so
      // this also shows that make fills in that version.
      EXPECT_EQ(*made, g);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message(), c.error);
      // The kind is compared apart from the text because callers can branch on it without reading
      // the message.
      EXPECT_EQ(made.error().kind(), KnowledgeError::Kind::kInvalidField);
    }
    // The replay repeats the constructor's checks with the same texts.
    EXPECT_EQ(message_of(replay_hypothesis_events({g}, {}, {})), c.error);
  }
}

// Puts each character before, after and inside a key. The verdict is expected to follow
// is_white_space at the edges and to be acceptance inside, control characters included.
TEST(HypothesisRecordTest, QuestionKeyWhiteSpaceIsUnicodeWhiteSpace) {
  // Every ASCII character and a few others before and after a key: refused exactly when it is
  // Unicode White_Space, as ICU says (U+001F and U+200B are not; U+0085 and U+2028 are).
  std::vector<char32_t> characters;
  // Starts at 1, so U+0000 is not among the characters tried.
  for (char32_t c = 1; c < 0x80; ++c) characters.push_back(c);
  // These reach the two-byte and three-byte encodings. U+200B and U+FEFF are invisible but have no
  // White_Space property, so a key may begin or end with them; U+00A0, U+1680 and U+3000 have it
  // and may not stand at an edge.
  for (const char32_t c : {0x85, 0xA0, 0x1680, 0x200B, 0x2028, 0x3000, 0xFEFF}) {
    characters.push_back(c);
  }
  for (const char32_t c : characters) {
    SCOPED_TRACE(static_cast<uint32_t>(c));
    std::string encoded;
    // Encodes to UTF-8 by hand. The greatest character tried is U+FEFF, so one to three bytes are
    // enough and there is no four-byte branch.
    if (c < 0x80) {
      encoded.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // Two bytes: five bits in the first and six in the second. U+0085 becomes C2 85.
      encoded.push_back(static_cast<char>(0xC0 | (c >> 6)));
      encoded.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      // Three bytes: four bits, then six, then six. U+3000 becomes E3 80 80.
      encoded.push_back(static_cast<char>(0xE0 | (c >> 12)));
      encoded.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      encoded.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    for (const std::string& key : {encoded + "q", "q" + encoded, "q" + encoded + "q"}) {
      // Read off the finished key. When the character is itself 'q', the first two keys also count
      // as inner; that changes nothing, since 'q' is not white space and is accepted in either
      // place.
      const bool inner = key.front() == 'q' && key.back() == 'q';
      const auto made = HypothesisGroup::make(id(kGroup, 1), key, id(kProvenance, 1), kAt);
      // The size printed on failure tells the three-part key from the two-part ones; the trace
      // above gives the character.
      EXPECT_EQ(made.has_value(), inner || !is_white_space(c)) << key.size();
    }
  }
}

// Each spoiled event goes to make and to the replay, and both have to give the same field error. A
// caller may therefore fill the struct directly and still meet the same checks at replay.
TEST(HypothesisRecordTest, MembershipConstructorChecksInOrder) {
  const Uuid nil;
  using E = HypothesisMembershipEvent;
  // The edited event is passed to make field by field, so a case can break one argument or two at
  // once.
  struct Case {
    const char* name;
    std::function<void(E&)> edit;
    std::string error;  // empty: valid
  };
  // The single faults come first, then five pairs of neighbouring faults. Together the pairs fix
  // the whole order of the six checks: event, operation, group, assertion, reasoning, provenance.
  // The action has no error case, as both values of the enum are valid.
  const std::vector<Case> cases = {
      {"valid", [](E&) {}, ""},
      {"removed", [](E& e) { e.action = kRemoved; }, ""},
      {"version-4 provenance", [](E& e) { e.provenance_uuid = with_version(e.provenance_uuid, 4); },
       ""},
      {"nil event", [&](E& e) { e.membership_event_uuid = nil; },
       "invalid knowledge membership_event_uuid: must be UUIDv7"},
      {"version-4 operation", [](E& e) { e.operation_uuid = with_version(e.operation_uuid, 4); },
       "invalid knowledge operation_uuid: must be UUIDv7"},
      {"nil group", [&](E& e) { e.group_uuid = nil; },
       "invalid knowledge group_uuid: must be UUIDv7"},
      {"version-8 assertion", [](E& e) { e.assertion_uuid = with_version(e.assertion_uuid, 8); },
       "invalid knowledge assertion_uuid: must be UUIDv7"},
      {"nil reasoning", [&](E& e) { e.reasoning_uuid = nil; },
       "invalid knowledge reasoning_uuid: must be UUIDv7"},
      {"nil provenance", [&](E& e) { e.provenance_uuid = nil; },
       "invalid knowledge provenance_uuid: must not be nil"},
      {"event before operation",
       [&](E& e) {
         // With both nil, the error has to name the event, the first field looked at.
         e.membership_event_uuid = nil;
         e.operation_uuid = nil;
       },
       "invalid knowledge membership_event_uuid: must be UUIDv7"},
      {"operation before group",
       [&](E& e) {
         e.operation_uuid = nil;
         e.group_uuid = nil;
       },
       "invalid knowledge operation_uuid: must be UUIDv7"},
      {"group before assertion",
       [&](E& e) {
         e.group_uuid = nil;
         e.assertion_uuid = nil;
       },
       "invalid knowledge group_uuid: must be UUIDv7"},
      {"assertion before reasoning",
       [&](E& e) {
         e.assertion_uuid = nil;
         e.reasoning_uuid = nil;
       },
       "invalid knowledge assertion_uuid: must be UUIDv7"},
      {"reasoning before provenance",
       [&](E& e) {
         // The last pair also sets two rules side by side: reasoning has to be version 7, while
         // provenance just has to be non-nil.
         e.reasoning_uuid = nil;
         e.provenance_uuid = nil;
       },
       "invalid knowledge reasoning_uuid: must be UUIDv7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A time other than the default, so that the equality below would notice if make dropped
    // recorded_at.
    auto e = member(1, 1, 1, 1, kAdded, kAt + 3);
    c.edit(e);
    auto made = HypothesisMembershipEvent::make(e.membership_event_uuid, e.operation_uuid,
                                                e.group_uuid, e.assertion_uuid, e.action,
                                                e.reasoning_uuid, e.provenance_uuid, e.recorded_at);
    if (c.error.empty()) {
      ASSERT_TRUE(made) << made.error().message();
      // The event built by make has to match the fixture in every compared field, the contract
      // version of 1 included, which is not among the arguments.
      EXPECT_EQ(*made, e);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message(), c.error);
    }
    // In the replay the same checks come before the group reference is looked at.
    EXPECT_EQ(message_of(replay_hypothesis_events({}, {e}, {})),
              c.error.empty() ? "dangling knowledge reference: group_uuid" : c.error);
  }
}

// The order of the checks differs from the order of the arguments. The selected assertion is
// passed before the reasoning but checked after it, and the two cases with paired faults around it
// would fail if the checks simply followed the argument list.
TEST(HypothesisRecordTest, SelectionConstructorChecksInOrder) {
  const Uuid nil;
  using E = HypothesisSelectionEvent;
  struct Case {
    const char* name;
    std::function<void(E&)> edit;
    std::string error;  // empty: valid
  };
  // An empty optional is a valid clear, while an optional that holds a nil UUID is refused like
  // any other UUID that is not version 7. Code that maps "no selection" to nil would therefore be
  // turned away here.
  const std::vector<Case> cases = {
      {"valid", [](E&) {}, ""},
      {"clearing", [](E& e) { e.selected_assertion_uuid.reset(); }, ""},
      {"version-1 provenance", [](E& e) { e.provenance_uuid = with_version(e.provenance_uuid, 1); },
       ""},
      {"nil event", [&](E& e) { e.selection_event_uuid = nil; },
       "invalid knowledge selection_event_uuid: must be UUIDv7"},
      {"nil operation", [&](E& e) { e.operation_uuid = nil; },
       "invalid knowledge operation_uuid: must be UUIDv7"},
      {"version-4 group", [](E& e) { e.group_uuid = with_version(e.group_uuid, 4); },
       "invalid knowledge group_uuid: must be UUIDv7"},
      {"nil reasoning", [&](E& e) { e.reasoning_uuid = nil; },
       "invalid knowledge reasoning_uuid: must be UUIDv7"},
      {"nil selected assertion", [&](E& e) { e.selected_assertion_uuid = nil; },
       "invalid knowledge selected_assertion_uuid: must be UUIDv7"},
      {"version-4 selected assertion",
       [](E& e) { e.selected_assertion_uuid = with_version(*e.selected_assertion_uuid, 4); },
       "invalid knowledge selected_assertion_uuid: must be UUIDv7"},
      {"nil provenance", [&](E& e) { e.provenance_uuid = nil; },
       "invalid knowledge provenance_uuid: must not be nil"},
      {"reasoning before the selected assertion",
       [&](E& e) {
         // Both are nil and the reasoning is named, although the selected assertion stands before
         // it in the record.
         e.reasoning_uuid = nil;
         e.selected_assertion_uuid = nil;
       },
       "invalid knowledge reasoning_uuid: must be UUIDv7"},
      {"selected assertion before provenance",
       [&](E& e) {
         // The selected assertion, when there is one, is still checked before the provenance.
         e.selected_assertion_uuid = nil;
         e.provenance_uuid = nil;
       },
       "invalid knowledge selected_assertion_uuid: must be UUIDv7"},
      {"group before reasoning",
       [&](E& e) {
         // The group comes ahead of the reasoning, which places the optional selected assertion
         // third among these three.
         e.group_uuid = nil;
         e.reasoning_uuid = nil;
       },
       "invalid knowledge group_uuid: must be UUIDv7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments are event 1, operation 1, group 1, assertion 1 and a time before the epoch;
    // the selection has to accept a negative time as the group does.
    auto e = select(1, 1, 1, 1, -7);
    c.edit(e);
    auto made = HypothesisSelectionEvent::make(e.selection_event_uuid, e.operation_uuid,
                                               e.group_uuid, e.selected_assertion_uuid,
                                               e.reasoning_uuid, e.provenance_uuid, e.recorded_at);
    if (c.error.empty()) {
      ASSERT_TRUE(made) << made.error().message();
      EXPECT_EQ(*made, e);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message(), c.error);
    }
    // No groups are given, so an event that passes its own checks can get no further than the
    // group lookup. The dangling reference is thus the sign that the field checks found nothing.
    EXPECT_EQ(message_of(replay_hypothesis_events({}, {}, {e})),
              c.error.empty() ? "dangling knowledge reference: group_uuid" : c.error);
  }
}

// These texts are what the Arrow column stores and what the canonical bytes contain, so changing
// one would alter stored rows and fingerprints as well as the names.
TEST(HypothesisRecordTest, MembershipActionTexts) {
  EXPECT_EQ(membership_action_name(kAdded), "added");
  EXPECT_EQ(membership_action_name(kRemoved), "removed");
  EXPECT_EQ(parse_membership_action("added"), kAdded);
  EXPECT_EQ(parse_membership_action("removed"), kRemoved);
  // Near misses in case, ending and surrounding spaces. Parsing is an exact match and answers with
  // an empty optional instead of picking the closest action.
  for (const char* text : {"Added", "remove", "REMOVED", " added", "added ", ""}) {
    EXPECT_EQ(parse_membership_action(text), std::nullopt) << text;
  }
}

// ---- Replay -------------------------------------------------------------------------------------

TEST(HypothesisReplayTest, RecordRulesAndTheirOrder) {
  // The builders stamp version 1, so records with another version are made by changing the field
  // afterwards.
  auto v2_group = group(2, "q2");
  v2_group.contract_version = 2;
  // Two faults in one record, a wrong version and a key with a leading space. The key's error is
  // expected, so the version is looked at after the fields.
  auto v2_group_with_bad_key = v2_group;
  v2_group_with_bad_key.question_key = " q2";
  auto v2_member = member(1, 1, 1, 1, kAdded);
  // The value is 0 here, whereas the group and the selection use 2, so numbers on both sides of
  // the supported 1 are refused.
  v2_member.contract_version = 0;
  auto v2_member_with_nil = v2_member;
  v2_member_with_nil.reasoning_uuid = Uuid();
  auto v2_select = select(1, 1, 1, std::nullopt);
  v2_select.contract_version = 2;
  // The next three groups each clash with group(1, "q1") in another way: by UUID alone, by key
  // alone, and by both. In the last case the UUID is the one reported.
  auto other_key_same_uuid = group(1, "q2");
  auto same_key_other_uuid = group(2, "q1");
  auto both_repeated = group(1, "q1");
  struct Case {
    const char* name;
    HypothesisRecords family;
    std::string error;  // empty: valid
  };
  const std::string group_version =
      "invalid knowledge hypothesis_group.contract_version: unsupported version";
  // The record rules run over the groups, then the memberships, then the selections, before an
  // event is applied. The last case shows this: its membership names the unknown group 9, which
  // the replay would call dangling, but the selection's unsupported version is answered first.
  // Event UUIDs have to be unique within their own list, so a membership and a selection may share
  // one. Keys are compared by their bytes, which keeps "Q1" and "q1" apart.
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"a group alone", {{group(1, "q1")}, {}, {}}, ""},
      {"group version 2", {{group(1, "q1"), v2_group}, {}, {}}, group_version},
      {"field checks before the version",
       {{v2_group_with_bad_key}, {}, {}},
       "invalid knowledge hypothesis_group.question_key: must be non-empty bounded NFC without "
       "surrounding whitespace"},
      {"duplicate group",
       {{group(1, "q1"), other_key_same_uuid}, {}, {}},
       "duplicate knowledge identity: group_uuid"},
      {"duplicate question key",
       {{group(1, "q1"), same_key_other_uuid}, {}, {}},
       "duplicate knowledge identity: question_key"},
      {"identity before key",
       {{group(1, "q1"), both_repeated}, {}, {}},
       "duplicate knowledge identity: group_uuid"},
      {"keys compare byte for byte", {{group(1, "Q1"), group(2, "q1")}, {}, {}}, ""},
      {"membership version 0",
       {{group(1, "q1")}, {v2_member}, {}},
       "invalid knowledge hypothesis_membership.contract_version: unsupported version"},
      {"membership field checks before the version",
       {{group(1, "q1")}, {v2_member_with_nil}, {}},
       "invalid knowledge reasoning_uuid: must be UUIDv7"},
      {"duplicate membership event",
       {{group(1, "q1")}, {member(1, 1, 1, 1, kAdded), member(1, 2, 1, 2, kAdded, kAt + 1)}, {}},
       "duplicate knowledge identity: membership_event_uuid"},
      {"selection version 2",
       {{group(1, "q1")}, {}, {v2_select}},
       "invalid knowledge hypothesis_selection.contract_version: unsupported version"},
      {"duplicate selection event",
       {{group(1, "q1")}, {}, {select(1, 1, 1, std::nullopt), select(1, 2, 1, std::nullopt)}},
       "duplicate knowledge identity: selection_event_uuid"},
      {"a membership and a selection event may share a UUID",
       {{group(1, "q1")}, {member(1, 1, 1, 1, kAdded)}, {select(1, 1, 1, 1)}},
       ""},
      {"groups are checked before memberships",
       {{group(1, "q1"), v2_group}, {v2_member}, {v2_select}},
       group_version},
      {"memberships before selections",
       {{group(1, "q1")}, {v2_member}, {v2_select}},
       "invalid knowledge hypothesis_membership.contract_version: unsupported version"},
      {"record rules before the replay",
       {{group(1, "q1")}, {member(1, 1, 9, 1, kAdded)}, {v2_select}},
       "invalid knowledge hypothesis_selection.contract_version: unsupported version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(replay(c.family)), c.error);
  }
}

// Events with the same time and the same operation form one batch. Within it the memberships are
// applied first, then the selections, each of which has to name a member by then; last comes the
// rule that taking out a selected member needs a selection event in the same batch and group.
// Batches go by time first.
TEST(HypothesisReplayTest, EventRules) {
  // Adding a current member and removing an absent one are errors and not silently ignored, so a
  // repeated event under a new UUID is refused.
  const std::string add_twice =
      "invalid knowledge hypothesis_membership.action: cannot add a current member";
  const std::string remove_absent =
      "invalid knowledge hypothesis_membership.action: cannot remove a non-member";
  const std::string not_member =
      "invalid knowledge hypothesis_selection.selected_assertion_uuid: selected assertion must "
      "be a current member";
  const std::string unpaired =
      "invalid knowledge hypothesis_membership.action: selected-member removal requires a "
      "paired explicit selection event";
  const std::string dangling = "dangling knowledge reference: group_uuid";
  // Gives a fresh list on each call. Group 2 has no members in the base family, which the cases
  // use for an empty group and for a wrong group.
  const auto g = [] { return std::vector<HypothesisGroup>{group(1, "q1"), group(2, "q2")}; };
  // Assertions 1 and 2 are members of group 1 and assertion 1 is selected, all at kAt.
  const std::vector<HypothesisMembershipEvent> base_members = {member(1, 1, 1, 1, kAdded),
                                                               member(2, 1, 1, 2, kAdded)};
  // Shares operation 1 and kAt with the two base memberships, so it belongs to their batch and
  // finds assertion 1 already added.
  const std::vector<HypothesisSelectionEvent> base_selection = {select(1, 1, 1, 1)};
  // Appends a case's events to the base family. The base uses event numbers 1 and 2 in its lists,
  // so the extra events take 8, 9 or 10 to stay clear of a duplicate identity error.
  const auto with = [&](std::vector<HypothesisMembershipEvent> memberships,
                        std::vector<HypothesisSelectionEvent> selections) {
    HypothesisRecords family{g(), base_members, base_selection};
    family.memberships.insert(family.memberships.end(), memberships.begin(), memberships.end());
    family.selections.insert(family.selections.end(), selections.begin(), selections.end());
    return family;
  };
  // Ten microseconds on, so that even kLater - 1 comes after the base batch at kAt.
  constexpr int64_t kLater = kAt + 10;
  struct Case {
    const char* name;
    HypothesisRecords family;
    std::string error;  // empty: valid
  };
  // The pairing rule compares with the selection held before the batch. Removing assertion 1 and
  // adding it again in one batch therefore still needs a selection event, although it is a member
  // at the end. Removing 1 while selecting 1 fails earlier, because the removal has been applied
  // when the selection looks for a member. A clear with another operation, another time or another
  // group does not count as the pair. With several selections in a batch, the greatest event UUID
  // is applied last and its choice stays.
  const std::vector<Case> cases = {
      {"the base family", with({}, {}), ""},
      {"membership of an unknown group", with({member(9, 2, 7, 1, kAdded, kLater)}, {}), dangling},
      {"selection of an unknown group", with({}, {select(9, 2, 7, std::nullopt, kLater)}),
       dangling},
      {"membership at the group's own time", {g(), {member(1, 1, 1, 1, kAdded, kAt)}, {}}, ""},
      {"membership one microsecond before its group",
       {g(), {member(1, 1, 1, 1, kAdded, kAt - 1)}, {}},
       "invalid knowledge hypothesis_membership.recorded_at: cannot predate its hypothesis group"},
      {"selection one microsecond before its group",
       {g(), {}, {select(1, 1, 1, std::nullopt, kAt - 1)}},
       "invalid knowledge hypothesis_selection.recorded_at: cannot predate its hypothesis group"},
      {"a clearing selection in a group without members",
       {g(), {}, {select(1, 1, 2, std::nullopt)}},
       ""},
      {"adding twice", with({member(9, 2, 1, 1, kAdded, kLater)}, {}), add_twice},
      {"adding twice in one batch",
       {g(), {member(1, 1, 1, 1, kAdded), member(2, 1, 1, 1, kAdded)}, {}},
       add_twice},
      {"the same assertion in another group", with({member(9, 2, 2, 1, kAdded, kLater)}, {}), ""},
      {"add, remove, add",
       {g(),
        {member(1, 1, 1, 1, kAdded), member(2, 2, 1, 1, kRemoved, kAt + 1),
         member(3, 3, 1, 1, kAdded, kAt + 2)},
        {}},
       ""},
      {"removing a non-member", with({member(9, 2, 1, 3, kRemoved, kLater)}, {}), remove_absent},
      {"removing from a group without members",
       {g(), {member(1, 1, 2, 1, kRemoved)}, {}},
       remove_absent},
      {"removing a member that is not selected", with({member(9, 2, 1, 2, kRemoved, kLater)}, {}),
       ""},
      {"selecting a non-member", with({}, {select(9, 2, 1, 3, kLater)}), not_member},
      {"selecting a member of another group", with({}, {select(9, 2, 2, 1, kLater)}), not_member},
      {"adding and selecting in one batch",
       with({member(9, 2, 1, 3, kAdded, kLater)}, {select(9, 2, 1, 3, kLater)}), ""},
      {"selecting before the add's batch",
       with({member(9, 3, 1, 3, kAdded, kLater)}, {select(9, 2, 1, 3, kLater - 1)}), not_member},
      {"removing the selected member with a clearing selection",
       with({member(9, 2, 1, 1, kRemoved, kLater)}, {select(9, 2, 1, std::nullopt, kLater)}), ""},
      {"removing the selected member while selecting another",
       with({member(9, 2, 1, 1, kRemoved, kLater)}, {select(9, 2, 1, 2, kLater)}), ""},
      {"removing the selected member alone", with({member(9, 2, 1, 1, kRemoved, kLater)}, {}),
       unpaired},
      {"a clearing selection of another operation",
       with({member(9, 2, 1, 1, kRemoved, kLater)}, {select(9, 3, 1, std::nullopt, kLater)}),
       unpaired},
      {"a clearing selection of the same operation at another time",
       with({member(9, 2, 1, 1, kRemoved, kLater)}, {select(9, 2, 1, std::nullopt, kLater + 1)}),
       unpaired},
      {"a clearing selection of another group",
       with({member(9, 2, 1, 1, kRemoved, kLater)}, {select(9, 2, 2, std::nullopt, kLater)}),
       unpaired},
      {"removing and selecting the same assertion",
       with({member(9, 2, 1, 1, kRemoved, kLater)}, {select(8, 2, 1, 1, kLater)}), not_member},
      {"removing and selecting the same assertion, the other event order",
       with({member(8, 2, 1, 1, kRemoved, kLater)}, {select(9, 2, 1, 1, kLater)}), not_member},
      {"the last selection of a batch wins; the removal looks at the state before the batch",
       with({member(9, 2, 1, 1, kRemoved, kLater)},
            {select(8, 2, 1, 2, kLater), select(9, 2, 1, std::nullopt, kLater)}),
       ""},
      {"re-adding a removed selected member in the same batch still needs the pairing",
       with({member(8, 2, 1, 1, kRemoved, kLater), member(9, 2, 1, 1, kAdded, kLater)}, {}),
       unpaired},
      {"a membership error before a selection error of the same batch",
       with({member(9, 2, 1, 3, kRemoved, kLater)}, {select(9, 2, 1, 4, kLater)}), remove_absent},
      {"a selection error before the pairing error of the same batch",
       with({member(9, 2, 1, 1, kRemoved, kLater)}, {select(9, 2, 1, 4, kLater)}), not_member},
      {"events of an earlier batch fail first",
       with({member(9, 2, 1, 1, kRemoved, kLater), member(10, 3, 1, 3, kRemoved, kLater - 1)}, {}),
       remove_absent},
  };
  // In the last case the removal of assertion 1 is unpaired at kLater, but operation 3 removes the
  // non-member 3 at kLater - 1. That batch is earlier, so its error is the one returned, although
  // its event stands later in the list and has the greater number.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(replay(c.family)), c.error);
  }
}

// Two batches at one instant need a rule that does not depend on list order, otherwise the same
// records could replay differently after being stored and read back.
TEST(HypothesisReplayTest, BatchesOfOneTimestampGoBySmallestEventUuid) {
  // At kAt assertion 1 joins group 1. At kAt + 1 operation A selects it and operation B takes
  // it out. A first: the removal of the selected member is unpaired. B first: the selection
  // names a non-member. Which comes first is decided by each batch's smallest event UUID, over
  // membership and selection events alike, not by the operation UUIDs.
  const std::string unpaired =
      "invalid knowledge hypothesis_membership.action: selected-member removal requires a "
      "paired explicit selection event";
  const std::string not_member =
      "invalid knowledge hypothesis_selection.selected_assertion_uuid: selected assertion must "
      "be a current member";
  // `a_event` and `a_operation` number the selecting batch, `b_event` and `b_operation` the
  // removing one.
  struct Case {
    const char* name;
    uint64_t a_event, a_operation, b_event, b_operation;
    std::string error;
  };
  // The table crosses both event orders with both operation orders. The error changes with the
  // events and stays the same when just the operations swap. In the first case event 2 beats event
  // 4 although operation 9 is greater than 3, so assertion 1 is selected when the removal arrives,
  // and that removal has no pair.
  const std::vector<Case> cases = {
      {"A's event smaller, A's operation greater", 2, 9, 4, 3, unpaired},
      {"A's event smaller, A's operation smaller", 2, 3, 4, 9, unpaired},
      {"B's event smaller, B's operation greater", 4, 3, 2, 9, not_member},
      {"B's event smaller, B's operation smaller", 4, 9, 2, 3, not_member},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HypothesisRecords family{
        {group(1, "q")},
        {member(1, 1, 1, 1, kAdded), member(c.b_event, c.b_operation, 1, 1, kRemoved, kAt + 1)},
        {select(c.a_event, c.a_operation, 1, 1, kAt + 1)}};
    // Both orders end in an error, but in different ones, so the text alone tells which batch went
    // first.
    EXPECT_EQ(message_of(replay(family)), c.error);
  }
  // A batch's smallest event may be a selection event: here batch A (selection 2, membership
  // 7) goes before batch B (membership 5), so A's add comes before B's removal.
  HypothesisRecords mixed{
      {group(1, "q")},
      {member(7, 9, 1, 1, kAdded, kAt + 1), member(5, 3, 1, 1, kRemoved, kAt + 1)},
      {select(2, 9, 1, std::nullopt, kAt + 1)}};
  // Batch A counts as min(2, 7) = 2 and B as 5, although A's only membership event is 7. Ordering
  // by membership events alone would put B first and fail.
  EXPECT_EQ(message_of(replay(mixed)), "");
  // Without the selection, A's smallest event is 7, so B with 5 now goes first and takes out an
  // assertion that has not joined yet.
  mixed.selections.clear();
  EXPECT_EQ(message_of(replay(mixed)),
            "invalid knowledge hypothesis_membership.action: cannot remove a non-member");
}

TEST(HypothesisReplayTest, ReturnsTheListsInCanonicalOrder) {
  // Every list is given out of order. Some records share a time, so the tie on the UUID is tested
  // too, and group 4 is recorded at -1 so that its events at 0 do not predate it.
  HypothesisRecords family{
      {group(3, "c", kAt), group(1, "a", kAt + 5), group(2, "b", kAt), group(4, "d", -1)},
      {member(4, 4, 3, 1, kAdded, kAt + 7), member(9, 1, 3, 2, kAdded, kAt + 1),
       member(2, 2, 3, 3, kAdded, kAt + 1), member(3, 3, 4, 1, kAdded, 0)},
      {select(6, 4, 3, 1, kAt + 7), select(5, 5, 2, std::nullopt, kAt + 2),
       select(1, 6, 4, std::nullopt, 0)}};
  auto replayed = replay(family);
  ASSERT_TRUE(replayed) << replayed.error().message();
  // The counter's lowest byte is the last byte of the UUID; the numbers used here are small enough
  // to be read back from it alone.
  const auto tail = [](const Uuid& uuid) { return uuid.bytes()[15]; };
  std::vector<int> order;
  for (const auto& g : replayed->groups) order.push_back(tail(g.group_uuid));
  // By time and then by UUID: group 4 at -1, groups 2 and 3 both at kAt, then group 1 at kAt + 5.
  EXPECT_EQ(order, (std::vector<int>{4, 2, 3, 1}));
  order.clear();
  for (const auto& e : replayed->memberships) order.push_back(tail(e.membership_event_uuid));
  // Event 3 at 0, events 2 and 9 both at kAt + 1, event 4 at kAt + 7. Operations play no part
  // here: event 9 belongs to operation 1 and still comes after event 2 of operation 2.
  EXPECT_EQ(order, (std::vector<int>{3, 2, 9, 4}));
  order.clear();
  for (const auto& e : replayed->selections) order.push_back(tail(e.selection_event_uuid));
  // The times 0, kAt + 2 and kAt + 7 settle this order without a tie.
  EXPECT_EQ(order, (std::vector<int>{1, 5, 6}));
  // An already canonical family comes back unchanged.
  auto again = replay(*replayed);
  ASSERT_TRUE(again);
  // Replaying a result changes nothing, so a family may be replayed again after storage or a merge
  // without drifting.
  EXPECT_EQ(*again, *replayed);
}

TEST(HypothesisReplayTest, RowLimits) {
  std::vector<HypothesisGroup> groups;
  // Room for the one group added past the limit, so that the later push does not make the vector
  // move a million records.
  groups.reserve(kKnowledgeRowLimit + 1);
  // Fills the list to exactly the limit, which still has to be accepted. The keys differ because
  // each contains its index, and the times repeat every seven groups, so the list is not in
  // canonical order when it arrives.
  for (uint64_t i = 0; i < kKnowledgeRowLimit; ++i) {
    std::string key = std::to_string(i);
    key.push_back('?');
    groups.push_back(group(i, std::move(key), kAt + static_cast<int64_t>(i % 7)));
  }
  auto full = replay_hypothesis_events(groups, {}, {});
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->groups.size(), kKnowledgeRowLimit);
  // The replay has sorted the groups by time, and the least of the seven times is kAt itself.
  EXPECT_EQ(full->groups.front().recorded_at, kAt);

  // Makes 1,000,001 groups, the first size refused. The message gives both the observed count and
  // the limit.
  groups.push_back(group(kKnowledgeRowLimit, "one more"));
  EXPECT_EQ(message_of(replay_hypothesis_events(std::move(groups), {}, {})),
            "knowledge hypothesis_groups row limit exceeded: observed 1000001, limit 1000000");

  // The limits come before any record is looked at, groups first, then memberships.
  std::vector<HypothesisMembershipEvent> memberships(kKnowledgeRowLimit + 1);
  // The vectors hold default-constructed events with nil UUIDs, which the field checks would
  // refuse. Getting the limit error instead shows that the sizes are compared first.
  std::vector<HypothesisSelectionEvent> selections(kKnowledgeRowLimit + 1);
  EXPECT_EQ(message_of(replay_hypothesis_events({}, {}, selections)),
            "knowledge hypothesis_selection_events row limit exceeded: observed 1000001, limit "
            "1000000");
  // Both event lists are over the limit, and the memberships are named.
  EXPECT_EQ(message_of(replay_hypothesis_events({}, memberships, selections)),
            "knowledge hypothesis_membership_events row limit exceeded: observed 1000001, limit "
            "1000000");
  // The single group is invalid because of its nil UUID, yet the error is still the selections'
  // row limit. The sizes of the three lists are thus compared before even the first group is
  // checked.
  auto too_many = replay_hypothesis_events({HypothesisGroup{}}, {}, selections);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().kind(), KnowledgeError::Kind::kRowLimit);
}

// ---- Merge --------------------------------------------------------------------------------------

TEST(HypothesisMergeTest, ReplaysConflictsAndTheReplayOfTheUnion) {
  auto committed = replay({{group(1, "q1"), group(2, "q2", kAt + 1)},
                           {member(1, 1, 1, 1, kAdded), member(2, 1, 1, 2, kAdded)},
                           {select(1, 1, 1, 1)}});
  // The merge is tried on a committed family that is valid and in canonical order, as a replay
  // leaves it.
  ASSERT_TRUE(committed) << committed.error().message();
  // A copy to compare with after each case, and the source of the altered records.
  const HypothesisRecords before = *committed;

  // Each of these three helpers copies a committed record, changes its content but not its UUID,
  // and returns a family with nothing else in it. That is a conflict: the same identity with other
  // content.
  const auto changed_group = [&](std::function<void(HypothesisGroup&)> edit) {
    // Index 0 is group 1, as it is recorded one microsecond before group 2 and the replay has
    // sorted the list.
    auto g = before.groups[0];
    edit(g);
    return HypothesisRecords{{g}, {}, {}, {}};
  };
  const auto changed_member = [&](std::function<void(HypothesisMembershipEvent&)> edit) {
    // Index 0 is event 1, which adds assertion 1; event 2 has the same time and the greater UUID.
    auto e = before.memberships[0];
    edit(e);
    return HypothesisRecords{{}, {e}, {}, {}};
  };
  const auto changed_selection = [&](std::function<void(HypothesisSelectionEvent&)> edit) {
    auto e = before.selections[0];
    edit(e);
    return HypothesisRecords{{}, {}, {e}, {}};
  };
  // The three counts are the sizes expected after a successful merge. They are not read for a
  // refused case, which leaves them at zero.
  struct Case {
    const char* name;
    HypothesisRecords incoming;
    std::string error;  // empty: valid
    size_t groups = 0, memberships = 0, selections = 0;
  };
  const std::string group_conflict = "knowledge idempotency conflict: group_uuid";
  const std::string member_conflict = "knowledge idempotency conflict: membership_event_uuid";
  const std::string selection_conflict = "knowledge idempotency conflict: selection_event_uuid";
  // An incoming record equal to a committed one, or to an earlier incoming one, is absorbed: a new
  // group given twice makes 2 + 1 = 3 groups, not 4. With the same UUID and other content it is a
  // conflict, even if neither copy is committed. Content is compared before the record rules, so a
  // copy with version 2 is a conflict and not an unsupported version. A new UUID with a used key
  // is no such conflict; it fails later, when the union is replayed.
  const std::vector<Case> cases = {
      {"nothing new", {}, "", 2, 2, 1},
      {"the committed family again", before, "", 2, 2, 1},
      {"a new group", {{group(3, "q3")}, {}, {}}, "", 3, 2, 1},
      {"a new group twice", {{group(3, "q3"), group(3, "q3")}, {}, {}}, "", 3, 2, 1},
      {"a new group twice with other content",
       {{group(3, "q3"), group(3, "q4")}, {}, {}},
       group_conflict},
      {"new events that need the committed ones",
       {{}, {member(3, 2, 1, 1, kRemoved, kAt + 2)}, {select(3, 2, 1, 2, kAt + 2)}},
       "",
       2,
       3,
       2},
      {"other question key", changed_group([](auto& g) { g.question_key = "q9"; }), group_conflict},
      {"other group time", changed_group([](auto& g) { g.recorded_at += 1; }), group_conflict},
      {"other group version", changed_group([](auto& g) { g.contract_version = 2; }),
       group_conflict},
      {"other action", changed_member([](auto& e) { e.action = kRemoved; }), member_conflict},
      {"other operation", changed_member([](auto& e) { e.operation_uuid = id(kOperation, 7); }),
       member_conflict},
      {"other selected assertion",
       changed_selection([](auto& e) { e.selected_assertion_uuid = id(kAssertion, 2); }),
       selection_conflict},
      {"a clearing selection instead",
       changed_selection([](auto& e) { e.selected_assertion_uuid.reset(); }), selection_conflict},
      {"groups are merged before memberships",
       [&] {
         // Joins a conflicting membership with a conflicting group in one family. The group's
         // conflict is expected although both are present.
         auto family = changed_member([](auto& e) { e.action = kRemoved; });
         family.groups = changed_group([](auto& g) { g.recorded_at += 1; }).groups;
         return family;
       }(),
       group_conflict},
      {"memberships before selections",
       [&] {
         // The same for a conflicting selection and a conflicting membership, where the membership
         // is reported.
         auto family = changed_selection([](auto& e) { e.selected_assertion_uuid.reset(); });
         family.memberships = changed_member([](auto& e) { e.action = kRemoved; }).memberships;
         return family;
       }(),
       member_conflict},
      {"a new key taken by a committed group",
       {{group(3, "q1")}, {}, {}},
       "duplicate knowledge identity: question_key"},
      {"removing the committed selection without pairing",
       {{}, {member(3, 2, 1, 1, kRemoved, kAt + 2)}, {}},
       "invalid knowledge hypothesis_membership.action: selected-member removal requires a "
       "paired explicit selection event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New events are judged together with the committed ones. Removing assertion 1 is possible
    // because it has joined in the committed family, and it needs a paired selection because it is
    // selected there.
    auto merged = merge_hypothesis_records(*committed, c.incoming);
    EXPECT_EQ(message_of(merged), c.error);
    if (merged) {
      EXPECT_EQ(merged->groups.size(), c.groups);
      EXPECT_EQ(merged->memberships.size(), c.memberships);
      EXPECT_EQ(merged->selections.size(), c.selections);
    } else if (c.error.find("idempotency") != std::string::npos) {
      EXPECT_EQ(merged.error().kind(), KnowledgeError::Kind::kIdempotencyConflict);
    }
    // Checked after refused cases too: a merge leaves the committed family as it was whether or
    // not it succeeds.
    EXPECT_EQ(*committed, before);
  }
  // Both arguments are the same object. Each incoming record finds its equal, so the result is the
  // family itself.
  auto self = merge_hypothesis_records(*committed, *committed);
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, *committed);
  // The merged family comes back in canonical order, whatever the incoming order.
  auto merged = merge_hypothesis_records(*committed, {{group(3, "q3", kAt - 5)}, {}, {}});
  ASSERT_TRUE(merged);
  // Group 3 is recorded five microseconds before the committed groups and so moves to the front
  // instead of being appended.
  EXPECT_EQ(merged->groups.front().group_uuid, id(kGroup, 3));
}

// ---- Read-outs ----------------------------------------------------------------------------------

TEST(HypothesisReadOutTest, CurrentMembersAndSelection) {
  // In group 1, operation 1 adds assertions 3, 1 and 2 and selects 1. Assertion 3 is taken out and
  // joins again, then operation 4 removes 1 and selects 2 in one batch, which leaves members 2 and
  // 3 with 2 selected. Group 2 selects its one member 9 and clears it later. Group 3 has no
  // events.
  auto family =
      replay({{group(1, "q1"), group(2, "q2"), group(3, "q3")},
              {member(1, 1, 1, 3, kAdded), member(2, 1, 1, 1, kAdded), member(3, 1, 1, 2, kAdded),
               member(4, 2, 1, 3, kRemoved, kAt + 1), member(5, 3, 1, 3, kAdded, kAt + 2),
               member(6, 4, 1, 1, kRemoved, kAt + 3), member(7, 1, 2, 9, kAdded)},
              {select(1, 1, 1, 1), select(2, 4, 1, 2, kAt + 3), select(3, 1, 2, 9),
               select(4, 5, 2, std::nullopt, kAt + 4)}});
  ASSERT_TRUE(family) << family.error().message();
  // The members come back in UUID order. By the events that added them, 3 would stand after 2 as
  // well, but in the list of events its first add stands before that of 2.
  EXPECT_EQ(current_hypothesis_members(*family, id(kGroup, 1)),
            (std::vector<Uuid>{id(kAssertion, 2), id(kAssertion, 3)}));
  // Clearing the selection does not touch the membership, so assertion 9 is still there.
  EXPECT_EQ(current_hypothesis_members(*family, id(kGroup, 2)),
            (std::vector<Uuid>{id(kAssertion, 9)}));
  // A known group without events and an unknown group both give an empty list and no error, so a
  // caller cannot tell them apart by this answer.
  EXPECT_TRUE(current_hypothesis_members(*family, id(kGroup, 3)).empty());
  EXPECT_TRUE(current_hypothesis_members(*family, id(kGroup, 8)).empty());

  EXPECT_EQ(current_hypothesis_selection(*family, id(kGroup, 1)), id(kAssertion, 2));
  // Cleared by its last event although the group has selection events.
  EXPECT_EQ(current_hypothesis_selection(*family, id(kGroup, 2)), std::nullopt);
  // No selection event, an unknown group and a cleared selection share the same empty answer.
  EXPECT_EQ(current_hypothesis_selection(*family, id(kGroup, 3)), std::nullopt);
  EXPECT_EQ(current_hypothesis_selection(*family, id(kGroup, 8)), std::nullopt);
}

TEST(HypothesisReadOutTest, CurrentStateFollowsTheReplayNotListOrder) {
  // One instant: operation 1 adds assertion 1 (event 0x10) and selects it (0x90); operation 2
  // clears (0x50). Operation 1's batch goes first, by its smallest event, so the clear wins
  // although the select event sorts last in the list.
  auto family = replay({{group(1, "q1")},
                        {member(0x10, 1, 1, 1, kAdded, kAt + 1)},
                        {select(0x90, 1, 1, 1, kAt + 1), select(0x50, 2, 1, std::nullopt, kAt + 1)}});
  ASSERT_TRUE(family) << family.error().message();
  // Operation 1 counts as min(0x10, 0x90) = 0x10 and goes before operation 2 with 0x50. Reading
  // the last entry of the sorted selection list would give assertion 1 instead.
  EXPECT_EQ(current_hypothesis_selection(*family, id(kGroup, 1)), std::nullopt);
  EXPECT_EQ(current_hypothesis_members(*family, id(kGroup, 1)),
            (std::vector<Uuid>{id(kAssertion, 1)}));
  // `last_selection` is a position in the family's own canonical selection list. The clear 0x50
  // stands at position 0 and the select 0x90 at position 1, yet the position kept is 0, the event
  // applied last. Reordering the list would leave such positions pointing at other events.
  const auto& state = family->state.at(id(kGroup, 1));
  ASSERT_TRUE(state.last_selection);
  EXPECT_EQ(family->selections[*state.last_selection].selection_event_uuid, id(kEvent, 0x50));
}

// Random histories whose operations share instants, against a model that orders batches and
// applies them on its own; batches the model refuses are left out, so the family is valid.
TEST(HypothesisReadOutTest, RandomHistoriesAgreeWithAModelReplay) {
  // One event of the model, with plain numbers in place of UUIDs. `selection` tells the two kinds
  // apart; a membership event always has an assertion, and `action` means nothing for a selection.
  struct ModelEvent {
    bool selection = false;
    uint64_t n = 0;
    uint64_t group = 0;
    std::optional<uint64_t> assertion;  // none: a clear
    MembershipAction action = kAdded;
  };
  // The events of one operation at one instant, the unit that is accepted or refused as a whole.
  struct ModelBatch {
    int64_t at = 0;
    uint64_t op = 0;
    std::vector<ModelEvent> events;
    // The batch's place among those of the same instant, over both kinds of events. The batches
    // built here hold one or two events, so the starting maximum is always replaced.
    uint64_t smallest() const {
      uint64_t m = UINT64_MAX;
      for (const auto& e : events) m = std::min(m, e.n);
      return m;
    }
  };
  // Keeps the event that last added a member as well as the member itself, since the replayed
  // state records that too; a member that leaves and returns has to point to its latest add.
  struct GroupModel {
    std::map<uint64_t, uint64_t> members;  // assertion -> event that last added it
    std::optional<uint64_t> selected;
    std::optional<uint64_t> last_selection_event;
  };
  // The standard fixes the output of mt19937_64 for a given seed, so the seed shown in the trace
  // is enough to repeat a failing history.
  for (uint64_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    // One pool for event and operation numbers. Unique events keep the replay from answering with
    // a duplicate identity, and they give each event its own reasoning UUID, which the snapshot
    // part below depends on.
    std::set<uint64_t> used;
    const auto fresh = [&] {
      uint64_t n;
      // Draws from 1 to 100000 again until the number is unused. Fourteen batches need at most 14
      // * 3 = 42 numbers, so the loop ends quickly.
      do n = rng() % 100000 + 1; while (!used.insert(n).second);
      return n;
    };
    std::vector<ModelBatch> batches;
    // Fourteen batches fall on three instants, so some instant holds at least five of them and the
    // order by smallest event is put to work.
    for (int b = 0; b < 14; ++b) {
      // The elements of a braced list are evaluated from left to right, so the time is drawn
      // before the operation number and the history of a seed does not vary with the evaluation
      // order.
      ModelBatch batch{kAt + static_cast<int64_t>(rng() % 3), fresh(), {}};
      // Two groups and four assertions are few enough for batches to meet the same member often,
      // which yields repeated adds, removals of absent members and removals of the selected one.
      const uint64_t g = rng() % 2 + 1;
      const uint64_t a = rng() % 4 + 1;
      // The shapes are an add, a removal with or without a selection beside it, a select, a clear,
      // and an add together with its select.
      switch (rng() % 5) {
        case 0: batch.events.push_back({false, fresh(), g, a, kAdded}); break;
        case 1: {
          batch.events.push_back({false, fresh(), g, a, kRemoved});
          const auto pair = rng() % 3;  // none, a clear, or another assertion
          if (pair == 1) batch.events.push_back({true, fresh(), g, std::nullopt, kAdded});
          // The assertion drawn may be the removed one or one that is not a member; the model then
          // refuses the batch.
          if (pair == 2) batch.events.push_back({true, fresh(), g, rng() % 4 + 1, kAdded});
          break;
        }
        case 2: batch.events.push_back({true, fresh(), g, a, kAdded}); break;
        case 3: batch.events.push_back({true, fresh(), g, std::nullopt, kAdded}); break;
        default:
          batch.events.push_back({false, fresh(), g, a, kAdded});
          batch.events.push_back({true, fresh(), g, a, kAdded});
      }
      batches.push_back(std::move(batch));
    }
    // Time, then smallest event, then operation. As event numbers are unique, two batches have
    // different smallest events and the operation never has to decide.
    std::sort(batches.begin(), batches.end(), [](const ModelBatch& x, const ModelBatch& y) {
      return std::tuple(x.at, x.smallest(), x.op) < std::tuple(y.at, y.smallest(), y.op);
    });

    std::map<uint64_t, GroupModel> model;
    HypothesisRecords family{{group(1, "q1"), group(2, "q2")}, {}, {}, {}};
    for (const auto& batch : batches) {
      // Works on a copy, for two reasons: a refused batch is dropped without undoing anything, and
      // `model` still holds the state before the batch, which the pairing rule needs.
      auto next = model;
      auto events = batch.events;
      // false sorts before true, so memberships come before selections, and within a kind the
      // event number decides. This is the order in which the replay applies a batch.
      std::sort(events.begin(), events.end(), [](const ModelEvent& x, const ModelEvent& y) {
        return std::pair(x.selection, x.n) < std::pair(y.selection, y.n);
      });
      bool valid = true;
      for (const auto& e : events) {
        auto& gm = next[e.group];
        if (!e.selection) {
          if (e.action == kAdded) {
            // emplace reports false when the assertion is already a member, which is the forbidden
            // second add. After a first fault the && skips the change, and that does no harm
            // because the copy is then thrown away.
            valid = valid && gm.members.emplace(*e.assertion, e.n).second;
          } else {
            // erase returns the number removed, so anything but 1 means that the assertion was not
            // a member.
            valid = valid && gm.members.erase(*e.assertion) == 1;
            // Reads `model` and not `next`: what counts is the selection before the batch,
            // whatever the batch goes on to select.
            const bool was_selected = model[e.group].selected == e.assertion;
            // A selection of the same group that clears or names another assertion. Operation and
            // time need no test here, as the events of a batch share both.
            const bool paired = std::any_of(events.begin(), events.end(), [&](const auto& s) {
              return s.selection && s.group == e.group && s.assertion != e.assertion;
            });
            valid = valid && (!was_selected || paired);
          }
        } else {
          // The memberships of the batch have been applied by now, so an assertion added in the
          // same batch can be selected and one just removed cannot.
          valid = valid && (!e.assertion || gm.members.contains(*e.assertion));
          gm.selected = e.assertion;
          // A clear is noted here as well, so the last selection event is set even when nothing is
          // selected.
          gm.last_selection_event = e.n;
        }
      }
      // The events of a refused batch never reach the family. What remains is a history the model
      // accepted step by step, which the replay therefore has to accept too.
      if (!valid) continue;
      model = std::move(next);
      // Takes the events in the order they were drawn, not in the sorted one, so the replay has to
      // find the order inside a batch itself.
      for (const auto& e : batch.events) {
        if (e.selection) {
          family.selections.push_back(select(e.n, batch.op, e.group, e.assertion, batch.at));
        } else {
          family.memberships.push_back(
              member(e.n, batch.op, e.group, *e.assertion, e.action, batch.at));
        }
      }
    }

    auto replayed = replay(family);
    ASSERT_TRUE(replayed) << replayed.error().message();
    for (const uint64_t g : {1, 2}) {
      // Looking up a group that no accepted batch touched creates an empty model for it, which
      // stands for no members and no selection.
      const auto& gm = model[g];
      std::vector<Uuid> members;
      std::vector<Uuid> added_by;
      for (const auto& [a, n] : gm.members) {
        members.push_back(id(kAssertion, a));
        added_by.push_back(id(kEvent, n));
      }
      // Assertion numbers and their UUIDs sort alike, so this leaves the order unchanged and
      // `added_by` still matches `members` entry by entry.
      std::sort(members.begin(), members.end());
      EXPECT_EQ(current_hypothesis_members(*replayed, id(kGroup, g)), members);
      const std::optional<Uuid> selected =
          gm.selected ? std::optional(id(kAssertion, *gm.selected)) : std::nullopt;
      EXPECT_EQ(current_hypothesis_selection(*replayed, id(kGroup, g)), selected);
      // Looked up with find, because a group without events has no state. Both lists then stay
      // empty, as in the model.
      const auto found = replayed->state.find(id(kGroup, g));
      std::vector<Uuid> replay_added_by;
      std::optional<Uuid> last_selection;
      if (found != replayed->state.end()) {
        for (const auto& [a, position] : found->second.members) {
          // The state keeps a position in the replayed membership list, not the event itself, so
          // the event has to be read from that same list.
          replay_added_by.push_back(replayed->memberships[position].membership_event_uuid);
        }
        if (found->second.last_selection) {
          last_selection = replayed->selections[*found->second.last_selection].selection_event_uuid;
        }
      }
      // Compares the adding events in order of their assertions. A state that kept a member's
      // first add after it left and came back would fail here, although its member list would be
      // right.
      EXPECT_EQ(replay_added_by, added_by);
      EXPECT_EQ(last_selection, gm.last_selection_event
                                    ? std::optional(id(kEvent, *gm.last_selection_event))
                                    : std::nullopt);
    }

    // The snapshot's group rows say the same.
    EpistemicFamilies families;
    // The snapshot also takes the assertions and the reasoning that the events name. They are
    // recorded at kAt - 1, ahead of the earliest possible event at kAt.
    const Uuid provenance = id(kProvenance, 1);
    for (uint64_t a = 1; a <= 4; ++a) {
      families.assertions.assertions.push_back(
          *AssertionRecord::make(id(kAssertion, a), "claim", provenance, kAt - 1));
    }
    // One reasoning record for each event. Their UUIDs follow the event numbers, which are unique
    // over both lists, so no record is made twice.
    for (const auto& e : replayed->memberships) {
      families.reasoning.push_back(*ReasoningRecord::make(
          e.reasoning_uuid, e.assertion_uuid, ReasoningKind::kDecisionRationale,
          ReasoningContentFormat::kTextPlain, "why", std::nullopt, provenance, kAt - 1));
    }
    // A clear names no assertion to reason about, so the reasoning of the selections is put on
    // assertion 1 throughout.
    for (const auto& e : replayed->selections) {
      families.reasoning.push_back(*ReasoningRecord::make(
          e.reasoning_uuid, id(kAssertion, 1), ReasoningKind::kDecisionRationale,
          ReasoningContentFormat::kTextPlain, "why", std::nullopt, provenance, kAt - 1));
    }
    // Copied and not moved, since `replayed` is a separate result and just `families` is handed
    // over in the next step.
    families.hypotheses = *replayed;
    // The snapshot time lies after the last possible event at kAt + 2, so the rows show the final
    // state.
    auto rows = load_epistemic_state(kAt + 10, std::move(families));
    ASSERT_TRUE(rows) << rows.error();
    for (const auto& row : *rows) {
      if (row.entity_kind != kGroupEntity) continue;
      // Turns the row's group UUID back into the model's number; the history has two groups, so
      // one comparison is enough.
      const auto& gm = model[row.group_uuid == id(kGroup, 1) ? 1 : 2];
      std::vector<Uuid> members;
      for (const auto& [a, n] : gm.members) members.push_back(id(kAssertion, a));
      EXPECT_EQ(row.current_member_assertion_uuids, members);
      EXPECT_EQ(row.selected_assertion_uuid,
                gm.selected ? std::optional(id(kAssertion, *gm.selected)) : std::nullopt);
    }
  }
}

// ---- Fingerprints -------------------------------------------------------------------------------

// Long histories of a few crowded groups: members come and go thousands of times, so the
// current members' table keeps shifting entries over removed ones; the state must be the one
// a plain set per group gives, a group left with no member still has its (empty) state, and a
// group never touched has none.
TEST(HypothesisReadOutTest, CrowdedGroupsAgreeWithASetPerGroup) {
  // `events` counts the random events; those that empty the last group come on top.
  struct Case {
    uint64_t seed;
    uint64_t groups;
    uint64_t assertions;
    int events;
  };
  // The mix of sizes matters: 4000 events over 300 assertions change each about 13 times on
  // average, 1000 assertions make a large member list, and two assertions keep a group at the edge
  // of being empty.
  const Case cases[] = {{1, 1, 300, 4000}, {2, 3, 40, 3000}, {3, 2, 1000, 2500}, {4, 1, 2, 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    std::mt19937_64 rng(c.seed);
    // Group c.groups + 1 exists but no event names it.
    HypothesisRecords family;
    for (uint64_t g = 1; g <= c.groups + 1; ++g) {
      family.groups.push_back(group(g, "q" + std::to_string(g)));
    }
    // The innermost number is the event that last added the assertion, for comparison with the
    // positions in the replayed state.
    std::map<uint64_t, std::map<uint64_t, uint64_t>> model;  // group -> assertion -> event
    // Each event has its own operation and its own microsecond, so batches hold one event and the
    // list order is the replay order. There are no selections, so a removal needs no pair.
    for (int n = 1; n <= c.events; ++n) {
      const uint64_t g = rng() % c.groups + 1;
      const uint64_t a = rng() % c.assertions + 1;
      auto& members = model[g];
      const auto at = kAt + n;
      // Toggles membership: an assertion that was present is taken out and an absent one is added.
      // The history is therefore valid by construction, with no batch to leave out.
      if (members.erase(a) == 1) {
        family.memberships.push_back(member(n, n, g, a, kRemoved, at));
      } else {
        members.emplace(a, n);
        family.memberships.push_back(member(n, n, g, a, kAdded, at));
      }
    }
    // The last group the events touched is emptied at the end.
    const uint64_t emptied = c.groups;
    // Goes on counting from the last random event, which keeps the new event numbers unique and
    // their times later than the rest.
    int n = c.events;
    // Runs over the map while adding to the event list only. The map itself is cleared after the
    // loop, as erasing entries inside it would disturb the iteration.
    for (const auto& [a, added_by] : model[emptied]) {
      ++n;
      family.memberships.push_back(member(n, n, emptied, a, kRemoved, kAt + n));
    }
    model[emptied].clear();

    auto replayed = replay(family);
    ASSERT_TRUE(replayed) << replayed.error().message();
    for (uint64_t g = 1; g <= c.groups; ++g) {
      const auto found = replayed->state.find(id(kGroup, g));
      // The emptied group has to be found as well: once an event has named a group its state
      // stays, even with no member left.
      ASSERT_NE(found, replayed->state.end()) << g;
      std::vector<std::pair<Uuid, Uuid>> expected;
      for (const auto& [a, added_by] : model[g]) {
        expected.emplace_back(id(kAssertion, a), id(kEvent, added_by));
      }
      // Sorted by assertion UUID. `got` below is not sorted, so the comparison also requires the
      // state to list its members in that order.
      std::sort(expected.begin(), expected.end());
      std::vector<std::pair<Uuid, Uuid>> got;
      for (const auto& [a, position] : found->second.members) {
        // Resolves the position through the replayed list. An entry shifted over a removed one
        // without its position would show the wrong event here.
        got.emplace_back(a, replayed->memberships[position].membership_event_uuid);
      }
      EXPECT_EQ(got, expected) << g;
    }
    EXPECT_FALSE(replayed->state.contains(id(kGroup, c.groups + 1)));
    // Together with the lookups above, the count shows that the touched groups have a state and
    // that nothing else does.
    EXPECT_EQ(replayed->state.size(), c.groups);
  }
}

// Builds the expected bytes by hand and compares them with the encoders, then with the
// fingerprints under each record's domain. A change to field order, widths or prefixes fails here;
// it would also change the fingerprint of existing records.
TEST(HypothesisFingerprintTest, CanonicalBytesGolden) {
  // The time -1 is the telling one: cast to unsigned it becomes eight FF bytes, so the sign has to
  // survive as two's complement.
  for (const int64_t recorded_at : {kAt, int64_t{-1}, int64_t{0}}) {
    SCOPED_TRACE(recorded_at);
    // The counter fills two bytes and the key holds a two-byte character, so the length prefix has
    // to be 6, the number of bytes, and not 5, the number of characters.
    const auto g = group(0x0a0b, "caf\xc3\xa9?", recorded_at);
    std::vector<uint8_t> group_bytes;
    append(group_bytes, g.group_uuid);
    append_text(group_bytes, g.question_key);
    append(group_bytes, g.provenance_uuid);
    append_be(group_bytes, static_cast<uint64_t>(recorded_at), 8);
    append_be(group_bytes, 1, 4);
    // Sixteen for the group, 8 + 6 for the key with its length, 16 for the provenance, 8 for the
    // time and 4 for the version make 58.
    ASSERT_EQ(group_bytes.size(), 16u + 8 + 6 + 16 + 8 + 4);
    EXPECT_EQ(hypothesis_group_canonical_bytes(g), group_bytes);

    // The action changes the size of the record: it is written as text, which makes 121 bytes for
    // an add and 123 for a removal.
    for (const auto action : {kAdded, kRemoved}) {
      const auto e = member(0x0c, 2, 3, 4, action, recorded_at);
      std::vector<uint8_t> bytes;
      for (const Uuid& uuid :
           {e.membership_event_uuid, e.operation_uuid, e.group_uuid, e.assertion_uuid}) {
        append(bytes, uuid);
      }
      // Spelled out here instead of taken from membership_action_name, so a changed name cannot
      // alter both sides of the comparison.
      append_text(bytes, action == kAdded ? "added" : "removed");
      append(bytes, e.reasoning_uuid);
      append(bytes, e.provenance_uuid);
      append_be(bytes, static_cast<uint64_t>(recorded_at), 8);
      append_be(bytes, 1, 4);
      EXPECT_EQ(hypothesis_membership_canonical_bytes(e), bytes);
      // The wanted event stands second, so the lookup has to go by UUID. There is no group in
      // these records, which shows that a fingerprint can be taken without a replay.
      const HypothesisRecords records{{}, {member(1, 1, 1, 1, kAdded), e}, {}};
      EXPECT_EQ(hypothesis_membership_fingerprint(records, e.membership_event_uuid),
                expected_fingerprint("knotwright/hypothesis-membership", bytes));
    }

    for (const std::optional<uint64_t> selected :
         {std::optional<uint64_t>(5), std::optional<uint64_t>()}) {
      const auto e = select(0x0d, 2, 3, selected, recorded_at);
      std::vector<uint8_t> bytes;
      for (const Uuid& uuid : {e.selection_event_uuid, e.operation_uuid, e.group_uuid}) {
        append(bytes, uuid);
      }
      // A presence byte comes first: 1 followed by the UUID, or 0 with nothing after it. A clear
      // therefore differs from any selection and is 16 bytes shorter.
      if (selected) {
        bytes.push_back(1);
        append(bytes, id(kAssertion, *selected));
      } else {
        bytes.push_back(0);
      }
      append(bytes, e.reasoning_uuid);
      append(bytes, e.provenance_uuid);
      append_be(bytes, static_cast<uint64_t>(recorded_at), 8);
      append_be(bytes, 1, 4);
      // With a selection 48 + 1 + 16 + 32 + 12 = 109 bytes, without one 93.
      ASSERT_EQ(bytes.size(), selected ? 109u : 93u);
      EXPECT_EQ(hypothesis_selection_canonical_bytes(e), bytes);
      const HypothesisRecords records{{}, {}, {select(1, 1, 1, 1), e}};
      EXPECT_EQ(hypothesis_selection_fingerprint(records, e.selection_event_uuid),
                expected_fingerprint("knotwright/hypothesis-selection", bytes));
    }

    // As with the events, another group stands first, so returning the first record would give the
    // wrong fingerprint.
    const HypothesisRecords records{{group(1, "other"), g}, {}, {}};
    EXPECT_EQ(hypothesis_group_fingerprint(records, g.group_uuid),
              expected_fingerprint("knotwright/hypothesis-group", group_bytes));
  }
}

TEST(HypothesisFingerprintTest, DomainsTellTheKindsApartAndMissingRecordsDangle) {
  // One UUID for a group, a membership event and a selection event: three fingerprints.
  auto g = group(1, "q");
  auto e = member(1, 1, 1, 1, kAdded);
  auto s = select(1, 1, 1, 1);
  // Gives the three records one UUID, so the same lookup key finds a different record in each
  // list. The fingerprints have to differ although the identity is equal.
  e.membership_event_uuid = s.selection_event_uuid = g.group_uuid;
  const HypothesisRecords records{{g}, {e}, {s}};
  const auto fg = hypothesis_group_fingerprint(records, g.group_uuid);
  const auto fm = hypothesis_membership_fingerprint(records, g.group_uuid);
  const auto fs = hypothesis_selection_fingerprint(records, g.group_uuid);
  ASSERT_TRUE(fg && fm && fs);
  EXPECT_NE(*fg, *fm);
  EXPECT_NE(*fm, *fs);
  EXPECT_NE(*fg, *fs);

  // The first match of a linear scan.
  auto later = g;
  // Two groups with one UUID, which a replay would refuse. The fingerprint function takes the list
  // as it is and answers for the group that stands first.
  later.question_key = "other";
  EXPECT_EQ(hypothesis_group_fingerprint({{g, later}, {}, {}}, g.group_uuid), *fg);

  // A UUID that none of the three lists contains. Each function then names the identity column of
  // its own table in the error.
  const Uuid absent = id(kEvent, 77);
  const auto missing_group = hypothesis_group_fingerprint(records, absent);
  const auto missing_member = hypothesis_membership_fingerprint(records, absent);
  const auto missing_selection = hypothesis_selection_fingerprint(records, absent);
  ASSERT_FALSE(missing_group);
  ASSERT_FALSE(missing_member);
  ASSERT_FALSE(missing_selection);
  EXPECT_EQ(missing_group.error().message(), "dangling knowledge reference: group_uuid");
  EXPECT_EQ(missing_member.error().message(),
            "dangling knowledge reference: membership_event_uuid");
  EXPECT_EQ(missing_selection.error().message(),
            "dangling knowledge reference: selection_event_uuid");
  EXPECT_EQ(missing_group.error().kind(), KnowledgeError::Kind::kDanglingReference);
}

// ---- Arrow tables -------------------------------------------------------------------------------

using Batches = std::vector<std::shared_ptr<arrow::RecordBatch>>;

// A valid family given out of canonical order. Assertion 1 joins group 1 and is selected at kAt,
// then operation 3 removes it at kAt + 3 with a clear in the same batch. Events 1 and 2 share
// operation 1 but not the time, so they are two batches. The clear stands second in the given
// order and in the canonical one, which the null checks in the round trip use.
HypothesisRecords sample_family() {
  return {{group(2, "b", kAt + 1), group(1, "a", kAt)},
          {member(3, 2, 1, 2, kAdded, kAt + 2), member(1, 1, 1, 1, kAdded, kAt),
           member(2, 1, 2, 1, kAdded, kAt + 1), member(4, 3, 1, 1, kRemoved, kAt + 3)},
          {select(1, 1, 1, 1, kAt), select(4, 3, 1, std::nullopt, kAt + 3),
           select(2, 4, 2, 1, kAt + 5)}};
}

// An empty optional becomes an Arrow null. This makes columns with a null where the table allows
// none, which the encoders cannot give because those record fields are plain UUIDs.
std::shared_ptr<arrow::Array> uuid_array(const std::vector<std::optional<Uuid>>& values) {
  arrow::FixedSizeBinaryBuilder builder(arrow::fixed_size_binary(16));
  for (const auto& value : values) {
    // EXPECT and not ASSERT, since a fatal gtest assertion can be used only in a function that
    // returns void.
    EXPECT_TRUE((value ? builder.Append(value->bytes().data()) : builder.AppendNull()).ok());
  }
  return *builder.Finish();
}

// Takes any text, so a column can hold action names that the enum cannot express.
std::shared_ptr<arrow::Array> string_array(const std::vector<std::string>& values) {
  arrow::StringBuilder builder;
  for (const auto& value : values) EXPECT_TRUE(builder.Append(value).ok());
  return *builder.Finish();
}

// The batch with column `i` replaced, under the batch's own schema.
std::shared_ptr<arrow::RecordBatch> with_column(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                int i, std::shared_ptr<arrow::Array> column) {
  // Changes a copy of the column list; the given batch stays whole and can be used by the next
  // case.
  auto columns = batch->columns();
  columns[static_cast<size_t>(i)] = std::move(column);
  // RecordBatch::Make does not compare the columns with the schema, which lets a column of the
  // wrong type stand under the right schema.
  return arrow::RecordBatch::Make(batch->schema(), batch->num_rows(), std::move(columns));
}

// The batch under a schema with field `i` replaced.
std::shared_ptr<arrow::RecordBatch> with_field(const std::shared_ptr<arrow::RecordBatch>& batch,
                                               int i, std::shared_ptr<arrow::Field> field) {
  // SetField returns a new schema, so the shared one is not touched. The columns are reused, and
  // the batch differs in its declared schema alone.
  auto schema = *batch->schema()->SetField(i, std::move(field));
  return arrow::RecordBatch::Make(schema, batch->num_rows(), batch->columns());
}

TEST(HypothesisArrowTest, RoundTripGivesTheCanonicalOrder) {
  const HypothesisRecords family = sample_family();
  auto groups = encode_hypothesis_groups(family.groups);
  auto memberships = encode_hypothesis_memberships(family.memberships);
  auto selections = encode_hypothesis_selections(family.selections);
  ASSERT_TRUE(groups && memberships && selections);
  // Compares pointers: the encoder uses the shared schema object and not an equal copy of it.
  EXPECT_EQ((*groups)->schema().get(), hypothesis_group_schema().get());
  EXPECT_EQ((*memberships)->schema().get(), hypothesis_membership_schema().get());
  EXPECT_EQ((*selections)->schema().get(), hypothesis_selection_schema().get());
  EXPECT_EQ((*groups)->num_rows(), 2);
  EXPECT_EQ((*memberships)->num_rows(), 4);
  EXPECT_EQ((*selections)->num_rows(), 3);

  // Rows in the order given, not the canonical one.
  const auto& keys = static_cast<const arrow::StringArray&>(*(*groups)->column(1));
  // Group 2 was given first although it is recorded later, so its key "b" has to stay in row 0.
  // The encoder neither sorts nor replays.
  EXPECT_EQ(keys.GetView(0), "b");
  const auto& actions = static_cast<const arrow::StringArray&>(*(*memberships)->column(4));
  EXPECT_EQ(actions.GetView(3), "removed");
  EXPECT_EQ(actions.GetView(0), "added");
  const auto& selected = static_cast<const arrow::FixedSizeBinaryArray&>(*(*selections)->column(3));
  // The second selection given is the clear, so row 1 holds the one null of the column.
  EXPECT_FALSE(selected.IsNull(0));
  EXPECT_TRUE(selected.IsNull(1));
  EXPECT_EQ(selected.null_count(), 1);
  const auto& recorded_at = static_cast<const arrow::TimestampArray&>(*(*selections)->column(6));
  EXPECT_EQ(recorded_at.Value(2), kAt + 5);

  const auto expected = replay(family);
  ASSERT_TRUE(expected) << expected.error().message();
  // Rows split over batches, in neither the given nor the canonical order.
  const Batches group_batches = {(*groups)->Slice(1), (*groups)->Slice(0, 1)};
  // Rows 2 and 3, then no rows, then rows 0 and 1. The first slice starts at an offset inside its
  // arrays, which decoding has to respect, and an empty batch in the middle must not end the
  // table.
  const Batches membership_batches = {(*memberships)->Slice(2), (*memberships)->Slice(0, 0),
                                      (*memberships)->Slice(0, 2)};
  const Batches selection_batches = {*selections};
  auto decoded = decode_hypothesis_records(group_batches, membership_batches, selection_batches);
  ASSERT_TRUE(decoded) << decoded.error().message();
  // The decoded family equals the replay of the original records, so decoding puts the rows in
  // canonical order whatever batches they came in.
  EXPECT_EQ(*decoded, *expected);
  EXPECT_FALSE(decoded->selections[1].selected_assertion_uuid.has_value());

  // Encoding the decoded family gives back a null for the clearing selection.
  auto again = encode_hypothesis_selections(decoded->selections);
  ASSERT_TRUE(again);
  // The clear is still at index 1: the canonical times are kAt, kAt + 3 and kAt + 5.
  EXPECT_TRUE((*again)->column(3)->IsNull(1));
  EXPECT_EQ((*again)->column(3)->null_count(), 1);

  // Tables without any batch are accepted and read as an empty family.
  auto none = decode_hypothesis_records({}, {}, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, HypothesisRecords{});
  // Zero rows still give a batch with the complete schema, so an empty table can be written and
  // read like a full one.
  const auto empty_groups = encode_hypothesis_groups({});
  const auto empty_memberships = encode_hypothesis_memberships({});
  const auto empty_selections = encode_hypothesis_selections({});
  ASSERT_TRUE(empty_groups && empty_memberships && empty_selections);
  EXPECT_EQ((*empty_groups)->num_rows(), 0);
  EXPECT_EQ((*empty_groups)->num_columns(), 5);
  EXPECT_EQ((*empty_memberships)->num_columns(), 9);
  EXPECT_EQ((*empty_selections)->num_columns(), 8);
  auto decoded_empty = decode_hypothesis_records(
      Batches{*empty_groups}, Batches{*empty_memberships}, Batches{*empty_selections});
  ASSERT_TRUE(decoded_empty);
  EXPECT_EQ(*decoded_empty, HypothesisRecords{});
}

TEST(HypothesisArrowTest, DecodingRefusesForeignRows) {
  const HypothesisRecords family = sample_family();
  const auto groups = *encode_hypothesis_groups(family.groups);
  const auto memberships = *encode_hypothesis_memberships(family.memberships);
  const auto selections = *encode_hypothesis_selections(family.selections);
  // Metadata changes no type or value, yet a schema that carries it is refused, so the comparison
  // includes it.
  const auto metadata = arrow::key_value_metadata({"k"}, {"v"});

  // The values index the array of tables built for each case.
  enum Table { kGroups, kMemberships, kSelections };
  // `make` builds the spoiled batch when its case runs, from the good batches captured by
  // reference.
  struct Case {
    const char* name;
    Table table;
    std::function<std::shared_ptr<arrow::RecordBatch>()> make;
    std::string error;
  };
  const std::string group_schema = "invalid knowledge hypothesis_group.schema: schema mismatch";
  const std::string membership_schema =
      "invalid knowledge hypothesis_membership.schema: schema mismatch";
  const std::string selection_schema =
      "invalid knowledge hypothesis_selection.schema: schema mismatch";
  // The encoder writes the unsupported version as it stands; the refusal has to come from the
  // reading side.
  auto v2 = family.groups;
  v2[1].contract_version = 2;
  // Filler for the columns with a null. The wrong tag in an operation or provenance column does
  // not matter, because the null is refused before the replay sees a record.
  const auto g1 = id(kGroup, 1);
  const auto g2 = id(kGroup, 2);
  // Faults are met in layers. The schema has to match exactly, down to time zone spelling,
  // nullability, names and metadata. Then each array's own type is checked, as a batch can carry
  // another type than its schema declares. Then come nulls and action texts row by row, and at
  // last the replay, which finds unsupported versions, bad keys and events that do not fit
  // together across the tables.
  const std::vector<Case> cases = {
      {"time zone +00:00", kGroups,
       [&] {
         return with_field(groups, 3,
                           arrow::field("recorded_at",
                                        arrow::timestamp(arrow::TimeUnit::MICRO, "+00:00"), false));
       },
       group_schema},
      {"timestamp without time zone", kSelections,
       [&] {
         return with_field(
             selections, 6,
             arrow::field("recorded_at", arrow::timestamp(arrow::TimeUnit::MICRO), false));
       },
       selection_schema},
      {"nullable where required", kMemberships,
       [&] {
         return with_field(memberships, 4, memberships->schema()->field(4)->WithNullable(true));
       },
       membership_schema},
      {"required where nullable", kSelections,
       [&] {
         return with_field(selections, 3, selections->schema()->field(3)->WithNullable(false));
       },
       selection_schema},
      {"schema metadata", kGroups, [&] { return groups->ReplaceSchemaMetadata(metadata); },
       group_schema},
      {"field metadata", kMemberships,
       [&] {
         return with_field(memberships, 0, memberships->schema()->field(0)->WithMetadata(metadata));
       },
       membership_schema},
      {"an extra column", kGroups,
       [&] { return *groups->AddColumn(5, "extra", groups->column(4)); }, group_schema},
      {"a missing column", kGroups, [&] { return *groups->RemoveColumn(1); }, group_schema},
      {"renamed column", kSelections,
       [&] { return with_field(selections, 1, selections->schema()->field(1)->WithName("op")); },
       selection_schema},
      {"question keys as binary under the registered schema", kGroups,
       [&] {
         // Two rows, as many as the batch has, so the type is the only thing wrong. Binary and
         // utf8 arrays are laid out alike, and without the type check the bytes could pass for
         // text.
         arrow::BinaryBuilder builder;
         EXPECT_TRUE(builder.Append("b").ok() && builder.Append("a").ok());
         return with_column(groups, 1, *builder.Finish());
       },
       "invalid knowledge question_key: column type mismatch"},
      {"recorded_at as int64 under the registered schema", kMemberships,
       [&] { return with_column(memberships, 7, *arrow::MakeArrayOfNull(arrow::int64(), 4)); },
       "invalid knowledge recorded_at: column type mismatch"},
      {"contract_version as int32 under the registered schema", kSelections,
       [&] { return with_column(selections, 7, *arrow::MakeArrayOfNull(arrow::int32(), 3)); },
       "invalid knowledge contract_version: column type mismatch"},
      {"a null group UUID", kGroups,
       [&] {
         return with_column(groups, 0, uuid_array({g2, std::nullopt}));
       },
       "invalid knowledge group_uuid: unexpected null UUID"},
      {"a null provenance UUID", kMemberships,
       [&] {
         return with_column(memberships, 6, uuid_array({g1, g1, std::nullopt, g1}));
       },
       "invalid knowledge provenance_uuid: unexpected null UUID"},
      {"a null operation UUID", kSelections,
       [&] {
         return with_column(selections, 1, uuid_array({g1, std::nullopt, g1}));
       },
       "invalid knowledge operation_uuid: unexpected null UUID"},
      {"action Added", kMemberships,
       [&] {
         return with_column(memberships, 4, string_array({"added", "Added", "added", "removed"}));
       },
       "invalid knowledge hypothesis_membership.action: unknown registry value"},
      {"action remove", kMemberships,
       [&] {
         return with_column(memberships, 4, string_array({"added", "added", "added", "remove"}));
       },
       "invalid knowledge hypothesis_membership.action: unknown registry value"},
      {"stored group version 2", kGroups, [&] { return *encode_hypothesis_groups(v2); },
       "invalid knowledge hypothesis_group.contract_version: unsupported version"},
      {"stored keys are checked by the replay", kGroups,
       [&] {
         // The text "a " is a proper utf8 value and gets through the column checks; the trailing
         // space is caught when the groups are replayed.
         return with_column(groups, 1, string_array({"b", "a "}));
       },
       "invalid knowledge hypothesis_group.question_key: must be non-empty bounded NFC without "
       "surrounding whitespace"},
      {"stored events are replayed across the tables: the selected assertion never joined",
       kMemberships, [&] { return memberships->Slice(3); },
       "invalid knowledge hypothesis_selection.selected_assertion_uuid: selected assertion must "
       "be a current member"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Batches tables[3] = {{groups}, {memberships}, {selections}};
    // The chosen table becomes an empty good batch followed by the spoiled one, so checking the
    // first batch alone would miss the fault.
    tables[c.table] = {tables[c.table][0]->Slice(0, 0), c.make()};
    // In the last case just event 4, the removal at kAt + 3, is left of the memberships. The
    // selection at kAt comes earlier, so it fails first and hides the removal of a non-member.
    auto decoded = decode_hypothesis_records(tables[0], tables[1], tables[2]);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), c.error);
  }
  // The tables are decoded groups first, then memberships, then selections.
  const Batches bad_groups = {groups->ReplaceSchemaMetadata(metadata)};
  const Batches bad_memberships = {memberships->ReplaceSchemaMetadata(metadata)};
  const Batches bad_selections = {selections->ReplaceSchemaMetadata(metadata)};
  // The three tables have the same fault, so the name in the error tells which one was read first.
  EXPECT_EQ(message_of(decode_hypothesis_records(bad_groups, bad_memberships, bad_selections)),
            group_schema);
  EXPECT_EQ(message_of(decode_hypothesis_records({}, bad_memberships, bad_selections)),
            membership_schema);
  // A membership table given where the groups belong is refused by its schema.
  EXPECT_EQ(message_of(decode_hypothesis_records(Batches{memberships}, {}, {})), group_schema);
}

// A large table is decoded in ranges side by side: the records are the table's, and of several
// faults the one answered is the one decoding row by row, batch by batch, meets first.
TEST(HypothesisArrowTest, LargeTablesDecodeAsRowByRow) {
  constexpr uint64_t kEvents = 50'000;  // several ranges in one batch
  HypothesisRecords family;
  family.groups = {group(1, "a")};
  for (uint64_t n = 1; n <= kEvents; ++n) {
    // Every event adds a new assertion in its own operation and microsecond, so the family is
    // valid and its order is the row order.
    family.memberships.push_back(member(n, n, 1, n, kAdded, kAt + static_cast<int64_t>(n)));
  }
  const auto groups = *encode_hypothesis_groups(family.groups);
  const auto memberships = *encode_hypothesis_memberships(family.memberships);
  const auto expected = replay(family);
  ASSERT_TRUE(expected) << expected.error().message();
  // Row 49,993, which leaves seven rows for the second batch: one batch large enough to be divided
  // and one tiny one.
  const auto cut = static_cast<int64_t>(kEvents) - 7;
  const Batches group_batches = {groups};
  auto decoded = decode_hypothesis_records(
      group_batches, Batches{memberships->Slice(0, cut), memberships->Slice(cut)}, {});
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, *expected);

  // One fault: a column replaced by one that differs at one row.
  enum Column { kOperationUuid = 1, kAssertionUuid = 3, kAction = 4 };
  struct Fault {
    Column column;
    int64_t row;  // in the whole table
  };
  // Rebuilds the affected columns one fault after another and then splits the batch, so the row of
  // a fault counts from the start of the table and not of its batch.
  const auto faulty = [&](const std::vector<Fault>& faults) {
    // Copies the pointer, not the data. with_column makes new batches, so the good one is not
    // altered.
    auto batch = memberships;
    for (const Fault& f : faults) {
      const int c = static_cast<int>(f.column);
      if (f.column == kAction) {
        std::vector<std::string> actions(kEvents, "added");
        const auto& current = static_cast<const arrow::StringArray&>(*batch->column(c));
        // Starts from the values as they are now, so an earlier fault in the same column is kept
        // when a second one is added.
        for (int64_t r = 0; r < current.length(); ++r) {
          actions[static_cast<size_t>(r)] = current.GetString(r);
        }
        actions[static_cast<size_t>(f.row)] = "Added";
        batch = with_column(batch, c, string_array(actions));
        continue;
      }
      const auto& current = static_cast<const arrow::FixedSizeBinaryArray&>(*batch->column(c));
      std::vector<std::optional<Uuid>> uuids;
      for (int64_t r = 0; r < current.length(); ++r) {
        // A null has no bytes to read; it is carried over as an empty optional, which becomes a
        // null again.
        if (current.IsNull(r)) {
          uuids.emplace_back();
        } else {
          uuids.push_back(Uuid::from_bytes({current.GetValue(r), 16}).value());
        }
      }
      uuids[static_cast<size_t>(f.row)] = std::nullopt;
      batch = with_column(batch, c, uuid_array(uuids));
    }
    const Batches split = {batch->Slice(0, cut), batch->Slice(cut)};
    return decode_hypothesis_records(group_batches, split, {});
  };
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    Fault first;
  };
  // `first` is the fault that a reading row by row would meet. Row 20,000 comes before row 40,000
  // and row 16,999 before 17,000. In one row the operation in column 1 comes before the action in
  // column 4. Across batches, row cut - 1 = 49,992 is in the first batch and wins over 49,996.
  const std::vector<Case> cases = {
      {"a later range's fault beside an earlier range's",
       {{kAction, 40'000}, {kAssertionUuid, 20'000}},
       {kAssertionUuid, 20'000}},
      {"two faults in one range", {{kOperationUuid, 17'000}, {kAction, 16'999}}, {kAction, 16'999}},
      {"one row's two faults: its columns in order", {{kAction, 33'000}, {kOperationUuid, 33'000}},
       {kOperationUuid, 33'000}},
      {"the second batch's fault beside the first's",
       {{kOperationUuid, cut + 3}, {kAction, cut - 1}},
       {kAction, cut - 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Decodes with the expected fault alone to get its text. The three columns give different
    // errors, so equal texts mean that the same fault was answered.
    const auto alone = faulty({c.first});
    ASSERT_FALSE(alone);
    const auto both = faulty(c.faults);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message(), alone.error().message());
  }
  // A later batch's schema fault answers after an earlier batch's row fault.
  const auto metadata = arrow::key_value_metadata({"k"}, {"v"});
  // Every row of the action column is wrong, so the first batch fails at its first row.
  auto rows_fault = with_column(memberships, kAction,
                                string_array(std::vector<std::string>(kEvents, "remove")));
  // The second batch has good rows but extra schema metadata. The row error is expected, so
  // schemas are not all compared ahead of the first batch's rows.
  const Batches mixed = {rows_fault->Slice(0, cut),
                         memberships->Slice(cut)->ReplaceSchemaMetadata(metadata)};
  EXPECT_EQ(message_of(decode_hypothesis_records(group_batches, mixed, {})),
            "invalid knowledge hypothesis_membership.action: unknown registry value");
}

// ---- Schemas and table specs --------------------------------------------------------------------

TEST(HypothesisSchemaTest, DescriptorsSchemasAndTableSpecs) {
  // What is expected of one table. The schema and its fingerprint are references to the shared
  // objects, so the comparison of addresses further down means something.
  struct Table {
    std::string descriptor;
    size_t length;
    const std::shared_ptr<arrow::Schema>& schema;
    const Sha256Digest& fingerprint;
    std::vector<std::pair<const char*, bool>> uuid_fields;  // UUID columns before recorded_at,
                                                            // with their nullability
    int text_at;                                            // position of the utf8 column
    const char* text_name;
  };
  // A descriptor gives the record name and version, then each column as name, type and
  // nullability, parted by bars. Its bytes are what the fingerprint covers, so renaming,
  // reordering or loosening a column changes the fingerprint. The selection table has the one
  // nullable column and no text column, hence the position -1.
  const std::vector<Table> tables = {
      {"hypothesis_group/1|group_uuid:fixed[16]:required|question_key:utf8:required|"
       "provenance_uuid:fixed[16]:required|recorded_at:timestamp_us_utc:required|"
       "contract_version:u32:required",
       178,
       hypothesis_group_schema(),
       hypothesis_group_schema_fingerprint(),
       {{"group_uuid", false}, {"provenance_uuid", false}},
       1,
       "question_key"},
      {"hypothesis_membership/1|membership_event_uuid:fixed[16]:required|operation_uuid:fixed["
       "16]:required|group_uuid:fixed[16]:required|assertion_uuid:fixed[16]:required|action:"
       "utf8:required|reasoning_uuid:fixed[16]:required|provenance_uuid:fixed[16]:required|"
       "recorded_at:timestamp_us_utc:required|contract_version:u32:required",
       320,
       hypothesis_membership_schema(),
       hypothesis_membership_schema_fingerprint(),
       {{"membership_event_uuid", false},
        {"operation_uuid", false},
        {"group_uuid", false},
        {"assertion_uuid", false},
        {"reasoning_uuid", false},
        {"provenance_uuid", false}},
       4,
       "action"},
      {"hypothesis_selection/1|selection_event_uuid:fixed[16]:required|operation_uuid:fixed[16]"
       ":required|group_uuid:fixed[16]:required|selected_assertion_uuid:fixed[16]:nullable|"
       "reasoning_uuid:fixed[16]:required|provenance_uuid:fixed[16]:required|recorded_at:"
       "timestamp_us_utc:required|contract_version:u32:required",
       306,
       hypothesis_selection_schema(),
       hypothesis_selection_schema_fingerprint(),
       {{"selection_event_uuid", false},
        {"operation_uuid", false},
        {"group_uuid", false},
        {"selected_assertion_uuid", true},
        {"reasoning_uuid", false},
        {"provenance_uuid", false}},
       -1,
       ""},
  };
  for (const auto& t : tables) {
    // Takes the part before the first bar, for example "hypothesis_group/1".
    SCOPED_TRACE(t.descriptor.substr(0, t.descriptor.find('|')));
    // The descriptors are written as joined pieces; a character lost or doubled at a seam shows
    // here as a wrong length, before the less telling fingerprint does.
    EXPECT_EQ(t.descriptor.size(), t.length);
    const std::vector<uint8_t> bytes(t.descriptor.begin(), t.descriptor.end());
    EXPECT_EQ(t.fingerprint, expected_fingerprint("knotwright/schema", bytes));

    arrow::FieldVector fields;
    for (const auto& [name, nullable] : t.uuid_fields) {
      // Slips the text column in when its position is reached. For memberships that is after four
      // UUID columns, so "action" lands at index 4 and the reasoning at 5. A position of -1
      // matches no size, so nothing is added.
      if (static_cast<int>(fields.size()) == t.text_at) {
        fields.push_back(arrow::field(t.text_name, arrow::utf8(), false));
      }
      fields.push_back(arrow::field(name, arrow::fixed_size_binary(16), nullable));
    }
    // Time and version close all three tables, so they are added here and not listed per table.
    fields.push_back(
        arrow::field("recorded_at", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), false));
    fields.push_back(arrow::field("contract_version", arrow::uint32(), false));
    EXPECT_TRUE(t.schema->Equals(arrow::Schema(fields), /*check_metadata=*/true))
        << t.schema->ToString();
    EXPECT_EQ(t.schema->metadata(), nullptr);
  }
  // Built once and shared.
  EXPECT_EQ(hypothesis_group_schema().get(), hypothesis_group_schema().get());
  // The fingerprint is handed out by reference to one object, so callers can keep the reference.
  EXPECT_EQ(&hypothesis_selection_schema_fingerprint(), &hypothesis_selection_schema_fingerprint());

  // The specs come in the order groups, memberships, selections, and the loop below uses one index
  // for the specs, the names, the registries and the tables above.
  const auto specs = hypothesis_table_specs();
  ASSERT_EQ(specs.size(), 3u);
  using Registries = std::vector<std::pair<std::string_view, uint32_t>>;
  using Columns = std::vector<std::string_view>;
  // Table name and identity column. The identity is expected again as the unique key and as the
  // second sort key.
  const std::vector<std::pair<const char*, const char*>> names = {
      {"hypothesis_groups", "group_uuid"},
      {"hypothesis_membership_events", "membership_event_uuid"},
      {"hypothesis_selection_events", "selection_event_uuid"}};
  // Just the membership table lists membership_action, the registry of the values in its action
  // column.
  const std::vector<Registries> registries = {
      {{"hypothesis_key_policy", 1}},
      {{"hypothesis_state_policy", 1}, {"membership_action", 1}},
      {{"hypothesis_state_policy", 1}}};
  for (size_t i = 0; i < specs.size(); ++i) {
    const auto& spec = specs[i];
    SCOPED_TRACE(names[i].first);
    EXPECT_EQ(spec.namespace_name, "epistemic");
    EXPECT_EQ(spec.table, names[i].first);
    // The spec refers to the shared schema object itself, so it cannot differ from what the
    // encoders and the decoder use.
    EXPECT_EQ(spec.schema.get(), tables[i].schema.get());
    EXPECT_EQ(spec.schema_fingerprint, tables[i].fingerprint);
    EXPECT_EQ(spec.closed_value_registries, registries[i]);
    // The same order that the replay gives its lists: time first, then the UUID to settle ties.
    EXPECT_EQ(spec.sort_keys, (Columns{"recorded_at", names[i].second}));
    EXPECT_EQ(spec.unique_key_columns, (Columns{names[i].second}));
    EXPECT_EQ(spec.identity_column, names[i].second);
    EXPECT_EQ(spec.owner, "knotwright-knowledge");
    EXPECT_EQ(spec.per_table_number, 779u);
    // The limit that the replay enforces, as its error texts give the same 1000000.
    EXPECT_EQ(spec.row_limit, 1'000'000u);
    EXPECT_EQ(spec.record_version, 1u);
    EXPECT_EQ(spec.capability_version, 1u);
    EXPECT_EQ(spec.fingerprint_domain, FingerprintDomain::kSchema);
  }
}

}  // namespace
}  // namespace kw::knowledge::hypothesis_records_test
