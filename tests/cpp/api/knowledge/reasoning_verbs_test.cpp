#include <arrow/api.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/knowledge/knowledge_test_util.h"

namespace kw::api {
namespace {

using knowledge::ReasoningContentFormat;
using knowledge::ReasoningKind;
using testing::Batch;
using testing::expect_error;
using testing::KnowledgeProject;
using testing::next_token;
using testing::page;
using testing::RefusalCase;
using testing::time_at;
using testing::uuid_at;

RecordReasoningRequest reasoning_request(const KnowledgeProject::Created& assertion,
                                         std::string content = "because") {
  return {Uuid::new_v7(),
          Uuid::new_v7(),
          assertion.assertion_uuid,
          ReasoningKind::kLogicalInference,
          ReasoningContentFormat::kTextPlain,
          std::move(content),
          assertion.provenance_uuid,
          std::nullopt,
          std::nullopt};
}

TEST(ReasoningVerbsTest, RecordsAmendEarlierOnesOfTheirAssertion) {
  KnowledgeProject p;
  const auto assertion = p.create_assertion();
  std::vector<Uuid> chain;
  for (int i = 0; i < 3; ++i) {
    auto request = reasoning_request(assertion, "step " + std::to_string(i));
    if (!chain.empty()) request.supersedes_reasoning_uuid = chain.back();
    auto recorded = p.engine.record_reasoning(request);
    ASSERT_TRUE(recorded) << recorded.error();
    EXPECT_TRUE((*recorded)->schema()->Equals(*knowledge::reasoning_schema(), true));
    chain.push_back(request.reasoning_uuid);
  }
  auto history = p.engine.list_reasoning(assertion.assertion_uuid, page());
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ((*history)->num_rows(), 3);
  for (int64_t i = 0; i < 3; ++i) EXPECT_EQ(uuid_at(**history, "reasoning_uuid", i), chain[i]);
  auto one = p.engine.reasoning(chain[1], nullptr);
  ASSERT_TRUE(one) << one.error();
  EXPECT_TRUE((*one)->Equals(*(*history)->Slice(1, 1)));
  auto other = p.engine.list_reasoning(p.create_assertion().assertion_uuid, page());
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->num_rows(), 0);
  EXPECT_FALSE(next_token(**other));
}

TEST(ReasoningVerbsTest, RefusedRecordsPublishNothing) {
  KnowledgeProject p;
  const Uuid actor = Uuid::new_v7();
  const auto assertion = p.create_assertion(actor);
  const auto without_actor = p.create_assertion();
  const auto other = p.create_assertion();
  auto earlier = reasoning_request(assertion);
  ASSERT_TRUE(p.engine.record_reasoning(earlier));
  auto of_other = reasoning_request(other);
  ASSERT_TRUE(p.engine.record_reasoning(of_other));
  const std::string largest(knowledge::kReasoningContentLimit, 'a');
  const std::vector<RefusalCase<RecordReasoningRequest>> cases = {
      {"nil operation and reasoning",
       [](auto& r) {
         r.operation_uuid = Uuid();
         r.reasoning_uuid = Uuid();
       },
       "operation_uuid must not be nil", "KW_VALIDATION"},
      {"nil actor and assertion",
       [](auto& r) {
         r.actor_uuid = Uuid();
         r.assertion_uuid = Uuid();
       },
       "actor_uuid must not be nil", "KW_VALIDATION"},
      {"nil reasoning", [](auto& r) { r.reasoning_uuid = Uuid(); },
       "reasoning_uuid must not be nil", "KW_VALIDATION"},
      {"nil assertion", [](auto& r) { r.assertion_uuid = Uuid(); },
       "assertion_uuid must not be nil", "KW_VALIDATION"},
      {"nil provenance and amendment",
       [](auto& r) {
         r.provenance_uuid = Uuid();
         r.supersedes_reasoning_uuid = Uuid();
       },
       "provenance_uuid must not be nil", "KW_VALIDATION"},
      {"nil amendment", [](auto& r) { r.supersedes_reasoning_uuid = Uuid(); },
       "supersedes_reasoning_uuid must not be nil", "KW_VALIDATION"},
      {"unknown assertion", [](auto& r) { r.assertion_uuid = Uuid::new_v7(); },
       "assertion was not found", "KW_NOT_FOUND"},
      {"unknown provenance event", [](auto& r) { r.provenance_uuid = Uuid::new_v7(); },
       "provenance event was not found", "KW_NOT_FOUND"},
      {"another actor's event", [](auto& r) { r.actor_uuid = Uuid::new_v7(); },
       "actor_uuid does not match the provenance event", "KW_VALIDATION"},
      {"an actor for an event without one",
       [&](auto& r) {
         r.provenance_uuid = without_actor.provenance_uuid;
         r.actor_uuid = actor;
       },
       "actor_uuid does not match the provenance event", "KW_VALIDATION"},
      {"version-4 reasoning", [](auto& r) { r.reasoning_uuid = Uuid::new_v4(); },
       "invalid knowledge reasoning_uuid: must be UUIDv7", "KW_VALIDATION"},
      {"amends itself", [](auto& r) { r.supersedes_reasoning_uuid = r.reasoning_uuid; },
       "invalid knowledge reasoning.supersedes_reasoning_uuid: self-link is forbidden",
       "KW_VALIDATION"},
      {"amends a record not written", [](auto& r) { r.supersedes_reasoning_uuid = Uuid::new_v7(); },
       "dangling knowledge reference: supersedes_reasoning_uuid", "KW_NOT_FOUND"},
      {"amends another assertion's record",
       [&](auto& r) { r.supersedes_reasoning_uuid = of_other.reasoning_uuid; },
       "invalid knowledge reasoning.supersedes_reasoning_uuid: cross-assertion amendment is "
       "forbidden",
       "KW_VALIDATION"},
      {"empty content", [](auto& r) { r.content.clear(); },
       "invalid knowledge reasoning.content: must not be empty", "KW_VALIDATION"},
      {"JSON followed by text",
       [](auto& r) {
         r.content_format = ReasoningContentFormat::kApplicationJson;
         r.content = "{} x";
       },
       "invalid knowledge reasoning.content: must be valid JSON", "KW_VALIDATION"},
      {"text that is not UTF-8", [](auto& r) { r.content = "\xff\xfe"; },
       "invalid knowledge reasoning.content: must be UTF-8", "KW_VALIDATION"},
      {"content of 65537 bytes", [&](auto& r) { r.content = largest + "b"; },
       "knowledge reasoning.content row limit exceeded: observed 65537, limit 65536",
       "KW_RESOURCE_LIMIT"},
  };
  const Uuid before = p.current();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = reasoning_request(assertion);
    c.edit(request);
    expect_error(p.engine.record_reasoning(request), c.message, c.code);
    EXPECT_EQ(p.current(), before);
  }
  // The actor of the event itself, JSON with a trailing line feed, and the largest content.
  auto own_actor = reasoning_request(assertion);
  own_actor.actor_uuid = actor;
  EXPECT_TRUE(p.engine.record_reasoning(own_actor));
  auto json = reasoning_request(assertion, "{}\n");
  json.content_format = ReasoningContentFormat::kApplicationJson;
  EXPECT_TRUE(p.engine.record_reasoning(json));
  EXPECT_TRUE(p.engine.record_reasoning(reasoning_request(assertion, largest)));
}

