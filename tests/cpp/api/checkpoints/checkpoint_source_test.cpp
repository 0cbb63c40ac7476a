/*
 * Checks that check_source_references walks a set of checkpoint records and fails at the first
 * UUID reference that has no target. sound() builds a set in which the references resolve; the
 * table-driven test damages a fresh copy of it for each case, then compares the error code and
 * text, or expects success where the case carries no name. Since only the first failure is
 * reported, two cases damage two references at once to pin the order of the walk.
 */
#include "api/checkpoints/checkpoint_source.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kw::api::checkpoint_source_test {
namespace {

// Different n give different UUIDs, since n fills the first byte. Byte 6 carries version 7 in its
// high nibble and byte 8 the variant bits, so the result has the form of a UUIDv7: id(99) is
// 63000000-0000-7000-8000-000000000000.
Uuid id(uint8_t n) {
  Uuid::Bytes b{};
  b[0] = n;
  b[6] = 0x70;
  b[8] = 0x80;
  return Uuid(b);
}

// sound() never uses kMissing, so a reference set to it has no target in any family. Giving each
// family its own id also means that a lookup in the wrong family finds nothing.
const Uuid kAssertion = id(1), kConfidence = id(2), kReasoning = id(3), kProvenance = id(4),
           kStatus = id(5), kMissing = id(99);

// One record of every checked family, every reference resolving.
CheckpointSourceRecords sound() {
  CheckpointSourceRecords r;
  // The single event that every provenance_uuid below points to; emptying this family later leaves
  // all of them without a target.
  r.provenance.events.resize(1);
  r.provenance.events[0].provenance_uuid = kProvenance;
  r.assertions.assertions.resize(1);
  r.assertions.assertions[0].assertion_uuid = kAssertion;
  r.confidence.assessments.resize(1);
  // The aliases from here on must be references: a copy would take the assignments and leave the
  // stored record without its UUIDs.
  auto& c = r.confidence.assessments[0];
  c.confidence_uuid = kConfidence, c.assertion_uuid = kAssertion, c.provenance_uuid = kProvenance;
  r.evidence.resize(1);
  r.evidence[0].assertion_uuid = kAssertion, r.evidence[0].provenance_uuid = kProvenance;
  r.reasoning.resize(1);
  auto& x = r.reasoning[0];
  x.reasoning_uuid = kReasoning, x.assertion_uuid = kAssertion, x.provenance_uuid = kProvenance;
  r.statuses.resize(1);
  auto& s = r.statuses[0];
  s.status_event_uuid = kStatus, s.assertion_uuid = kAssertion, s.confidence_uuid = kConfidence,
  s.reasoning_uuid = kReasoning, s.provenance_uuid = kProvenance;
  r.supersessions.resize(1);
  auto& p = r.supersessions[0];
  // Prior and replacement may name the same assertion here, because the walk only needs both to
  // exist; the baseline check in the test requires this set to pass.
  p.prior_assertion_uuid = kAssertion, p.replacement_assertion_uuid = kAssertion,
  p.status_event_uuid = kStatus, p.reasoning_uuid = kReasoning, p.provenance_uuid = kProvenance;
  r.hypotheses.groups.resize(1);
  r.hypotheses.groups[0].provenance_uuid = kProvenance;
  r.hypotheses.memberships.resize(1);
  auto& m = r.hypotheses.memberships[0];
  m.assertion_uuid = kAssertion, m.reasoning_uuid = kReasoning, m.provenance_uuid = kProvenance;
  r.hypotheses.selections.resize(1);
  auto& h = r.hypotheses.selections[0];
  h.selected_assertion_uuid = kAssertion, h.reasoning_uuid = kReasoning,
  h.provenance_uuid = kProvenance;
  r.validity.resize(1);
  auto& v = r.validity[0];
  v.assertion_uuid = kAssertion, v.reasoning_uuid = kReasoning, v.provenance_uuid = kProvenance;
  r.runs.runs.resize(1);
  r.runs.runs[0].provenance_uuid = kProvenance;
  r.runs.events.resize(1);
  r.runs.events[0].provenance_uuid = kProvenance;
  return r;
}

TEST(CheckpointSourceReferencesTest, EachReferenceIsChecked) {
  using R = CheckpointSourceRecords;
  struct Case {
    // Edits the records in place. It may damage one reference, several, or replace the whole set.
    std::function<void(R&)> dangle;
    std::string name;  // as the message names it; nothing for a change that stays sound
  };
  // A missing provenance event is reported as plain "provenance" whichever family refers to it,
  // while the other names include the family, as in "status reasoning".
  const std::vector<Case> cases = {
      {[](R& r) { r.confidence.assessments[0].assertion_uuid = kMissing; }, "confidence assertion"},
      {[](R& r) { r.confidence.assessments[0].provenance_uuid = kMissing; }, "provenance"},
      {[](R& r) { r.evidence[0].assertion_uuid = kMissing; }, "evidence assertion"},
      {[](R& r) { r.evidence[0].provenance_uuid = kMissing; }, "provenance"},
      {[](R& r) { r.reasoning[0].assertion_uuid = kMissing; }, "reasoning assertion"},
      {[](R& r) { r.reasoning[0].provenance_uuid = kMissing; }, "provenance"},
      {[](R& r) { r.statuses[0].assertion_uuid = kMissing; }, "status assertion"},
      {[](R& r) { r.statuses[0].confidence_uuid = kMissing; }, "status confidence"},
      {[](R& r) { r.statuses[0].reasoning_uuid = kMissing; }, "status reasoning"},
      {[](R& r) { r.statuses[0].provenance_uuid = kMissing; }, "provenance"},
      {[](R& r) { r.supersessions[0].prior_assertion_uuid = kMissing; }, "supersession assertion"},
      {[](R& r) { r.supersessions[0].replacement_assertion_uuid = kMissing; },
       "supersession assertion"},
      {[](R& r) { r.supersessions[0].status_event_uuid = kMissing; }, "supersession status"},
      {[](R& r) { r.supersessions[0].reasoning_uuid = kMissing; }, "supersession reasoning"},
      {[](R& r) { r.supersessions[0].provenance_uuid = kMissing; }, "provenance"},
      {[](R& r) { r.hypotheses.groups[0].provenance_uuid = kMissing; }, "provenance"},
      {[](R& r) { r.hypotheses.memberships[0].assertion_uuid = kMissing; }, "hypothesis assertion"},
      {[](R& r) { r.hypotheses.memberships[0].reasoning_uuid = kMissing; }, "hypothesis reasoning"},
      {[](R& r) { r.hypotheses.memberships[0].provenance_uuid = kMissing; }, "provenance"},
      {[](R& r) { r.hypotheses.selections[0].selected_assertion_uuid = kMissing; },
       "hypothesis selection assertion"},
      {[](R& r) { r.hypotheses.selections[0].reasoning_uuid = kMissing; }, "hypothesis reasoning"},
      {[](R& r) { r.hypotheses.selections[0].provenance_uuid = kMissing; }, "provenance"},
      {[](R& r) { r.validity[0].assertion_uuid = kMissing; }, "valid-time assertion"},
      {[](R& r) { r.validity[0].reasoning_uuid = kMissing; }, "valid-time reasoning"},
      {[](R& r) { r.validity[0].provenance_uuid = kMissing; }, "provenance"},
      {[](R& r) { r.runs.runs[0].provenance_uuid = kMissing; }, "provenance"},
      {[](R& r) { r.runs.events[0].provenance_uuid = kMissing; }, "provenance"},
      // Optional references left out are not checked.
      {[](R& r) {
         // An absent optional differs from kMissing, which is a present value without a target and
         // must fail.
         r.statuses[0].confidence_uuid.reset();
         r.statuses[0].reasoning_uuid.reset();
         r.hypotheses.selections[0].selected_assertion_uuid.reset();
         r.validity[0].reasoning_uuid.reset();
       }, ""},
      // Only assertions and their graph references: nothing to refer to provenance.
      {[](R& r) { r = R{}; r.assertions.assertions.resize(1); }, ""},
      // Knowledge without provenance fails at its first confidence assessment.
      {[](R& r) { r.provenance = {}; }, "provenance"},
      // The first failure in the walk wins.
      {[](R& r) {
         // Evidence is damaged first here, yet the confidence message is expected: the order comes
         // from the walk and not from the edits.
         r.evidence[0].assertion_uuid = kMissing;
         r.confidence.assessments[0].assertion_uuid = kMissing;
       }, "confidence assertion"},
      {[](R& r) {
         r.supersessions[0].status_event_uuid = kMissing;
         r.runs.events[0].provenance_uuid = kMissing;
       }, "supersession status"},
  };
  // The untouched set has to pass first, or a failure below could stem from sound() instead of the
  // case's own edit.
  ASSERT_TRUE(check_source_references(sound()));
  for (size_t i = 0; i < cases.size(); ++i) {
    // Numbers the cases from 1 in failure output, so trace 28 is the one that leaves out the
    // optional references.
    SCOPED_TRACE(i + 1);
    // A new set per case keeps one case's damage out of the next.
    CheckpointSourceRecords records = sound();
    cases[i].dangle(records);
    const Status status = check_source_references(records);
    if (cases[i].name.empty()) {
      EXPECT_TRUE(status) << status.error().message();
      continue;
    }
    // Stops the test before error() is read from a status that holds none.
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code(), "KW_VALIDATION");
    // For the name "status confidence" this gives "checkpoint source has a dangling status
    // confidence reference".
    EXPECT_EQ(status.error().message(),
              "checkpoint source has a dangling " + cases[i].name + " reference");
  }
  // The caller names its own source; the reference walk is the same.
  CheckpointSourceRecords records = sound();
  records.evidence[0].provenance_uuid = kMissing;
  // The second argument replaces "checkpoint source" at the start of the message, and the rest
  // keeps its form.
  const Status imported = check_source_references(records, "imported generation");
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().message(), "imported generation has a dangling provenance reference");
}

}  // namespace
}  // namespace kw::api::checkpoint_source_test
