/*
 * Checks how confidence assessments and their input snapshots are constructed, validated as a set,
 * hashed, merged, and carried through Arrow and Parquet. Many tests are tables: each case starts
 * from a fresh valid fixture, an edit plants one or more faults, and the error text is compared
 * exactly, with an empty string standing for success. Cases that plant two faults at once pin
 * which one is reported first, so the order of checks is part of the tested behaviour. The fixture
 * builders fill the records directly and skip the checking constructors, which lets tests hold
 * records that those constructors refuse.
 */
#include "knowledge/confidence/confidence_records.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "contract/hashing/sha256.h"
#include "knowledge/knowledge_participants.h"
#include "knowledge/record_contract.h"
#include "knowledge/table_spec.h"
#include "knowledge/record_test_util.h"

namespace kw::knowledge::confidence_records_test {
namespace {

using namespace testing;

using Bytes = std::vector<uint8_t>;
using Assessments = std::vector<ConfidenceAssessment>;
using Inputs = std::vector<ConfidenceInput>;

// A UUID of the given version whose last eight bytes hold `n`, so UUIDs order as their `n`.
Uuid uuid_of(uint8_t version, uint64_t n) {
  // Everything starts at zero, so apart from `n` only the version nibble in the high half of byte
  // 6 is set. That nibble keeps v7(0) from being the nil UUID.
  Uuid::Bytes bytes{};
  bytes[6] = static_cast<uint8_t>(version << 4);
  // Big-endian, so the highest byte of `n` lands first: i = 0 shifts by 56 and i = 7 by 0. For n =
  // 901 (0x385), byte 14 is 0x03 and byte 15 is 0x85.
  for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return Uuid(bytes);
}
Uuid v7(uint64_t n) { return uuid_of(7, n); }

// NaN fails every ordered comparison, so a range check of the form "below 0 or above 1" would let
// it through. The NaN cases require it to be refused explicitly.
const double kNan = std::numeric_limits<double>::quiet_NaN();
// The smallest double greater than 1, so a range check with any tolerance at the upper bound would
// fail the cases that use it.
const double kAboveOne = std::nextafter(1.0, 2.0);

// Fills the aggregate directly, without ConfidenceAssessment::make, so out-of-range values can be
// stored. The first 1 is policy_version and the last is contract_version. The provenance is a
// version-4 UUID on purpose: cases built on it are expected to be valid, so provenance must be
// non-nil but need not be UUIDv7 as the other identities must.
ConfidenceAssessment assessment_of(uint64_t id, ConfidencePolicy policy,
                                   std::optional<double> value, int64_t recorded_at = 100) {
  return {v7(id), v7(900), policy, 1, value, uuid_of(4, 901), recorded_at, 1};
}
ConfidenceAssessment explicit_of(uint64_t id, double value, int64_t recorded_at = 100) {
  return assessment_of(id, ConfidencePolicy::kExplicit, value, recorded_at);
}
ConfidenceAssessment min_of(uint64_t id, std::optional<double> value, int64_t recorded_at = 100) {
  return assessment_of(id, ConfidencePolicy::kConservativeMin, value, recorded_at);
}
// `id` is the assessment that owns the input and `named` the assessment whose value was
// snapshotted. Swapping the two still compiles, since both are plain integers. The trailing 1 is
// contract_version.
ConfidenceInput input_of(uint64_t id, uint64_t named, std::optional<double> value,
                         uint32_t ordinal) {
  return {v7(id), v7(named), value, ordinal, 1};
}

// An explicit assessment 1 valued 0.7, and a conservative_min assessment 2 valued 0.3 over
// assessments 10 (0.3) and 20 (0.5).
Assessments base_assessments() { return {explicit_of(1, 0.7), min_of(2, 0.3, 50)}; }
// Both inputs belong to assessment 2, and their UUIDs ascend with their ordinals, as set
// validation demands. The smaller snapshot, 0.3, equals the value of assessment 2, so the two base
// lists form a valid set together.
Inputs base_inputs() { return {input_of(2, 10, 0.3, 0), input_of(2, 20, 0.5, 1)}; }

// Writes a presence byte, then the IEEE bits in big-endian if there is a value. 0.5 becomes 01
// followed by 3F E0 and six zero bytes, nine bytes in all; an absent value is the single byte 00,
// so it can't be confused with 0.0.
void put_value(Bytes& out, std::optional<double> value) {
  out.push_back(value ? 1 : 0);
  if (value) append_be(out, std::bit_cast<uint64_t>(*value), 8);
}


// Maps success to an empty string, so one equality check covers both outcomes of a table case and
// a mismatch prints the actual message.
template <typename T>
std::string error_of(const KnowledgeResult<T>& result) {
  return result ? std::string() : result.error().message();
}

TEST(ConfidenceRecordsTest, PolicyRoundTripsByExactText) {
  for (auto policy : {ConfidencePolicy::kExplicit, ConfidencePolicy::kConservativeMin}) {
    EXPECT_EQ(parse_confidence_policy(confidence_policy_name(policy)), policy);
  }
  EXPECT_EQ(confidence_policy_name(ConfidencePolicy::kConservativeMin), "conservative_min");
  // Near misses: another case, a hyphen for the underscore, a trailing space and no text at all.
  // Parsing must neither trim nor fold case.
  for (std::string_view text : {"Explicit", "conservative-min", "explicit ", ""}) {
    EXPECT_FALSE(parse_confidence_policy(text)) << text;
  }
}

// Cases with a single fault pin each message, and the later ones with two faults pin the order:
// confidence_uuid, then assertion_uuid, then provenance_uuid, then value. For an input, the named
// UUID is likewise checked before its value.
TEST(ConfidenceRecordsTest, ConstructorsCheckOwnFieldsInOrder) {
  struct Case {
    const char* name;
    // Edits both records in one go, so a single case drives both constructors. A case that touches
    // just one of them expects the other to stay valid.
    std::function<void(ConfidenceAssessment&, ConfidenceInput&)> edit;
    std::string assessment_error;  // empty: valid
    std::string input_error;
  };
  using A = ConfidenceAssessment;
  using I = ConfidenceInput;
  const std::vector<Case> cases = {
      {"valid", [](A&, I&) {}, "", ""},
      {"nil identities",
       [](A& a, I& i) { a.confidence_uuid = i.confidence_uuid = Uuid(); },
       "invalid knowledge confidence_uuid: must not be nil",
       "invalid knowledge confidence_uuid: must not be nil"},
      {"version-4 identities",
       [](A& a, I& i) { a.confidence_uuid = i.confidence_uuid = uuid_of(4, 1); },
       "invalid knowledge confidence_uuid: must be UUIDv7",
       "invalid knowledge confidence_uuid: must be UUIDv7"},
      {"nil assertion and input",
       [](A& a, I& i) { a.assertion_uuid = i.input_confidence_uuid = Uuid(); },
       "invalid knowledge assertion_uuid: must not be nil",
       "invalid knowledge input_confidence_uuid: must not be nil"},
      {"version-8 assertion and input",
       [](A& a, I& i) { a.assertion_uuid = i.input_confidence_uuid = uuid_of(8, 1); },
       "invalid knowledge assertion_uuid: must be UUIDv7",
       "invalid knowledge input_confidence_uuid: must be UUIDv7"},
      {"nil provenance", [](A& a, I&) { a.provenance_uuid = Uuid(); },
       "invalid knowledge provenance_uuid: must not be nil", ""},
      {"NaN values", [](A& a, I& i) { a.value = i.input_value = kNan; },
       "invalid knowledge value: must be finite and in [0,1]",
       "invalid knowledge input_value: must be finite and in [0,1]"},
      {"values above 1", [](A& a, I& i) { a.value = i.input_value = kAboveOne; },
       "invalid knowledge value: must be finite and in [0,1]",
       "invalid knowledge input_value: must be finite and in [0,1]"},
      {"negative values", [](A& a, I& i) { a.value = i.input_value = -0.5; },
       "invalid knowledge value: must be finite and in [0,1]",
       "invalid knowledge input_value: must be finite and in [0,1]"},
      {"infinite values",
       [](A& a, I& i) { a.value = i.input_value = std::numeric_limits<double>::infinity(); },
       "invalid knowledge value: must be finite and in [0,1]",
       "invalid knowledge input_value: must be finite and in [0,1]"},
      {"bounds",
       [](A& a, I& i) {
         // Both ends of the range are inclusive; the upper one is tried on the assessment and the
         // lower one on the input.
         a.value = 1.0;
         i.input_value = 0.0;
       },
       "", ""},
      {"absent values", [](A& a, I& i) { a.value = i.input_value = std::nullopt; }, "", ""},
      // No policy rule at construction: an explicit assessment may lack its value here.
      {"explicit without value",
       [](A& a, I&) {
         // The rule that an explicit assessment needs a value belongs to the set:
         // validate_confidence_assessments refuses this same state in its "explicit without value"
         // case.
         a.policy = ConfidencePolicy::kExplicit;
         a.value.reset();
       },
       "", ""},
      {"any ordinal", [](A&, I& i) { i.ordinal = 7; }, "", ""},
      {"identity before value",
       [](A& a, I& i) {
         a.confidence_uuid = i.confidence_uuid = Uuid();
         a.value = i.input_value = kNan;
       },
       "invalid knowledge confidence_uuid: must not be nil",
       "invalid knowledge confidence_uuid: must not be nil"},
      {"assertion before provenance",
       [](A& a, I&) {
         // The assertion has the wrong version while the provenance is nil, and the message must
         // name the assertion. The input is left alone, so it is still made.
         a.assertion_uuid = uuid_of(4, 1);
         a.provenance_uuid = Uuid();
       },
       "invalid knowledge assertion_uuid: must be UUIDv7", ""},
      {"provenance and input before value",
       [](A& a, I& i) {
         // 2.0 is out of range on both records, yet the UUID messages are expected, so the value
         // comes last in both constructors.
         a.provenance_uuid = i.input_confidence_uuid = Uuid();
         a.value = i.input_value = 2.0;
       },
       "invalid knowledge provenance_uuid: must not be nil",
       "invalid knowledge input_confidence_uuid: must not be nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = min_of(2, 0.3);
    auto i = input_of(2, 10, 0.3, 0);
    c.edit(a, i);
    // The constructor takes no versions. The comparison with `a` below therefore also requires it
    // to set policy_version and contract_version to 1 by itself.
    auto made = ConfidenceAssessment::make(a.confidence_uuid, a.assertion_uuid, a.policy, a.value,
                                           a.provenance_uuid, a.recorded_at);
    EXPECT_EQ(error_of(made), c.assessment_error);
    if (made) {
      EXPECT_EQ(*made, a);
    }
    auto input = ConfidenceInput::make(i.confidence_uuid, i.input_confidence_uuid, i.input_value,
                                       i.ordinal);
    EXPECT_EQ(error_of(input), c.input_error);
    if (input) {
      EXPECT_EQ(*input, i);
    }
  }
}

// A double -0.0 compares equal to 0.0 but has its sign bit set (0x8000000000000000), and canonical
// bytes are made from the bits. Without this normalization, two equal values could give different
// fingerprints. The test compares bit patterns because == would not see the difference.
TEST(ConfidenceRecordsTest, ConstructorsKeepNegativeZeroAsPositiveZero) {
  auto a = ConfidenceAssessment::make(v7(1), v7(2), ConfidencePolicy::kExplicit, -0.0, v7(3), 0);
  auto i = ConfidenceInput::make(v7(1), v7(2), -0.0, 0);
  auto e = ConfidenceAssessment::make_explicit(v7(1), v7(2), -0.0, v7(3), 0);
  // All three results are dereferenced below, so the test must stop here if any of them holds an
  // error.
  ASSERT_TRUE(a && i && e);
  EXPECT_EQ(std::bit_cast<uint64_t>(*a->value), 0u);
  EXPECT_EQ(std::bit_cast<uint64_t>(*i->input_value), 0u);
  ASSERT_EQ(e->assessments.size(), 1u);
  EXPECT_EQ(std::bit_cast<uint64_t>(*e->assessments[0].value), 0u);
}

TEST(ConfidenceRecordsTest, ExplicitGivesOneValidatedAssessment) {
  struct Case {
    const char* name;
    Uuid confidence_uuid;
    double value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one", v7(1), 1.0, ""},
      {"zero", v7(1), 0.0, ""},
      {"above one", v7(1), kAboveOne, "invalid knowledge value: must be finite and in [0,1]"},
      {"NaN", v7(1), kNan, "invalid knowledge value: must be finite and in [0,1]"},
      {"nil identity", Uuid(), 0.5, "invalid knowledge confidence_uuid: must not be nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = ConfidenceAssessment::make_explicit(c.confidence_uuid, v7(2), c.value, v7(3), 9);
    EXPECT_EQ(error_of(set), c.error);
    // A refused case has no set to look at; its message was already compared above.
    if (!set) continue;
    // The whole record is compared, so the assertion, the provenance, the time 9 and both versions
    // are pinned along with the value.
    EXPECT_EQ(set->assessments, (Assessments{{v7(1), v7(2), ConfidencePolicy::kExplicit, 1,
                                              c.value, v7(3), 9, 1}}));
    EXPECT_TRUE(set->inputs.empty());
  }
}

// The named UUIDs are sorted, their committed values copied into the inputs, and ordinals given
// from zero in that order. For inputs {20, 10}, 10 gets ordinal 0 with 0.8 and 20 gets ordinal 1
// with 0.3, so the assessment is worth 0.3. The result has no value if any input is unknown or
// unvalued, or if no input is named.
TEST(ConfidenceRecordsTest, ConservativeMinSnapshotsItsInputs) {
  // Committed: 10 valued 0.8, 20 valued 0.3, 30 without value, 40 valued -0.0; 50 is unknown.
  Assessments committed = {explicit_of(10, 0.8), explicit_of(20, 0.3), min_of(30, std::nullopt),
                           explicit_of(40, -0.0)};
  struct Case {
    const char* name;
    std::vector<Uuid> inputs;
    std::optional<double> value;
    Inputs expected;
    std::string error;
    // Defaults for the cases that don't concern these identities. Initialization is positional, so
    // a case that changes a later one must spell out those before it, as "nil provenance" does
    // with v7(1) and v7(900).
    Uuid confidence_uuid = v7(1);
    Uuid assertion_uuid = v7(900);
    Uuid provenance_uuid = v7(901);
  };
  // An unknown input is no error: 50 is kept as an input without value, and the result has no
  // value even though 10 supplies 0.8. Duplicates, by contrast, are refused rather than merged.
  // Input UUIDs are checked before the new assessment's own identity, which "input checked before
  // identity" pins by making both invalid.
  const std::vector<Case> cases = {
      {"given in descending order", {v7(20), v7(10)}, 0.3,
       {input_of(1, 10, 0.8, 0), input_of(1, 20, 0.3, 1)}, ""},
      {"unknown input", {v7(50), v7(10)}, std::nullopt,
       {input_of(1, 10, 0.8, 0), input_of(1, 50, std::nullopt, 1)}, ""},
      {"input without value", {v7(10), v7(30)}, std::nullopt,
       {input_of(1, 10, 0.8, 0), input_of(1, 30, std::nullopt, 1)}, ""},
      {"negative zero snapshot", {v7(40), v7(20)}, 0.0,
       {input_of(1, 20, 0.3, 0), input_of(1, 40, 0.0, 1)}, ""},
      {"no inputs", {}, std::nullopt, {}, ""},
      {"same input twice", {v7(10), v7(20), v7(10)}, {}, {},
       "duplicate knowledge identity: input_confidence_uuid"},
      {"nil input", {v7(10), Uuid()}, {}, {},
       "invalid knowledge input_confidence_uuid: must not be nil"},
      {"version-4 input", {uuid_of(4, 10)}, {}, {},
       "invalid knowledge input_confidence_uuid: must be UUIDv7"},
      {"nil identity with inputs", {v7(10)}, {}, {},
       "invalid knowledge confidence_uuid: must not be nil", Uuid()},
      {"input checked before identity", {uuid_of(4, 10)}, {}, {},
       "invalid knowledge input_confidence_uuid: must be UUIDv7", Uuid()},
      {"nil identity without inputs", {}, {}, {},
       "invalid knowledge confidence_uuid: must not be nil", Uuid()},
      {"version-4 assertion", {v7(10)}, {}, {}, "invalid knowledge assertion_uuid: must be UUIDv7",
       v7(1), uuid_of(4, 900)},
      {"nil provenance", {}, {}, {}, "invalid knowledge provenance_uuid: must not be nil", v7(1),
       v7(900), Uuid()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = ConfidenceAssessment::conservative_min(committed, c.confidence_uuid,
                                                      c.assertion_uuid, c.inputs,
                                                      c.provenance_uuid, 77);
    EXPECT_EQ(error_of(set), c.error);
    if (!set) continue;
    ASSERT_EQ(set->assessments.size(), 1u);
    const auto& a = set->assessments[0];
    EXPECT_EQ(a, (ConfidenceAssessment{v7(1), v7(900), ConfidencePolicy::kConservativeMin, 1,
                                       c.value, v7(901), 77, 1}));
    EXPECT_EQ(set->inputs, c.expected);
    // 0.0 == -0.0 holds for doubles, so value equality alone can't show that the snapshot of 40,
    // committed as -0.0, lost its sign. The sign bit is tested separately.
    for (const auto& input : set->inputs) {
      if (input.input_value) {
        EXPECT_FALSE(std::signbit(*input.input_value));
      }
    }
  }

  // A committed value out of range (the committed list is taken as given) is refused.
  committed.push_back(explicit_of(60, 1.5));
  // With 60 as the single input the minimum would be 1.5 too, so both the snapshot and the
  // assessment would be out of range. The message must name input_value, which means the snapshot
  // is checked first.
  const Uuid named[] = {v7(60)};
  EXPECT_EQ(error_of(ConfidenceAssessment::conservative_min(committed, v7(1), v7(900), named,
                                                            v7(901), 77)),
            "invalid knowledge input_value: must be finite and in [0,1]");
}

// Assessments go first: own fields, then policy version, contract version and duplicates. Inputs
// follow with their own checks and the reference to their assessment. The rules that relate an
// assessment to its group of inputs come last: ordinals, UUID order, and the value against the
// policy.
TEST(ConfidenceRecordsTest, SetValidationFollowsItsOrderOfChecks) {
  struct Case {
    const char* name;
    std::function<void(Assessments&, Inputs&)> edit;
    std::string error;
  };
  // In the edits, a[0] is the explicit assessment 1 and a[1] the conservative_min assessment 2,
  // while i[0] and i[1] are inputs 10 and 20 of assessment 2. The position of an input in the list
  // doesn't matter, since its ordinal carries the order; that is why the reversed list is still
  // valid.
  const std::vector<Case> cases = {
      {"valid", [](Assessments&, Inputs&) {}, ""},
      {"empty",
       [](Assessments& a, Inputs& i) {
         // A set with no records at all is valid, so callers need no special case for an empty
         // store.
         a.clear();
         i.clear();
       },
       ""},
      {"inputs given in reverse", [](Assessments&, Inputs& i) { std::swap(i[0], i[1]); }, ""},
      {"explicit with an input",
       [](Assessments&, Inputs& i) { i.push_back(input_of(1, 30, 0.7, 0)); },
       "invalid knowledge confidence_inputs: explicit policy has no inputs"},
      {"explicit without value", [](Assessments& a, Inputs&) { a[0].value.reset(); },
       "invalid knowledge value: explicit policy requires a value"},
      {"minimum missed", [](Assessments& a, Inputs&) { a[1].value = 0.35; },
       "invalid knowledge value: does not match conservative_min input snapshot"},
      {"minimum absent", [](Assessments& a, Inputs&) { a[1].value.reset(); },
       "invalid knowledge value: does not match conservative_min input snapshot"},
      {"value over an unvalued input", [](Assessments&, Inputs& i) { i[1].input_value.reset(); },
       "invalid knowledge value: does not match conservative_min input snapshot"},
      {"no value over an unvalued input",
       [](Assessments& a, Inputs& i) {
         // One unvalued input makes the expected minimum absent, so the assessment must lose its
         // value too. Clearing just one of the two fails, as the case before this one shows.
         i[1].input_value.reset();
         a[1].value.reset();
       },
       ""},
      {"value without inputs", [](Assessments&, Inputs& i) { i.clear(); },
       "invalid knowledge value: does not match conservative_min input snapshot"},
      {"no value and no inputs",
       [](Assessments& a, Inputs& i) {
         // No inputs means no minimum, and an absent value is the one that matches. The 0.3 left
         // in place by the case above is refused.
         i.clear();
         a[1].value.reset();
       },
       ""},
      {"ordinals 0 and 2", [](Assessments&, Inputs& i) { i[1].ordinal = 2; },
       "invalid knowledge ordinal: must be contiguous from zero"},
      {"ordinals 0 and 0", [](Assessments&, Inputs& i) { i[1].ordinal = 0; },
       "invalid knowledge ordinal: must be contiguous from zero"},
      {"ordinals from 1",
       [](Assessments&, Inputs& i) {
         // 1 and 2 are contiguous but don't start at zero, which the rule also demands.
         i[0].ordinal = 1;
         i[1].ordinal = 2;
       },
       "invalid knowledge ordinal: must be contiguous from zero"},
      {"descending input UUIDs",
       [](Assessments&, Inputs& i) { std::swap(i[0].ordinal, i[1].ordinal); },
       "invalid knowledge input_confidence_uuid: must be unique UUID-normalized order"},
      {"ordinal rule before UUID order",
       [](Assessments&, Inputs& i) {
         // By ordinal the group now reads 10 at 0, 5 at 1 and 20 at 3. The UUID order breaks at
         // the second entry and the ordinals only at the third, yet the ordinal message is
         // expected, so the ordinals of the whole group are checked before any UUIDs are compared.
         i.push_back(input_of(2, 5, 0.9, 1));  // out of UUID order at ordinal 1
         i[1].ordinal = 3;                    // a gap after it
       },
       "invalid knowledge ordinal: must be contiguous from zero"},
      {"input of no assessment",
       [](Assessments&, Inputs& i) { i.push_back(input_of(3, 10, 0.3, 0)); },
       "dangling knowledge reference: confidence_uuid"},
      {"input pair twice",
       [](Assessments&, Inputs& i) { i[1].input_confidence_uuid = i[0].input_confidence_uuid; },
       "duplicate knowledge identity: input_confidence_uuid"},
      {"assessment twice", [](Assessments& a, Inputs&) { a.push_back(a[0]); },
       "duplicate knowledge identity: confidence_uuid"},
      {"policy version 2", [](Assessments& a, Inputs&) { a[0].policy_version = 2; },
       "invalid knowledge policy_version: unsupported version"},
      {"assessment version 2", [](Assessments& a, Inputs&) { a[1].contract_version = 2; },
       "invalid knowledge confidence.contract_version: unsupported version"},
      {"input version 2", [](Assessments&, Inputs& i) { i[0].contract_version = 2; },
       "invalid knowledge confidence_input.contract_version: unsupported version"},
      {"policy version before contract version",
       [](Assessments& a, Inputs&) { a[0].policy_version = a[0].contract_version = 2; },
       "invalid knowledge policy_version: unsupported version"},
      {"own fields before versions",
       [](Assessments& a, Inputs&) {
         // An unsupported version and a bad value sit on the same assessment; the value is
         // reported because a record's own fields are checked before its versions.
         a[0].policy_version = 2;
         a[0].value = kNan;
       },
       "invalid knowledge value: must be finite and in [0,1]"},
      {"version before duplicate",
       [](Assessments& a, Inputs&) {
         // The copy lands at index 2, behind the two base assessments, and then gets the
         // unsupported version. It is both a duplicate and of a foreign version, and the version
         // must be reported.
         a.push_back(a[0]);
         a[2].contract_version = 2;
       },
       "invalid knowledge confidence.contract_version: unsupported version"},
      {"assessments before inputs",
       [](Assessments& a, Inputs& i) {
         // The faulty input is at index 0 and the faulty assessment at index 1, so the expected
         // message shows that the assessments are gone through before any input is looked at.
         i[0].contract_version = 2;
         a[1].policy_version = 2;
       },
       "invalid knowledge policy_version: unsupported version"},
      {"input version before dangling reference",
       [](Assessments&, Inputs& i) {
         // Assessment 3 does not exist, so this input dangles as well as having an unsupported
         // version.
         i.push_back(input_of(3, 10, 0.3, 0));
         i.back().contract_version = 2;
       },
       "invalid knowledge confidence_input.contract_version: unsupported version"},
      {"input checks before group rules",
       [](Assessments& a, Inputs& i) {
         // 0.9 does not match the minimum of 0.3, a group fault, while the input value just above
         // 1 is a fault of a single record. The single-record fault is reported.
         a[1].value = 0.9;
         i[1].input_value = kAboveOne;
       },
       "invalid knowledge input_value: must be finite and in [0,1]"},
      {"nil input identity", [](Assessments&, Inputs& i) { i[0].confidence_uuid = Uuid(); },
       "invalid knowledge confidence_uuid: must not be nil"},
      {"version-4 named input",
       [](Assessments&, Inputs& i) { i[0].input_confidence_uuid = uuid_of(4, 10); },
       "invalid knowledge input_confidence_uuid: must be UUIDv7"},
      {"nil assessment identity", [](Assessments& a, Inputs&) { a[0].confidence_uuid = Uuid(); },
       "invalid knowledge confidence_uuid: must not be nil"},
      {"nil provenance", [](Assessments& a, Inputs&) { a[0].provenance_uuid = Uuid(); },
       "invalid knowledge provenance_uuid: must not be nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto assessments = base_assessments();
    auto inputs = base_inputs();
    c.edit(assessments, inputs);
    EXPECT_EQ(error_of(validate_confidence_assessments(assessments, inputs)), c.error);
  }
}

// Assessments are ordered by recorded_at and then by UUID: 9 has time 10, while 3 and 5 share time
// 20 and fall back to their UUIDs. Inputs follow the order of their assessments and, within one
// assessment, their ordinals.
TEST(ConfidenceRecordsTest, InputsFollowTheTimeOfTheirAssessments) {
  // Assessment 9 is recorded before assessment 3, so its inputs come first.
  auto set = validate_confidence_assessments(
      {min_of(3, 0.2, 20), min_of(9, 0.4, 10), explicit_of(5, 0.1, 20)},
      {input_of(3, 31, 0.2, 0), input_of(9, 92, 0.6, 1), input_of(3, 32, 0.5, 1),
       input_of(9, 91, 0.4, 0)});
  // The streamed message is evaluated only when the assertion fails, so calling error() here does
  // not touch a successful result.
  ASSERT_TRUE(set) << set.error().message();
  std::vector<Uuid> order;
  for (const auto& a : set->assessments) order.push_back(a.confidence_uuid);
  EXPECT_EQ(order, (std::vector<Uuid>{v7(9), v7(3), v7(5)}));
  EXPECT_EQ(set->inputs, (Inputs{input_of(9, 91, 0.4, 0), input_of(9, 92, 0.6, 1),
                                 input_of(3, 31, 0.2, 0), input_of(3, 32, 0.5, 1)}));
}

// The oversized lists hold default records with nil identities, which a record check would refuse.
// Getting the limit message instead shows that sizes are compared first. In "inputs over" even the
// single default assessment is invalid, so both limits are tested before the first assessment is
// checked.
TEST(ConfidenceRecordsTest, RowLimitsComeBeforeAnyRecordCheck) {
  // The copies start out identical and then get the UUIDs 1 to n, because a duplicate identity
  // would fail validation at the limit.
  const auto explicit_many = [](size_t n) {
    Assessments out(n, explicit_of(0, 0.5));
    for (size_t i = 0; i < n; ++i) out[i].confidence_uuid = v7(i + 1);
    return out;
  };
  // One conservative_min assessment over n unvalued inputs, which leaves it without value.
  const auto unvalued_inputs = [](size_t n) {
    // UUIDs and ordinals both rise with i, so the group meets the contiguous-ordinal and
    // ascending-UUID rules. Having no values, the inputs fit the assessment without value that the
    // case pairs them with.
    Inputs out(n, input_of(1, 0, std::nullopt, 0));
    for (size_t i = 0; i < n; ++i) {
      out[i].input_confidence_uuid = v7(i + 1);
      out[i].ordinal = static_cast<uint32_t>(i);
    }
    return out;
  };
  struct Case {
    const char* name;
    // Functions rather than lists, so the million-record vectors are built when their case runs
    // and freed after it, not all held at once by the table.
    std::function<Assessments()> assessments;
    std::function<Inputs()> inputs;
    std::string error;
  };
  // The expected messages spell this limit out as 1000000 and the observed count as 1000001, so a
  // change to the constant must be carried into those strings.
  const size_t limit = kKnowledgeRowLimit;
  const std::vector<Case> cases = {
      {"assessments at the limit", [&] { return explicit_many(limit); }, [] { return Inputs{}; },
       ""},
      {"inputs at the limit", [] { return Assessments{min_of(1, std::nullopt)}; },
       [&] { return unvalued_inputs(limit); }, ""},
      {"assessments over", [&] { return Assessments(limit + 1); }, [] { return Inputs{}; },
       "knowledge confidence_assessments row limit exceeded: observed 1000001, limit 1000000"},
      {"inputs over", [] { return Assessments(1); }, [&] { return Inputs(limit + 1); },
       "knowledge confidence_inputs row limit exceeded: observed 1000001, limit 1000000"},
      {"both over", [&] { return Assessments(limit + 1); }, [&] { return Inputs(limit + 1); },
       "knowledge confidence_assessments row limit exceeded: observed 1000001, limit 1000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(validate_confidence_assessments(c.assessments(), c.inputs())), c.error);
  }
}

// Builds the expected bytes by hand, field by field, and requires the same from canonical_bytes.
// Since the fingerprint is taken over these bytes, any change in field order, width or byte order
// changes the fingerprint of every assessment.
TEST(ConfidenceRecordsTest, CanonicalBytesAndFingerprintMatchTheirLayout) {
  struct Case {
    const char* name;
    ConfidenceAssessment assessment;
    Inputs inputs;  // of this assessment, in canonical order
  };
  auto negative = explicit_of(1, 0.5);
  negative.value = -0.0;
  const std::vector<Case> cases = {
      {"conservative_min with two inputs", min_of(2, 0.3),
       {input_of(2, 10, 0.3, 0), input_of(2, 20, 0.5, 1)}},
      {"conservative_min with an unvalued input", min_of(2, std::nullopt),
       {input_of(2, 10, std::nullopt, 0)}},
      {"explicit negative zero", negative, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& a = c.assessment;
    // The assessment's own confidence_uuid, its provenance and its recorded_at are not written,
    // which is why the fingerprint does not depend on them.
    Bytes expected;
    append(expected, "KWCA");
    append_be(expected, 1, 4);
    append(expected, a.assertion_uuid);
    const std::string_view policy = confidence_policy_name(a.policy);
    // The policy name varies in length, so its size goes first; "conservative_min" is written as
    // 16 in eight bytes and then its 16 characters. Without the size, the end of the name could
    // not be told from what follows.
    append_be(expected, policy.size(), 8);
    append(expected, policy);
    append_be(expected, 1, 4);
    // The comparison is true for -0.0 as well and false for an absent value, so negative zero is
    // written as positive zero and an absent value stays absent. This assessment never went
    // through a constructor, so canonical_bytes has to normalize the sign itself.
    put_value(expected, a.value == 0.0 ? std::optional(0.0) : a.value);
    append_be(expected, c.inputs.size(), 8);
    for (const auto& input : c.inputs) {
      append(expected, input.input_confidence_uuid);
      put_value(expected, input.input_value);
      append_be(expected, input.ordinal, 4);
    }
    // The inputs in another order, with one of another assessment among them.
    Inputs given(c.inputs.rbegin(), c.inputs.rend());
    // Shares the input UUID 10 and ordinal 0 with the expected inputs but belongs to assessment
    // 77, so it has to be left out by its confidence_uuid.
    given.push_back(input_of(77, 10, 0.1, 0));
    auto bytes = a.canonical_bytes(given);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, expected);
    // Not a valid set: assessment 77 is explicit yet has an input, which set validation refuses. A
    // digest is still expected, so fingerprinting works on the set as given and doesn't validate
    // it.
    const ConfidenceSet set{{explicit_of(77, 0.1), a}, given};
    auto digest = confidence_content_fingerprint(set, a.confidence_uuid);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, expected_fingerprint("knotwright/confidence-assessment", expected));
  }
  // The layout's fixed part is 4 + 4 + 16 + 8 + 16 + 4 + 9 + 8 bytes, each input 16 + 9 + 4.
  EXPECT_EQ(min_of(2, 0.3).canonical_bytes(base_inputs())->size(), 69u + 2 * 29u);
}

// Two assessments that reach the same conclusion from the same inputs must share a digest,
// whenever and under whatever identity they were recorded.
TEST(ConfidenceRecordsTest, FingerprintCoversContentOnly) {
  struct Case {
    const char* name;
    std::function<void(ConfidenceAssessment&, Inputs&)> edit;
    bool same;
  };
  // Every part of the content counts, even where the outcome stays the same: raising input 20 from
  // 0.5 to 0.6 leaves the minimum at 0.3 but must still change the digest.
  const std::vector<Case> cases = {
      {"other time and provenance",
       [](ConfidenceAssessment& a, Inputs&) {
         a.recorded_at = -4;
         a.provenance_uuid = v7(55);
       },
       true},
      {"other identity",
       [](ConfidenceAssessment& a, Inputs& i) {
         // The inputs have to move to the new identity as well. They are matched to their
         // assessment by confidence_uuid, so inputs left at 2 would drop out of the digest and it
         // would differ.
         a.confidence_uuid = v7(66);
         for (auto& input : i) input.confidence_uuid = v7(66);
       },
       true},
      {"other assertion", [](ConfidenceAssessment& a, Inputs&) { a.assertion_uuid = v7(55); },
       false},
      {"other snapshot", [](ConfidenceAssessment&, Inputs& i) { i[1].input_value = 0.6; }, false},
      {"ordinals swapped",
       [](ConfidenceAssessment&, Inputs& i) { std::swap(i[0].ordinal, i[1].ordinal); }, false},
      {"other named input",
       [](ConfidenceAssessment&, Inputs& i) { i[1].input_confidence_uuid = v7(21); }, false},
      {"one input fewer", [](ConfidenceAssessment&, Inputs& i) { i.pop_back(); }, false},
      {"other value", [](ConfidenceAssessment& a, Inputs&) { a.value = 0.25; }, false},
      {"other policy",
       [](ConfidenceAssessment& a, Inputs&) { a.policy = ConfidencePolicy::kExplicit; }, false},
      {"other policy version", [](ConfidenceAssessment& a, Inputs&) { a.policy_version = 2; },
       false},
  };
  // Builds the set without validating it, because several edits, such as a value of 0.25 or
  // swapped ordinals, give sets that validation would refuse.
  const auto digest_of = [](const ConfidenceAssessment& a, const Inputs& inputs) {
    auto digest = confidence_content_fingerprint(ConfidenceSet{{a}, inputs}, a.confidence_uuid);
    EXPECT_TRUE(digest);
    return *digest;
  };
  const auto base = min_of(2, 0.3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = base;
    auto inputs = base_inputs();
    c.edit(a, inputs);
    EXPECT_EQ(digest_of(base, base_inputs()) == digest_of(a, inputs), c.same);
  }
  // The set holds only assessment 2, so asking for 3 must give an error rather than the digest of
  // something empty.
  auto missing = confidence_content_fingerprint(ConfidenceSet{{base}, {}}, v7(3));
  EXPECT_EQ(error_of(missing), "dangling knowledge reference: confidence_uuid");
}

// An addition whose identity is already committed must equal the committed record, inputs
// included; then it is a replay and adds nothing. Any difference is a conflict, and nothing is
// overwritten.
TEST(ConfidenceRecordsTest, MergeReplaysEqualAssessmentsAndRefusesChangedOnes) {
  // Validation puts the set into stored order: assessment 2, recorded at 50, before assessment 1,
  // recorded at 100. That is where the order {2, 1} in the cases comes from.
  auto committed = validate_confidence_assessments(base_assessments(), base_inputs());
  ASSERT_TRUE(committed) << committed.error().message();
  struct Case {
    const char* name;
    ConfidenceSet additions;
    std::vector<Uuid> order;  // expected assessments; empty with an error
    size_t input_count;
    std::string error;
  };
  // A snapshot of 0.25 no longer fits the value 0.3 either, but the case expects the idempotency
  // conflict, so a changed replay is recognized before the policy rule is applied.
  const auto changed_input = [] {
    auto inputs = base_inputs();
    inputs[0].input_value = 0.25;
    return inputs;
  };
  // Differs from the committed assessment in its time alone, 51 instead of 50. The fingerprint
  // ignores the time, but a replay must match in it too.
  auto later = min_of(2, 0.3, 51);
  // Additions are joined by identity: equal copies within them collapse into one, and inputs whose
  // assessment isn't among the additions are dropped without an error, unlike in validation, where
  // they count as dangling. New assessment 3 has time 10 and so sorts ahead of 2 and 1.
  const std::vector<Case> cases = {
      {"itself", *committed, {v7(2), v7(1)}, 2, ""},
      {"nothing", {}, {v7(2), v7(1)}, 2, ""},
      {"replay with inputs reordered",
       {{min_of(2, 0.3, 50)}, {base_inputs()[1], base_inputs()[0]}}, {v7(2), v7(1)}, 2, ""},
      {"new assessment with its inputs",
       {{min_of(3, 0.5, 10)}, {input_of(3, 10, 0.5, 0)}}, {v7(3), v7(2), v7(1)}, 3, ""},
      {"new assessment twice",
       {{min_of(3, 0.5, 10), min_of(3, 0.5, 10)}, {input_of(3, 10, 0.5, 0)}},
       {v7(3), v7(2), v7(1)}, 3, ""},
      {"inputs without their assessment are not taken over",
       {{}, {input_of(2, 30, 0.9, 2)}}, {v7(2), v7(1)}, 2, ""},
      {"one input fewer", {{min_of(2, 0.3, 50)}, {base_inputs()[0]}}, {}, 0,
       "knowledge idempotency conflict: confidence_uuid"},
      {"other snapshot", {{min_of(2, 0.3, 50)}, changed_input()}, {}, 0,
       "knowledge idempotency conflict: confidence_uuid"},
      {"other time", {{later}, base_inputs()}, {}, 0,
       "knowledge idempotency conflict: confidence_uuid"},
      {"new assessment that breaks its rule",
       {{min_of(3, 0.6, 10)}, {input_of(3, 10, 0.5, 0)}}, {}, 0,
       "invalid knowledge value: does not match conservative_min input snapshot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = merge_confidence_assessments(*committed, c.additions);
    EXPECT_EQ(error_of(merged), c.error);
    if (!merged) continue;
    std::vector<Uuid> order;
    for (const auto& a : merged->assessments) order.push_back(a.confidence_uuid);
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(merged->inputs.size(), c.input_count);
  }
  // The first table case compares just the order and the number of inputs; this compares the
  // complete records, so a replay must leave the set exactly as it was.
  EXPECT_EQ(*merge_confidence_assessments(*committed, *committed), *committed);
}

// In stored order the assessments are 2 (time -30), 1 and 4 (both time 30), followed in the inputs
// by two rows of 2 and one of 4. Later tests address rows and indices by this order, so changing a
// time or UUID here shifts their expectations. The negative time covers a moment before the epoch.
ConfidenceSet sample_set() {
  auto set = validate_confidence_assessments(
      {explicit_of(1, 0.7, 30), min_of(2, 0.3, -30), min_of(4, std::nullopt, 30)},
      {input_of(2, 10, 0.3, 0), input_of(2, 20, 0.5, 1), input_of(4, 10, std::nullopt, 0)});
  EXPECT_TRUE(set) << set.error().message();
  return *set;
}

// Leaves the inputs empty even for conservative_min assessments with a value. Encoding must accept
// that, since it writes one table and applies no set rules.
std::shared_ptr<arrow::RecordBatch> assessments_batch(const Assessments& assessments) {
  auto batch = encode_confidence_assessments(ConfidenceSet{assessments, {}});
  EXPECT_TRUE(batch) << batch.error().message();
  return *batch;
}

// The inputs go in without their assessments, which validation would call dangling but encoding
// must accept. Tests can therefore encode any part of a set on its own.
std::shared_ptr<arrow::RecordBatch> inputs_batch(const Inputs& inputs) {
  auto batch = encode_confidence_inputs(ConfidenceSet{{}, inputs});
  EXPECT_TRUE(batch) << batch.error().message();
  return *batch;
}

using Batches = std::vector<std::shared_ptr<arrow::RecordBatch>>;

TEST(ConfidenceRecordsTest, EncodingAndDecodingRoundTrip) {
  const auto set = sample_set();
  const Batches assessments = {assessments_batch(set.assessments)};
  const Batches inputs = {inputs_batch(set.inputs)};
  // The second argument makes Equals compare schema metadata as well as names, types and
  // nullability.
  EXPECT_TRUE(assessments[0]->schema()->Equals(*confidence_assessment_schema(), true));
  EXPECT_TRUE(inputs[0]->schema()->Equals(*confidence_input_schema(), true));
  EXPECT_EQ(inputs[0]->num_rows(), 3);
  EXPECT_TRUE(assessments[0]->column(4)->IsNull(2));  // assessment 4 has no value
  auto decoded = decode_confidence_assessments(assessments, inputs);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, set);

  // Rows out of order, over several batches, come back in stored order.
  const Batches shuffled_assessments = {assessments_batch({set.assessments[2]}),
                                        assessments_batch({set.assessments[1],
                                                           set.assessments[0]})};
  // The two inputs of assessment 2 are split over two batches, and the row of assessment 4 comes
  // first. Inputs can thus be grouped and ordered only once all batches have been read.
  const Batches shuffled_inputs = {inputs_batch({set.inputs[2], set.inputs[1]}),
                                   inputs_batch({set.inputs[0]})};
  auto reordered = decode_confidence_assessments(shuffled_assessments, shuffled_inputs);
  ASSERT_TRUE(reordered) << reordered.error().message();
  EXPECT_EQ(*reordered, set);

  // Through Parquet participants as the engine stores them.
  const auto through_parquet = [](std::string_view table, const auto& schema,
                                  const auto& fingerprint, const auto& batch) {
    KnowledgeTableSpec spec;
    spec.namespace_name = "knowledge";
    spec.table = table;
    spec.schema = schema;
    spec.schema_fingerprint = fingerprint;
    // Writes the file in memory and reads its bytes back, so the test also covers what Parquet
    // does to types, nulls and nullability. Decoding checks the schema, so any of these lost on
    // the way would show up as an error.
    auto staged = write_participant_parquet(spec, batch);
    EXPECT_TRUE(staged);
    auto read = read_participant_batches(staged->bytes);
    EXPECT_TRUE(read);
    return *read;
  };
  auto stored = decode_confidence_assessments(
      through_parquet("confidence_assessments", confidence_assessment_schema(),
                      confidence_assessment_schema_fingerprint(), assessments[0]),
      through_parquet("confidence_inputs", confidence_input_schema(),
                      confidence_input_schema_fingerprint(), inputs[0]));
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, set);

  auto none = decode_confidence_assessments({}, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, ConfidenceSet{});
  // A batch without rows still carries a schema that has to match, whereas the empty lists above
  // have nothing to check. Both must give the same empty set.
  auto zero_rows =
      decode_confidence_assessments(Batches{assessments_batch({})}, Batches{inputs_batch({})});
  ASSERT_TRUE(zero_rows);
  EXPECT_EQ(*zero_rows, ConfidenceSet{});
}

// Puts a column under the unchanged schema. RecordBatch::Make doesn't validate its arguments, so a
// column whose type or nulls contradict its field can be planted here. The new column needs as
// many cells as the batch has rows, three for both sample batches.
std::shared_ptr<arrow::RecordBatch> with_column(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                int i, std::shared_ptr<arrow::Array> column) {
  auto columns = batch->columns();
  columns[i] = std::move(column);
  return arrow::RecordBatch::Make(batch->schema(), batch->num_rows(), std::move(columns));
}

// An empty optional becomes a null cell, so {} in a case's cell list means null and not an empty
// string.
std::shared_ptr<arrow::Array> strings(const std::vector<std::optional<std::string>>& cells) {
  arrow::StringBuilder b;
  for (const auto& cell : cells) EXPECT_TRUE((cell ? b.Append(*cell) : b.AppendNull()).ok());
  return *b.Finish();
}

// Besides the ordinal and version columns, this supplies the column of the wrong type for `value`.
std::shared_ptr<arrow::Array> uint32s(const std::vector<std::optional<uint32_t>>& cells) {
  arrow::UInt32Builder b;
  for (const auto& cell : cells) EXPECT_TRUE((cell ? b.Append(*cell) : b.AppendNull()).ok());
  return *b.Finish();
}

std::shared_ptr<arrow::Array> doubles(const std::vector<std::optional<double>>& cells) {
  arrow::DoubleBuilder b;
  for (const auto& cell : cells) EXPECT_TRUE((cell ? b.Append(*cell) : b.AppendNull()).ok());
  return *b.Finish();
}

// Problems are reported in stages: the schema first, then the type, nulls and closed names of the
// columns, and last the rules of set validation. Reaching the later stages therefore needs batches
// whose schema is intact, which with_column provides.
TEST(ConfidenceRecordsTest, DecodingRefusesForeignBatches) {
  const auto set = sample_set();
  const auto a = assessments_batch(set.assessments);
  const auto i = inputs_batch(set.inputs);
  // Leaves the columns and their types untouched, so the refusal comes from the metadata alone.
  const auto metadata = arrow::key_value_metadata({"k"}, {"v"});
  // Flips just the nullable flag of one field and keeps the data. The chosen columns hold no
  // nulls, so the batch is refused for its declared schema and not for a cell.
  const auto nullable = [](const std::shared_ptr<arrow::RecordBatch>& batch, int field) {
    auto schema = *batch->schema()->SetField(field, batch->schema()->field(field)->WithNullable(
                                                        true));
    return arrow::RecordBatch::Make(schema, batch->num_rows(), batch->columns());
  };
  struct Case {
    const char* name;
    std::function<std::pair<Batches, Batches>()> batches;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"assessment metadata",
       [&] { return std::pair(Batches{a->ReplaceSchemaMetadata(metadata)}, Batches{i}); },
       "invalid knowledge confidence.schema: schema mismatch"},
      {"input nullability alone", [&] { return std::pair(Batches{a}, Batches{nullable(i, 3)}); },
       "invalid knowledge confidence_input.schema: schema mismatch"},
      {"input batch given as assessments", [&] { return std::pair(Batches{i}, Batches{}); },
       "invalid knowledge confidence.schema: schema mismatch"},
      {"assessments are read first",
       [&] {
         // Both tables have a schema fault, and the message must be the one for the assessments.
         return std::pair(Batches{nullable(a, 0)}, Batches{i->ReplaceSchemaMetadata(metadata)});
       },
       "invalid knowledge confidence.schema: schema mismatch"},
      {"policy in other case",
       [&] {
         // The rows are assessments 2, 1 and 4, so "Explicit" falls on assessment 1. Assessment 4
         // becomes explicit without a value, a fault for set validation, but the unknown policy
         // text is expected to stop decoding before that.
         return std::pair(
             Batches{with_column(a, 2, strings({"conservative_min", "Explicit", "explicit"}))},
             Batches{i});
       },
       "invalid knowledge policy: unknown closed value"},
      {"null policy",
       [&] { return std::pair(Batches{with_column(a, 2, strings({{}, {}, {}}))}, Batches{i}); },
       "invalid knowledge policy: must not be null"},
      {"value column of another type",
       [&] { return std::pair(Batches{with_column(a, 4, uint32s({1, 1, 1}))}, Batches{i}); },
       "invalid knowledge value: missing or wrong Arrow type"},
      {"null ordinal",
       [&] { return std::pair(Batches{a}, Batches{with_column(i, 3, uint32s({0, {}, 0}))}); },
       "invalid knowledge ordinal: must not be null"},
      {"null policy version before null contract version",
       [&] {
         // Column 7 is contract_version and column 3 policy_version. Both are null in the first
         // row, and policy_version must be the one reported, just as it is checked first in
         // validation.
         auto broken = with_column(a, 7, uint32s({{}, 1, 1}));
         return std::pair(Batches{with_column(broken, 3, uint32s({{}, 1, 1}))}, Batches{i});
       },
       "invalid knowledge policy_version: must not be null"},
      {"value range left to validation",
       [&] {
         // 1.5 is a proper float64 cell, so decoding the column succeeds. The message is the one
         // validation gives, which shows that decoded records pass through the same checks as any
         // other set.
         return std::pair(Batches{with_column(a, 4, doubles({0.3, 0.7, 1.5}))}, Batches{i});
       },
       "invalid knowledge value: must be finite and in [0,1]"},
      {"inputs without assessments", [&] { return std::pair(Batches{}, Batches{i}); },
       "dangling knowledge reference: confidence_uuid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [assessments, inputs] = c.batches();
    EXPECT_EQ(error_of(decode_confidence_assessments(assessments, inputs)), c.error);
  }
}

// Pins each schema twice, once as descriptor text and once as an Arrow schema written out by hand,
// so that neither can change without the test noticing.
TEST(ConfidenceRecordsTest, SchemasFollowTheirDescriptors) {
  // The record name and version come first, then one name:type:nullability entry per column,
  // separated by bars. The fingerprint covers this exact text, so even a renamed or reordered
  // column gives a new one.
  constexpr std::string_view kAssessment =
      "confidence_assessment/1|confidence_uuid:fixed[16]:required|assertion_uuid:fixed[16]:"
      "required|policy:utf8:required|policy_version:u32:required|value:f64:nullable|"
      "provenance_uuid:fixed[16]:required|recorded_at:timestamp_us_utc:required|"
      "contract_version:u32:required";
  constexpr std::string_view kInput =
      "confidence_input/1|confidence_uuid:fixed[16]:required|input_confidence_uuid:fixed[16]:"
      "required|input_value:f64:nullable|ordinal:u32:required|contract_version:u32:required";
  // The descriptors are joined from several literals, where a character lost or doubled at a seam
  // is easy to miss. The sizes catch that before the fingerprints are compared.
  EXPECT_EQ(kAssessment.size(), 263u);
  EXPECT_EQ(kInput.size(), 170u);
  const auto uuid = arrow::fixed_size_binary(16);
  // The last argument of each field is its nullability. Only `value` may be null, because a
  // conservative_min assessment can lack one.
  const auto assessment = arrow::schema({
      arrow::field("confidence_uuid", uuid, false),
      arrow::field("assertion_uuid", uuid, false),
      arrow::field("policy", arrow::utf8(), false),
      arrow::field("policy_version", arrow::uint32(), false),
      arrow::field("value", arrow::float64(), true),
      arrow::field("provenance_uuid", uuid, false),
      arrow::field("recorded_at", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), false),
      arrow::field("contract_version", arrow::uint32(), false),
  });
  // Only `input_value` may be null, for a named assessment that was unknown or had no value when
  // the snapshot was taken.
  const auto input = arrow::schema({
      arrow::field("confidence_uuid", uuid, false),
      arrow::field("input_confidence_uuid", uuid, false),
      arrow::field("input_value", arrow::float64(), true),
      arrow::field("ordinal", arrow::uint32(), false),
      arrow::field("contract_version", arrow::uint32(), false),
  });
  EXPECT_TRUE(confidence_assessment_schema()->Equals(*assessment, true));
  EXPECT_TRUE(confidence_input_schema()->Equals(*input, true));
  // Compares pointers, not contents: repeated calls must hand out the same schema object instead
  // of building a new one.
  EXPECT_EQ(confidence_assessment_schema().get(), confidence_assessment_schema().get());
  // The expected digest is taken over the descriptor's bytes and not over the Arrow schema object,
  // under a label that differs from the one used for assessment content.
  EXPECT_EQ(confidence_assessment_schema_fingerprint(),
            expected_fingerprint("knotwright/schema", Bytes(kAssessment.begin(), kAssessment.end())));
  EXPECT_EQ(confidence_input_schema_fingerprint(),
            expected_fingerprint("knotwright/schema", Bytes(kInput.begin(), kInput.end())));
}

}  // namespace
}  // namespace kw::knowledge::confidence_records_test