TEST(ReasoningVerbsTest, ARepeatedRecordReplaysAndOtherContentConflicts) {
  KnowledgeProject p;
  const auto assertion = p.create_assertion();
  auto amended = reasoning_request(assertion);
  ASSERT_TRUE(p.engine.record_reasoning(amended));
  auto request = reasoning_request(assertion, "because\n");
  request.supersedes_reasoning_uuid = amended.reasoning_uuid;
  auto first = p.engine.record_reasoning(request);
  ASSERT_TRUE(first) << first.error();
  const Uuid published = p.current();
  struct Case {
    const char* name;
    std::function<void(RecordReasoningRequest&)> edit;
    bool replay;
  };
  const std::vector<Case> cases = {
      {"another operation", [](auto& r) { r.operation_uuid = Uuid::new_v7(); }, true},
      {"no trailing line feed", [](auto& r) { r.content = "because"; }, false},
      {"other format", [](auto& r) { r.content_format = ReasoningContentFormat::kTextMarkdown; },
       false},
      {"other kind", [](auto& r) { r.kind = ReasoningKind::kDecisionRationale; }, false},
      {"no amendment", [](auto& r) { r.supersedes_reasoning_uuid.reset(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto again = request;
    c.edit(again);
    auto result = p.engine.record_reasoning(again);
    if (c.replay) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_TRUE((*result)->Equals(**first));
    } else {
      expect_error(result, "reasoning UUID was reused for different canonical content",
                   "KW_IDEMPOTENCY_CONFLICT");
    }
    EXPECT_EQ(p.current(), published);
  }
}

TEST(ReasoningVerbsTest, ReadsRefuseBadArguments) {
  KnowledgeProject p;
  CancellationToken cancelled;
  cancelled.cancel();
  struct Case {
    const char* name;
    std::function<Batch()> read;
    std::string message;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"nil lookup", [&] { return p.engine.reasoning(Uuid(), nullptr); },
       "reasoning_uuid must not be nil", "KW_VALIDATION"},
      {"unknown", [&] { return p.engine.reasoning(Uuid::new_v7(), nullptr); },
       "reasoning record was not found", "KW_NOT_FOUND"},
      {"cancelled", [&] { return p.engine.reasoning(Uuid::new_v7(), &cancelled); },
       "operation was cancelled", "KW_CANCELLED"},
      {"nil filter", [&] { return p.engine.list_reasoning(Uuid(), page()); },
       "assertion_uuid must not be nil", "KW_VALIDATION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(c.read(), c.message, c.code);
  }
}

TEST(ReasoningVerbsTest, TheSecondEngineOnOneGenerationPublishesNothing) {
  KnowledgeProject p;
  const auto assertion = p.create_assertion();
  auto other = KnotWright::open(p.root().string(), {});
  ASSERT_TRUE(other);
  ASSERT_TRUE(p.engine.record_reasoning(reasoning_request(assertion)));
  const Uuid published = p.current();
  expect_error(other->record_reasoning(reasoning_request(assertion)),
               "project generation changed before reasoning publication",
               "KW_IDEMPOTENCY_CONFLICT");
  EXPECT_EQ(p.current(), published);
}

TEST(ReasoningVerbsTest, AClockSteppingBackStillOrdersTheHistory) {
  KnowledgeProject p;
  const auto assertion = p.create_assertion();
  auto now = std::make_shared<int64_t>(1'000);  // long before the assertion
  p.fix_clock(now);
  auto first = p.engine.record_reasoning(reasoning_request(assertion));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(time_at(**first, "recorded_at"), assertion.recorded_at + 1);
  auto second = p.engine.record_reasoning(reasoning_request(assertion));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(time_at(**second, "recorded_at"), assertion.recorded_at + 2);
}

}  // namespace
}  // namespace kw::api
