/*
 * Runs confidence assessments through an engine on a project and reads back the assessment, the
 * snapshot of its inputs, the provenance lineage and the current generation. One request type
 * serves two policies: explicit keeps the caller's number, while conservative_min takes the
 * smallest value among assessments named by UUID. Those inputs must be committed first, so the
 * tests assess them before the request that names them. Refused and replayed requests must leave
 * p.current() as it was.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "api/knowledge/knowledge_test_util.h"
#include "provenance/provenance_participants.h"

namespace kw::api {
namespace {

using knowledge::ConfidencePolicy;
using testing::Batch;
using testing::expect_error;
using testing::KnowledgeProject;
using testing::page;
using testing::RefusalCase;
using testing::texts;
using testing::uuid_at;

// Draws a new operation and confidence UUID per call, so a replay needs a copy of the same
// request, not a second call. The actor is left unset, which is accepted; only an actor explicitly
// set to nil is refused.
AssessConfidenceRequest explicit_request(const Uuid& assertion_uuid, double value) {
  AssessConfidenceRequest r;
  r.operation_uuid = Uuid::new_v7();
  r.confidence_uuid = Uuid::new_v7();
  r.assertion_uuid = assertion_uuid;
  r.policy = ConfidencePolicy::kExplicit;
  r.value = value;
  return r;
}

// Starts from an explicit request for its UUIDs. The 0.0 is only a filler: under this policy the
// result comes from the inputs, and without inputs it is null, not 0.0.
AssessConfidenceRequest conservative_request(const Uuid& assertion_uuid, std::vector<Uuid> inputs) {
  AssessConfidenceRequest r = explicit_request(assertion_uuid, 0.0);
  r.policy = ConfidencePolicy::kConservativeMin;
  r.input_confidence_uuids = std::move(inputs);
  return r;
}

// Turns a null slot into nullopt, which keeps "no value" apart from a stored 0.0.
std::optional<double> value_at(const arrow::RecordBatch& batch, const std::string& column,
                               int64_t row = 0) {
  auto array = std::static_pointer_cast<arrow::DoubleArray>(batch.GetColumnByName(column));
  if (array->IsNull(row)) return std::nullopt;
  return array->Value(row);
}

TEST(ConfidenceVerbsTest, ExplicitValuesAreKeptInTheUnitInterval) {
  KnowledgeProject p;
  const auto assertion = p.create_assertion();
  // Both ends of the interval are allowed. Negative zero is accepted too, but has to come back as
  // positive zero.
  for (const double value : {0.0, 1.0, -0.0}) {
    SCOPED_TRACE(value);
    auto assessed = p.engine.assess_confidence(explicit_request(assertion.assertion_uuid, value));
    ASSERT_TRUE(assessed) << assessed.error();
    EXPECT_EQ(texts(**assessed, "policy"), std::vector<std::string>{"explicit"});
    // The sign needs its own check because -0.0 == 0.0 holds, so the equality on the next line
    // can't see it.
    EXPECT_FALSE(std::signbit(*value_at(**assessed, "value")));
    EXPECT_EQ(*value_at(**assessed, "value"), value);
  }
  const Uuid before = p.current();
  // NaN is listed apart from the out-of-range numbers because it compares false with both bounds;
  // a check written as "below 0 or above 1" would let it through.
  for (const double value : {std::nan(""), std::numeric_limits<double>::infinity(), -0.1, 1.5}) {
    SCOPED_TRACE(value);
    expect_error(p.engine.assess_confidence(explicit_request(assertion.assertion_uuid, value)),
                 "invalid knowledge value: must be finite and in [0,1]", "KW_VALIDATION");
    EXPECT_EQ(p.current(), before);
  }
}

TEST(ConfidenceVerbsTest, ConservativeMinimumSnapshotsItsInputsInUuidOrder) {
  KnowledgeProject p;
  const auto assertion = p.create_assertion();
  auto low = explicit_request(assertion.assertion_uuid, 0.4);
  auto high = explicit_request(assertion.assertion_uuid, 0.7);
  // A sorts first and holds 0.4; B holds 0.7; the caller names B first.
  if (high.confidence_uuid < low.confidence_uuid) {
    // Swaps only the identities, not the values. Whichever UUID was drawn smaller, low ends up
    // with it and still holds 0.4, so the order by UUID is known below.
    std::swap(low.confidence_uuid, high.confidence_uuid);
  }
  ASSERT_TRUE(p.engine.assess_confidence(low));
  ASSERT_TRUE(p.engine.assess_confidence(high));
  const auto request =
      conservative_request(assertion.assertion_uuid, {high.confidence_uuid, low.confidence_uuid});
  auto assessed = p.engine.assess_confidence(request);
  ASSERT_TRUE(assessed) << assessed.error();
  EXPECT_EQ(texts(**assessed, "policy"), std::vector<std::string>{"conservative_min"});
  // Exact comparison of doubles is fine here: the minimum of 0.4 and 0.7 is one of the stored
  // values, not the result of arithmetic.
  EXPECT_EQ(value_at(**assessed, "value"), 0.4);
  auto inputs = p.engine.confidence_inputs(request.confidence_uuid, page());
  ASSERT_TRUE(inputs) << inputs.error();
  ASSERT_EQ((*inputs)->num_rows(), 2);
  // Row 0 is low although the request named high first, so the snapshot is ordered by UUID and not
  // by the caller's list. The values are stored beside the UUIDs.
  EXPECT_EQ(uuid_at(**inputs, "input_confidence_uuid", 0), low.confidence_uuid);
  EXPECT_EQ(uuid_at(**inputs, "input_confidence_uuid", 1), high.confidence_uuid);
  EXPECT_EQ(value_at(**inputs, "input_value", 0), 0.4);
  EXPECT_EQ(value_at(**inputs, "input_value", 1), 0.7);
  auto ordinals =
      std::static_pointer_cast<arrow::UInt32Array>((*inputs)->GetColumnByName("ordinal"));
  EXPECT_EQ(ordinals->Value(0), 0u);
  EXPECT_EQ(ordinals->Value(1), 1u);

  auto generation = storage::resolve_current_generation(p.root());
  ASSERT_TRUE(generation);
  auto provenance = provenance::load_provenance_participants(*generation);
  ASSERT_TRUE(provenance);
  // Role comes first in the tuple, then ordinal, so sorting gives one fixed order whatever order
  // the rows were loaded in. The expected list relies on kInput sorting before kOutput.
  std::vector<std::tuple<provenance::LineageRole, uint32_t, Uuid>> lineage;
  for (const auto& l : provenance->lineage) {
    if (l.provenance_uuid == uuid_at(**assessed, "provenance_uuid")) {
      lineage.emplace_back(l.role, l.ordinal, l.subject_uuid);
    }
  }
  std::sort(lineage.begin(), lineage.end());
  using provenance::LineageRole;
  // The assertion takes input ordinal 0 and the assessments follow, so their lineage ordinals are
  // one above those in the snapshot: low has 0 there and 1 here, high has 1 there and 2 here.
  EXPECT_EQ(lineage, (std::vector<std::tuple<LineageRole, uint32_t, Uuid>>{
                         {LineageRole::kInput, 0, assertion.assertion_uuid},
                         {LineageRole::kInput, 1, low.confidence_uuid},
                         {LineageRole::kInput, 2, high.confidence_uuid},
                         {LineageRole::kOutput, 0, request.confidence_uuid}}));

  // No inputs: no value.
  const auto empty = conservative_request(assertion.assertion_uuid, {});
  auto unvalued = p.engine.assess_confidence(empty);
  ASSERT_TRUE(unvalued) << unvalued.error();
  EXPECT_FALSE(value_at(**unvalued, "value"));
  auto snapshot = p.engine.confidence_inputs(empty.confidence_uuid, page());
  ASSERT_TRUE(snapshot);
  // The assessment exists, so an empty snapshot is a normal answer with all its columns, not a
  // "not found" error.
  EXPECT_EQ((*snapshot)->num_rows(), 0);
  EXPECT_EQ((*snapshot)->num_columns(), 5);
  // An input that is not committed, or the assessment itself, is no reference at all.
  const Uuid before = p.current();
  auto uncommitted = conservative_request(assertion.assertion_uuid, {Uuid::new_v7()});
  auto itself = conservative_request(assertion.assertion_uuid, {low.confidence_uuid});
  // Added after construction because the request's own UUID is drawn there. The other input is
  // committed, so the reference to itself is the one thing that can't be found.
  itself.input_confidence_uuids.push_back(itself.confidence_uuid);
  for (const auto* refused : {&uncommitted, &itself}) {
    expect_error(p.engine.assess_confidence(*refused), "input confidence assessment was not found",
                 "KW_NOT_FOUND");
    EXPECT_EQ(p.current(), before);
  }
  // An explicit assessment has no inputs; asking for them gives an empty batch, not an error.
  auto of_explicit = p.engine.confidence_inputs(low.confidence_uuid, page());
  ASSERT_TRUE(of_explicit);
  EXPECT_EQ((*of_explicit)->num_rows(), 0);
}

TEST(ConfidenceVerbsTest, RefusedAssessmentsPublishNothing) {
  KnowledgeProject p;
  const auto assertion = p.create_assertion();
  // Left uncommitted. The duplicate is still reported as such, which shows that the list of inputs
  // is checked before the inputs are looked up.
  const Uuid input = Uuid::new_v7();
  // Cases with two faults at once fix the order of the checks. The operation is tested before the
  // confidence UUID, and that before the assertion. Of the inputs {version 4, input, input} the
  // duplicate is reported, although the version-4 one stands first.
  const std::vector<RefusalCase<AssessConfidenceRequest>> cases = {
      {"nil operation and confidence",
       [](auto& r) {
         r.operation_uuid = Uuid();
         r.confidence_uuid = Uuid();
       },
       "operation_uuid must not be nil", "KW_VALIDATION"},
      {"nil actor", [](auto& r) { r.actor_uuid = Uuid(); }, "actor_uuid must not be nil",
       "KW_VALIDATION"},
      {"nil confidence and assertion",
       [](auto& r) {
         r.confidence_uuid = Uuid();
         r.assertion_uuid = Uuid();
       },
       "confidence_uuid must not be nil", "KW_VALIDATION"},
      {"nil assertion", [](auto& r) { r.assertion_uuid = Uuid(); },
       "assertion_uuid must not be nil", "KW_VALIDATION"},
      {"unknown assertion", [](auto& r) { r.assertion_uuid = Uuid::new_v7(); },
       "assertion was not found", "KW_NOT_FOUND"},
      {"version-4 confidence", [](auto& r) { r.confidence_uuid = Uuid::new_v4(); },
       "invalid knowledge confidence_uuid: must be UUIDv7", "KW_VALIDATION"},
      {"an input named twice, before a version-4 one",
       [&](auto& r) {
         r.policy = ConfidencePolicy::kConservativeMin;
         r.input_confidence_uuids = {Uuid::new_v4(), input, input};
       },
       "duplicate knowledge identity: input_confidence_uuid", "KW_VALIDATION"},
      {"version-4 input",
       [](auto& r) {
         r.policy = ConfidencePolicy::kConservativeMin;
         r.input_confidence_uuids = {Uuid::new_v4()};
       },
       "invalid knowledge input_confidence_uuid: must be UUIDv7", "KW_VALIDATION"},
  };
  const Uuid before = p.current();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid request that each case edits. Cases about inputs also switch the policy, since
    // inputs belong to conservative_min.
    auto request = explicit_request(assertion.assertion_uuid, 0.5);
    c.edit(request);
    expect_error(p.engine.assess_confidence(request), c.message, c.code);
    EXPECT_EQ(p.current(), before);
  }
}

TEST(ConfidenceVerbsTest, ARepeatedAssessmentReplaysAndOtherContentConflicts) {
  KnowledgeProject p;
  const auto assertion = p.create_assertion();
  // Committed up front, so the "other policy" case names an input that exists and differs from the
  // first request in content only.
  const auto input = explicit_request(assertion.assertion_uuid, 0.3);
  ASSERT_TRUE(p.engine.assess_confidence(input));
  const auto request = explicit_request(assertion.assertion_uuid, 0.5);
  auto first = p.engine.assess_confidence(request);
  ASSERT_TRUE(first) << first.error();
  const auto other_assertion = p.create_assertion();
  // Taken after the second assertion, because creating it moves the generation as well. From here
  // on neither replays nor conflicts may move it.
  const Uuid after_other = p.current();
  struct Case {
    const char* name;
    std::function<void(AssessConfidenceRequest&)> edit;
    bool replay;
  };
  // The confidence UUID stays the same throughout. A new operation and actor still count as a
  // replay; a new value, assertion or policy counts as other content.
  const std::vector<Case> cases = {
      {"another operation and actor",
       [](auto& r) {
         r.operation_uuid = Uuid::new_v7();
         r.actor_uuid = Uuid::new_v7();
       },
       true},
      {"other value", [](auto& r) { r.value = 0.6; }, false},
      {"other assertion", [&](auto& r) { r.assertion_uuid = other_assertion.assertion_uuid; },
       false},
      {"other policy",
       [&](auto& r) {
         r.policy = ConfidencePolicy::kConservativeMin;
         r.input_confidence_uuids = {input.confidence_uuid};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto again = request;
    c.edit(again);
    auto result = p.engine.assess_confidence(again);
    if (c.replay) {
      ASSERT_TRUE(result) << result.error();
      // A replay returns the first row whole, so the new operation and actor leave no trace in it.
      EXPECT_TRUE((*result)->Equals(**first));
    } else {
      expect_error(result, "confidence UUID was reused for different canonical content",
                   "KW_IDEMPOTENCY_CONFLICT");
    }
    EXPECT_EQ(p.current(), after_other);
  }
}

TEST(ConfidenceVerbsTest, AConservativeAssessmentWaitsForItsInputToBeCommitted) {
  KnowledgeProject p;
  const auto assertion = p.create_assertion();
  auto input = explicit_request(assertion.assertion_uuid, 0.9);
  auto request = conservative_request(assertion.assertion_uuid, {input.confidence_uuid});
  const Uuid before = p.current();
  // A refused request doesn't use up its confidence UUID: the very same request succeeds below,
  // once its input is committed.
  expect_error(p.engine.assess_confidence(request), "input confidence assessment was not found",
               "KW_NOT_FOUND");
  EXPECT_EQ(p.current(), before);
  ASSERT_TRUE(p.engine.assess_confidence(input));
  auto first = p.engine.assess_confidence(request);
  ASSERT_TRUE(first) << first.error();
  // The minimum over a single input is that input's value.
  EXPECT_EQ(value_at(**first, "value"), 0.9);
  const Uuid published = p.current();
  // Only the operation changes, so this is a replay, and conservative requests replay just as
  // explicit ones do.
  request.operation_uuid = Uuid::new_v7();
  auto retried = p.engine.assess_confidence(request);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_TRUE((*retried)->Equals(**first));
  EXPECT_EQ(p.current(), published);
  // Other inputs are other content.
  request.input_confidence_uuids.push_back(Uuid::new_v7());
  // The added UUID is not committed, yet the answer is a conflict and not "not found": stored
  // content is compared before the inputs are looked up.
  expect_error(p.engine.assess_confidence(request),
               "confidence UUID was reused for different canonical content",
               "KW_IDEMPOTENCY_CONFLICT");
}

TEST(ConfidenceVerbsTest, ReadsRefuseBadArguments) {
  KnowledgeProject p;
  const auto assertion = p.create_assertion();
  const auto assessed = explicit_request(assertion.assertion_uuid, 0.5);
  ASSERT_TRUE(p.engine.assess_confidence(assessed));
  CancellationToken cancelled;
  cancelled.cancel();
  struct Case {
    const char* name;
    std::function<Batch()> read;
    std::string message;
    std::string code;
  };
  // The cancelled cases use a committed confidence UUID, so cancellation is the only possible
  // cause of their failure. The lambdas refer to locals of this test and run in the loop below.
  const std::vector<Case> cases = {
      {"nil lookup", [&] { return p.engine.confidence_assessment(Uuid(), nullptr); },
       "confidence_uuid must not be nil", "KW_VALIDATION"},
      {"unknown lookup", [&] { return p.engine.confidence_assessment(Uuid::new_v7(), nullptr); },
       "confidence assessment was not found", "KW_NOT_FOUND"},
      {"cancelled lookup",
       [&] { return p.engine.confidence_assessment(assessed.confidence_uuid, &cancelled); },
       "operation was cancelled", "KW_CANCELLED"},
      {"nil filter", [&] { return p.engine.list_confidence_assessments(Uuid(), page()); },
       "assertion_uuid must not be nil", "KW_VALIDATION"},
      {"inputs of nil", [&] { return p.engine.confidence_inputs(Uuid(), page()); },
       "confidence_uuid must not be nil", "KW_VALIDATION"},
      {"inputs of unknown", [&] { return p.engine.confidence_inputs(Uuid::new_v7(), page()); },
       "confidence assessment was not found", "KW_NOT_FOUND"},
      {"cancelled inputs",
       [&] {
         return p.engine.confidence_inputs(assessed.confidence_uuid, page(100, {}, &cancelled));
       },
       "operation was cancelled", "KW_CANCELLED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(c.read(), c.message, c.code);
  }
  auto listed = p.engine.list_confidence_assessments(assertion.assertion_uuid, page());
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)->num_rows(), 1);
  // An assertion UUID without assessments, even an unknown one, filters down to an empty page;
  // only a nil filter is refused.
  auto none = p.engine.list_confidence_assessments(Uuid::new_v7(), page());
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->num_rows(), 0);
}

TEST(ConfidenceVerbsTest, TheSecondEngineOnOneGenerationPublishesNothing) {
  KnowledgeProject p;
  const auto assertion = p.create_assertion();
  // Opened after the assertion is committed and before the first assessment, so this engine knows
  // the assertion and falls behind only through the next write.
  auto other = KnotWright::open(p.root().string(), {});
  ASSERT_TRUE(other);
  ASSERT_TRUE(p.engine.assess_confidence(explicit_request(assertion.assertion_uuid, 0.5)));
  const Uuid published = p.current();
  // This request has a confidence UUID of its own, so the conflict comes from the changed
  // generation and not from a reused identity.
  expect_error(other->assess_confidence(explicit_request(assertion.assertion_uuid, 0.5)),
               "project generation changed before confidence publication",
               "KW_IDEMPOTENCY_CONFLICT");
  EXPECT_EQ(p.current(), published);
}

}  // namespace
}  // namespace kw::api
