/*
 * Runs the engine's hypothesis calls against a small prepared project: creating groups, recording
 * membership and selection events, removing a selected member, and reading or listing the result.
 * HypothesisProject supplies two assertions with reasoning and one group, and its builder methods
 * return requests that are valid until a test changes them. Events build on one another, so order
 * matters: a group comes before its members, and a member is added before it is selected or
 * removed. Replays and conflicts are provoked by sending a request again, either unchanged or with
 * one field altered.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/knowledge/hypothesis_requests.h"
#include "api/knowledge/knowledge_test_util.h"
#include "knowledge/hypothesis/hypothesis_tables.h"

namespace kw::api::hypothesis_verbs_test {
namespace {

using knowledge::MembershipAction;
using testing::Batch;
using testing::expect_error;
using testing::KnowledgeProject;
using testing::next_token;
using testing::page;
using testing::texts;
using testing::time_at;
using testing::uuid_at;

// A project with one group and two candidate assertions, each with a reasoning record.
struct HypothesisProject {
  // Members are initialized in declaration order, and the initializers below depend on it: x and y
  // need p, the two reasoning records need p and their assertion, and the constructor body needs x
  // and group. Moving a member up or down can make an initializer use something not yet built.
  KnowledgeProject p;
  KnowledgeProject::Created x = p.create_assertion();
  KnowledgeProject::Created y = p.create_assertion();
  Uuid x_reasoning = reason(x);
  Uuid y_reasoning = reason(y);
  Uuid group = Uuid::new_v7();

  HypothesisProject() {
    auto created = p.engine.create_hypothesis_group(group_request(group, "who founded it"));
    EXPECT_TRUE(created) << created.error();
  }

  // Records one reasoning about the given assertion, citing the assertion's own provenance event,
  // and returns its UUID. Membership and selection requests have to name such a record.
  Uuid reason(const KnowledgeProject::Created& a) {
    RecordReasoningRequest request{Uuid::new_v7(),
                                   Uuid::new_v7(),
                                   a.assertion_uuid,
                                   knowledge::ReasoningKind::kLogicalInference,
                                   knowledge::ReasoningContentFormat::kTextPlain,
                                   "because",
                                   a.provenance_uuid,
                                   std::nullopt,
                                   std::nullopt};
    auto recorded = p.engine.record_reasoning(request);
    EXPECT_TRUE(recorded) << recorded.error();
    return request.reasoning_uuid;
  }
  // The operation UUID is new on each call while the group UUID and key come from the caller, so
  // passing the same pair twice yields a replay under another operation.
  CreateHypothesisGroupRequest group_request(const Uuid& uuid, std::string key) const {
    return {Uuid::new_v7(), uuid, std::move(key), x.provenance_uuid, std::nullopt};
  }
  // Assertion and reasoning are passed separately so that a test can pair one assertion with the
  // reasoning of the other and have it refused.
  RecordHypothesisMembershipRequest add(const KnowledgeProject::Created& a,
                                        const Uuid& reasoning) const {
    return {Uuid::new_v7(), Uuid::new_v7(),    group,        a.assertion_uuid,
            MembershipAction::kAdded, reasoning, a.provenance_uuid, std::nullopt};
  }
  // Reasoning and provenance are those of x whichever assertion is passed.
  RecordHypothesisSelectionRequest select(std::optional<Uuid> assertion) const {
    return {Uuid::new_v7(), Uuid::new_v7(), group, x_reasoning, x.provenance_uuid,
            assertion,      std::nullopt};
  }
  // Draws three UUIDs, for the operation, the membership event and the selection event, since a
  // removal writes two events at once. Leaving out the selected assertion makes the selection
  // event a clearing one.
  RemoveHypothesisMemberRequest removal(const KnowledgeProject::Created& a, const Uuid& reasoning,
                                        std::optional<Uuid> selected = std::nullopt) const {
    return {Uuid::new_v7(), Uuid::new_v7(),    Uuid::new_v7(), group, a.assertion_uuid,
            reasoning,      a.provenance_uuid, selected,       std::nullopt};
  }
};

TEST(HypothesisVerbsTest, GroupsReplayAndRefuseTakenIdentitiesAndBadKeys) {
  HypothesisProject h;
  auto& engine = h.p.engine;
  const Uuid before = h.p.current();
  // The same group under another operation answers with the stored row.
  auto again = h.group_request(h.group, "who founded it");
  auto replayed = engine.create_hypothesis_group(again);
  ASSERT_TRUE(replayed) << replayed.error();
  EXPECT_EQ(uuid_at(**replayed, "group_uuid"), h.group);
  EXPECT_EQ(h.p.current(), before);

  // Six bytes, far below the length limit, so only its normal form can be the reason for refusing
  // it.
  const std::string decomposed = "cafe\xcc\x81";  // e + combining acute: not NFC
  struct Case {
    const char* name;
    CreateHypothesisGroupRequest request;
    std::string message;  // empty: accepted
    std::string code;
  };
  // The first two cases show that a known group UUID is compared with the stored content before
  // the key is validated: " spaced" is a bad key, yet the conflict is reported. The limit is
  // counted in bytes, with 1024 accepted and 1025 refused. Provenance must exist, and an actor, if
  // given, must match the one of that event.
  const std::vector<Case> cases = {
      {"reused group UUID", h.group_request(h.group, "another question"),
       "group UUID was reused for different content", "KW_IDEMPOTENCY_CONFLICT"},
      {"reused UUID with a bad key: the conflict first", h.group_request(h.group, " spaced"),
       "group UUID was reused for different content", "KW_IDEMPOTENCY_CONFLICT"},
      {"key taken", h.group_request(Uuid::new_v7(), "who founded it"),
       "canonical question key already belongs to a group", "KW_IDEMPOTENCY_CONFLICT"},
      {"1024 bytes", h.group_request(Uuid::new_v7(), std::string(1024, 'k')), "", ""},
      {"1025 bytes", h.group_request(Uuid::new_v7(), std::string(1025, 'k')),
       "invalid knowledge hypothesis_group.question_key: must be non-empty bounded NFC without "
       "surrounding whitespace",
       "KW_VALIDATION"},
      {"decomposed", h.group_request(Uuid::new_v7(), decomposed),
       "invalid knowledge hypothesis_group.question_key: must be non-empty bounded NFC without "
       "surrounding whitespace",
       "KW_VALIDATION"},
      {"trailing line break", h.group_request(Uuid::new_v7(), "why\n"),
       "invalid knowledge hypothesis_group.question_key: must be non-empty bounded NFC without "
       "surrounding whitespace",
       "KW_VALIDATION"},
      {"nil operation", {Uuid(), Uuid::new_v7(), "q", h.x.provenance_uuid, std::nullopt},
       "operation_uuid must not be nil", "KW_VALIDATION"},
      {"unknown provenance", {Uuid::new_v7(), Uuid::new_v7(), "q", Uuid::new_v7(), std::nullopt},
       "provenance was not found", "KW_NOT_FOUND"},
      {"another actor than the event's",
       {Uuid::new_v7(), Uuid::new_v7(), "q", h.x.provenance_uuid, Uuid::new_v7()},
       "actor_uuid does not match the provenance event", "KW_VALIDATION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = engine.create_hypothesis_group(c.request);
    if (c.message.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      expect_error(result, c.message, c.code);
    }
  }
}

TEST(HypothesisVerbsTest, MembershipSelectionAndPairedRemoval) {
  HypothesisProject h;
  auto& engine = h.p.engine;
  // Kept in a variable because the replay and the flipped request below need the same event UUID;
  // another call to add would draw a new one.
  const auto add_x = h.add(h.x, h.x_reasoning);
  ASSERT_TRUE(engine.record_hypothesis_membership(add_x));
  ASSERT_TRUE(engine.record_hypothesis_membership(h.add(h.y, h.y_reasoning)));
  ASSERT_TRUE(engine.record_hypothesis_selection(h.select(h.x.assertion_uuid)));

  // A repeat answers with the stored row; the other action under its UUID is a conflict.
  const Uuid before = h.p.current();
  auto replayed = engine.record_hypothesis_membership(add_x);
  ASSERT_TRUE(replayed) << replayed.error();
  EXPECT_EQ(h.p.current(), before);
  auto flipped = add_x;
  flipped.action = MembershipAction::kRemoved;

  auto bundle = h.removal(h.x, h.x_reasoning);
  // Both variants keep the membership event UUID of the bundle and are sent only after it is
  // stored. This one has a new selection event UUID, so just one of its two events is known; the
  // next one has both UUIDs known but selects y instead of clearing.
  auto partial = bundle;
  partial.selection_event_uuid = Uuid::new_v7();
  auto changed = bundle;
  changed.selected_assertion_uuid = h.y.assertion_uuid;
  auto nil_selected = h.select(Uuid());
  auto other_reasoning = h.add(h.x, h.y_reasoning);  // y's reasoning on x

  // The selected member leaves only with a selection event of its own operation.
  RecordHypothesisMembershipRequest bare_removal = h.add(h.x, h.x_reasoning);
  bare_removal.action = MembershipAction::kRemoved;
  expect_error(engine.record_hypothesis_membership(bare_removal),
               "invalid knowledge hypothesis_membership.action: selected-member removal requires "
               "a paired explicit selection event",
               "KW_VALIDATION");
  expect_error(engine.record_hypothesis_membership(flipped),
               "membership event UUID was reused for different content",
               "KW_IDEMPOTENCY_CONFLICT");
  expect_error(engine.record_hypothesis_selection(nil_selected),
               "selected_assertion_uuid must not be nil", "KW_VALIDATION");
  expect_error(engine.record_hypothesis_membership(other_reasoning), "reasoning was not found",
               "KW_NOT_FOUND");

  auto removed = engine.remove_hypothesis_member(bundle);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE((*removed)->schema()->Equals(*knowledge::hypothesis_membership_schema()));
  EXPECT_EQ(uuid_at(**removed, "membership_event_uuid"), bundle.membership_event_uuid);
  // By now x is no longer a member, yet the same bundle must answer with the stored row instead of
  // failing.
  auto repeated = engine.remove_hypothesis_member(bundle);
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_TRUE((*repeated)->Equals(**removed));
  expect_error(engine.remove_hypothesis_member(partial),
               "member-removal bundle is only partially replayed", "KW_IDEMPOTENCY_CONFLICT");
  expect_error(engine.remove_hypothesis_member(changed),
               "member-removal bundle identity was reused for different content",
               "KW_IDEMPOTENCY_CONFLICT");

  // y remains; the removal's clear event is the current selection row.
  auto members = engine.hypothesis_members(h.group);
  ASSERT_TRUE(members) << members.error();
  ASSERT_EQ((*members)->num_rows(), 1);
  EXPECT_EQ(uuid_at(**members, "assertion_uuid"), h.y.assertion_uuid);
  // Clearing does not empty the result: the group still has one current selection row, whose
  // selected assertion is null.
  auto selection = engine.hypothesis_selection(h.group);
  ASSERT_TRUE(selection) << selection.error();
  ASSERT_EQ((*selection)->num_rows(), 1);
  EXPECT_EQ(uuid_at(**selection, "selection_event_uuid"), bundle.selection_event_uuid);
  EXPECT_TRUE((*selection)->GetColumnByName("selected_assertion_uuid")->IsNull(0));

  // Re-added, x is listed by its second added event.
  const auto readd = h.add(h.x, h.x_reasoning);
  ASSERT_TRUE(engine.record_hypothesis_membership(readd));
  members = engine.hypothesis_members(h.group);
  ASSERT_TRUE(members);
  ASSERT_EQ((*members)->num_rows(), 2);
  bool found = false;
  // Searches for x because the order of the members is not something this test settles.
  for (int64_t i = 0; i < 2; ++i) {
    if (uuid_at(**members, "assertion_uuid", i) == h.x.assertion_uuid) {
      EXPECT_EQ(uuid_at(**members, "membership_event_uuid", i), readd.membership_event_uuid);
      found = true;
    }
  }
  EXPECT_TRUE(found);

  for (const Uuid& unknown : {Uuid::new_v7()}) {
    auto none = engine.hypothesis_members(unknown);
    ASSERT_TRUE(none);
    EXPECT_EQ((*none)->num_rows(), 0);
  }
  expect_error(engine.hypothesis_selection(Uuid()), "group_uuid must not be nil", "KW_VALIDATION");
}

TEST(HypothesisVerbsTest, EventsFollowTheirGroupWhenTheClockStepsBack) {
  HypothesisProject h;
  auto groups = h.p.engine.list_hypothesis_groups(std::nullopt, page());
  ASSERT_TRUE(groups);
  const int64_t group_at = time_at(**groups, "recorded_at");
  // The clock is set to 5,000,000 units before the group's timestamp and is not moved forward
  // afterwards, so taking its reading as it stands would date both events before their group.
  auto now = std::make_shared<int64_t>(group_at - 5'000'000);
  h.p.fix_clock(now);
  auto added = h.p.engine.record_hypothesis_membership(h.add(h.x, h.x_reasoning));
  ASSERT_TRUE(added) << added.error();
  EXPECT_GT(time_at(**added, "recorded_at"), group_at);
  auto selected = h.p.engine.record_hypothesis_selection(h.select(h.x.assertion_uuid));
  ASSERT_TRUE(selected) << selected.error();
  // Both events are written under the same clock reading, so the later one has to be placed after
  // the earlier one explicitly; equal timestamps would fail.
  EXPECT_GT(time_at(**selected, "recorded_at"), time_at(**added, "recorded_at"));
}

TEST(HypothesisVerbsTest, ListsFilterAndPage) {
  HypothesisProject h;
  auto& engine = h.p.engine;
  ASSERT_TRUE(engine.create_hypothesis_group(h.group_request(Uuid::new_v7(), "second")));
  ASSERT_TRUE(engine.record_hypothesis_membership(h.add(h.x, h.x_reasoning)));
  ASSERT_TRUE(engine.record_hypothesis_membership(h.add(h.y, h.y_reasoning)));

  // Two groups exist and the page holds two, so a page that is exactly full must not offer a token
  // to an empty next page.
  auto exact = engine.list_hypothesis_groups(std::nullopt, page(2));
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ((*exact)->num_rows(), 2);
  EXPECT_FALSE(next_token(**exact));
  auto first = engine.list_hypothesis_membership(h.group, std::nullopt, page(1));
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ((*first)->num_rows(), 1);
  const auto token = next_token(**first);
  ASSERT_TRUE(token);
  auto second = engine.list_hypothesis_membership(h.group, std::nullopt, page(1, token));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)->num_rows(), 1);
  EXPECT_FALSE(next_token(**second));

  struct Case {
    const char* name;
    Batch result;
    int64_t rows;
  };
  // The reads run while this list is built, before the selection further down is recorded; that is
  // why the selection list is still empty. The key filter does not trim, so " second" finds
  // nothing. A nil group filter gives no rows here and is not refused, unlike a nil group in
  // hypothesis_selection.
  const std::vector<Case> cases = {
      {"key compared as bytes", engine.list_hypothesis_groups(" second", page()), 0},
      {"key found", engine.list_hypothesis_groups("second", page()), 1},
      {"both filters", engine.list_hypothesis_membership(h.group, h.y.assertion_uuid, page()), 1},
      {"nil filter matches nothing", engine.list_hypothesis_membership(Uuid(), std::nullopt, page()),
       0},
      {"no selections yet", engine.list_hypothesis_selection(h.group, page()), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.result) << c.result.error();
    EXPECT_EQ((*c.result)->num_rows(), c.rows);
  }
  // A token of an older generation is refused once the project moved on.
  ASSERT_TRUE(engine.record_hypothesis_selection(h.select(h.x.assertion_uuid)));
  EXPECT_FALSE(engine.list_hypothesis_membership(h.group, std::nullopt, page(1, token)));
}

}  // namespace
}  // namespace kw::api::hypothesis_verbs_test
