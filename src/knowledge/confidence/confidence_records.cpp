/*
 * Builds, checks, merges, fingerprints and converts confidence assessments together with the input
 * snapshots they rest on. Sets from the factories, from decoded Arrow batches and from a merge all
 * end in validate_confidence_assessments, which applies the rules that span rows and puts the rows
 * in stored order. The two `make` functions check a single record only, so what they return has
 * yet to be held against its group. Encoders and decoders share the registered schemas and address
 * columns by position, and the encoders write a set as it stands, without validating it.
 */
#include "knowledge/confidence/confidence_records.h"

#include <arrow/api.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "contract/canonical_bytes.h"
#include "contract/hashing/fingerprint.h"
#include "contract/reserve_more.h"
#include "knowledge/record_contract.h"

namespace kw::knowledge {

namespace {

constexpr std::string_view kAssessmentsTable = "confidence_assessments";
constexpr std::string_view kInputsTable = "confidence_inputs";
// A name's position is the numeric value of its ConfidencePolicy, because confidence_policy_name
// indexes this array by the enum. The names go into the policy column and into the canonical
// bytes, so a changed spelling would alter both stored rows and fingerprints.
constexpr std::array<std::string_view, 2> kPolicyNames = {"explicit", "conservative_min"};
// The largest position whose ordinal fits in 32 bits.
constexpr uint64_t kLastOrdinal = 4'294'967'295;

// Registered on the first call and kept for the life of the program, so the schema and fingerprint
// references handed out at the end of the file stay valid. decode_assessment_batch reads the
// columns by index and encode_confidence_assessments lists its builders in the same order; a
// column moved here must move in both.
const RegisteredFamily& assessment_family() {
  static const RegisteredFamily family = register_family(
      "confidence_assessment/1|confidence_uuid:fixed[16]:required|assertion_uuid:fixed[16]:"
      "required|policy:utf8:required|policy_version:u32:required|value:f64:nullable|"
      "provenance_uuid:fixed[16]:required|recorded_at:timestamp_us_utc:required|"
      "contract_version:u32:required",
      "confidence-assessment");
  return family;
}

// Works like assessment_family, for the five columns that decode_input_batch and
// encode_confidence_inputs handle by position.
const RegisteredFamily& input_family() {
  static const RegisteredFamily family = register_family(
      "confidence_input/1|confidence_uuid:fixed[16]:required|input_confidence_uuid:fixed[16]:"
      "required|input_value:f64:nullable|ordinal:u32:required|contract_version:u32:required",
      "confidence-input");
  return family;
}

KnowledgeError invalid(std::string_view field, std::string_view message) {
  return KnowledgeError::invalid_field(field, message);
}

// Zero of either sign is kept as +0.0, so equal values have one bit pattern.
std::optional<double> positive_zero(std::optional<double> value) {
  if (value && *value == 0.0) return 0.0;
  return value;
}

// A missing value passes. Both ends of the range are allowed, so 0.0 and 1.0 pass while 1.01, NaN
// and infinity fail. -0.0 passes as well, since it compares equal to 0.0; the factories turn it
// into +0.0 afterwards.
std::optional<KnowledgeError> check_unit_value(std::string_view field,
                                               std::optional<double> value) {
  if (value && !(std::isfinite(*value) && *value >= 0.0 && *value <= 1.0)) {
    return invalid(field, "must be finite and in [0,1]");
  }
  return std::nullopt;
}

// The identity and the assertion must be version 7; the provenance only present.
std::optional<KnowledgeError> check_assessment_uuids(const ConfidenceAssessment& a) {
  if (auto error = require_v7("confidence_uuid", a.confidence_uuid)) return error;
  if (auto error = require_v7("assertion_uuid", a.assertion_uuid)) return error;
  return require_present("provenance_uuid", a.provenance_uuid);
}

// The UUIDs, then the value, which lies in [0,1] when there is one.
std::optional<KnowledgeError> check_assessment(const ConfidenceAssessment& a) {
  if (auto error = check_assessment_uuids(a)) return error;
  return check_unit_value("value", a.value);
}

// Looks at one row by itself. Whether its assessment exists, and whether its ordinal fits among
// the others, can only be settled by validate_confidence_assessments, which sees the whole set.
std::optional<KnowledgeError> check_input(const ConfidenceInput& input) {
  if (auto error = require_v7("confidence_uuid", input.confidence_uuid)) return error;
  if (auto error = require_v7("input_confidence_uuid", input.input_confidence_uuid)) {
    return error;
  }
  return check_unit_value("input_value", input.input_value);
}

// The order of one assessment's inputs in its canonical bytes and in a merge comparison.
bool before_in_assessment(const ConfidenceInput& a, const ConfidenceInput& b) {
  if (a.ordinal != b.ordinal) return a.ordinal < b.ordinal;
  return a.input_confidence_uuid < b.input_confidence_uuid;
}

// The inputs of `confidence_uuid` among `inputs`, by (ordinal, input_confidence_uuid).
std::vector<const ConfidenceInput*> inputs_of(std::span<const ConfidenceInput> inputs,
                                              const Uuid& confidence_uuid) {
  // Pointers are collected and sorted instead of rows, which leaves the caller's span untouched.
  // They are valid only while the rows behind that span stay in place.
  std::vector<const ConfidenceInput*> own;
  for (const auto& input : inputs) {
    if (input.confidence_uuid == confidence_uuid) own.push_back(&input);
  }
  std::stable_sort(own.begin(), own.end(), [](const auto* a, const auto* b) {
    return before_in_assessment(*a, *b);
  });
  return own;
}

// Writes what an assessment says, not which record says it: its confidence_uuid, provenance_uuid,
// recorded_at and contract_version are left out. Two assessments that differ only in those fields
// therefore give the same bytes and the same fingerprint. Any change to the fields, their order or
// their widths changes the fingerprint of existing assessments.
KnowledgeResult<void> write_canonical(const ConfidenceAssessment& a,
                                      std::span<const ConfidenceInput> inputs,
                                      CanonicalWriter& writer) {
  // `inputs` may hold the rows of a whole set, in any order; filtering and sorting here make the
  // bytes independent of both.
  const auto own = inputs_of(inputs, a.confidence_uuid);
  if (auto st = canonical_step(writer.put_bytes(std::string_view("KWCA"))); !st) return st;
  if (auto st = canonical_step(writer.put_u32(kCanonicalContractVersion)); !st) return st;
  if (auto st = canonical_step(writer.put_bytes(a.assertion_uuid.span())); !st) return st;
  if (auto st = canonical_step(writer.put_text(confidence_policy_name(a.policy))); !st) return st;
  if (auto st = canonical_step(writer.put_u32(a.policy_version)); !st) return st;
  if (auto st = put_optional_f64(writer, a.value); !st) return st;
  // The count goes before the entries, so the bytes state how many follow, zero included.
  if (auto st = canonical_step(writer.put_u64(own.size())); !st) return st;
  for (const auto* input : own) {
    if (auto st = canonical_step(writer.put_bytes(input->input_confidence_uuid.span())); !st) {
      return st;
    }
    if (auto st = put_optional_f64(writer, input->input_value); !st) return st;
    if (auto st = canonical_step(writer.put_u32(input->ordinal)); !st) return st;
  }
  return {};
}

// The rules over one assessment and its inputs, which come by (ordinal, input_confidence_uuid).
std::optional<KnowledgeError> check_group(const ConfidenceAssessment& a,
                                          std::span<const ConfidenceInput> own) {
  // Ordinals must equal positions: 0, 1, 2 passes, while 0, 1, 3 fails at k = 2 and a first
  // ordinal of 1 fails at once. A repeated ordinal fails too, since 0, 0, 1 has 0 at k = 1.
  for (size_t k = 0; k < own.size(); ++k) {
    if (own[k].ordinal != k) return invalid("ordinal", "must be contiguous from zero");
  }
  // The strict comparison refuses equal neighbours as well as falling ones. Together with the
  // ordinal rule it leaves one valid numbering for a given set of inputs: each ordinal is the rank
  // of its UUID.
  for (size_t k = 1; k < own.size(); ++k) {
    if (!(own[k - 1].input_confidence_uuid < own[k].input_confidence_uuid)) {
      return invalid("input_confidence_uuid", "must be unique UUID-normalized order");
    }
  }
  // An explicit value is stated directly, so it must be present and must stand without inputs.
  if (a.policy == ConfidencePolicy::kExplicit) {
    if (!own.empty()) return invalid("confidence_inputs", "explicit policy has no inputs");
    if (!a.value) return invalid("value", "explicit policy requires a value");
    return std::nullopt;
  }
  const auto valued = [](const ConfidenceInput& input) { return input.input_value.has_value(); };
  // std::all_of is true for an empty range, so the emptiness test is needed to keep an assessment
  // without inputs from counting as fully valued and to keep `front()` valid below.
  const bool all_valued = !own.empty() && std::all_of(own.begin(), own.end(), valued);
  // Unless there is at least one input and all of them have values, the assessment must have no
  // value. Inputs 0.9 and 0.4 require exactly 0.4; inputs 0.9 and none require no value, so a
  // stored 0.9 is refused.
  bool matches = !a.value;
  if (all_valued) {
    double smallest = *own.front().input_value;
    for (const auto& input : own) smallest = std::min(smallest, *input.input_value);
    // Exact comparison is right here, because the minimum is one of the inputs unchanged and no
    // rounding takes place.
    matches = a.value && *a.value == smallest;
  }
  if (!matches) return invalid("value", "does not match conservative_min input snapshot");
  return std::nullopt;
}

// Identifies an input by the assessment it belongs to and the assessment it names. The ordinal is
// left out, so the same pair under two ordinals counts as a duplicate.
struct InputKey {
  Uuid confidence_uuid;
  Uuid input_confidence_uuid;
  friend bool operator==(const InputKey&, const InputKey&) = default;
};

// Shifting the first hash makes the mix depend on order, so a pair and its reverse usually hash
// differently and a pair of equal UUIDs does not cancel to zero as with a plain XOR. Collisions
// cost time only, as the defaulted equality decides.
struct InputKeyHash {
  size_t operator()(const InputKey& key) const noexcept {
    const size_t a = std::hash<Uuid>{}(key.confidence_uuid);
    const size_t b = std::hash<Uuid>{}(key.input_confidence_uuid);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};


using FSB = arrow::FixedSizeBinaryArray;

// Appends the rows of one batch to `out`, so several batches can be gathered in one vector. It
// checks the form of cells, not the rules between rows. After a failure `out` may hold the rows
// read so far, and decode_confidence_assessments then drops it.
KnowledgeResult<void> decode_assessment_batch(const arrow::RecordBatch& batch,
                                              std::vector<ConfidenceAssessment>& out) {
  const auto& schema = *confidence_assessment_schema();
  // The schema is compared before any column is fetched, since everything below relies on the
  // registered column order and types.
  if (auto st = check_batch_schema(*batch.schema(), schema, "confidence.schema"); !st) return st;
  auto confidence_uuid = typed_column<FSB>(batch, *schema.field(0));
  if (!confidence_uuid) return knowledge_fail(confidence_uuid.error());
  auto assertion_uuid = typed_column<FSB>(batch, *schema.field(1));
  if (!assertion_uuid) return knowledge_fail(assertion_uuid.error());
  auto policy = typed_column<arrow::StringArray>(batch, *schema.field(2));
  if (!policy) return knowledge_fail(policy.error());
  auto policy_version = typed_column<arrow::UInt32Array>(batch, *schema.field(3));
  if (!policy_version) return knowledge_fail(policy_version.error());
  auto value = typed_column<arrow::DoubleArray>(batch, *schema.field(4));
  if (!value) return knowledge_fail(value.error());
  auto provenance = typed_column<FSB>(batch, *schema.field(5));
  if (!provenance) return knowledge_fail(provenance.error());
  auto recorded_at = typed_column<arrow::TimestampArray>(batch, *schema.field(6));
  if (!recorded_at) return knowledge_fail(recorded_at.error());
  auto contract = typed_column<arrow::UInt32Array>(batch, *schema.field(7));
  if (!contract) return knowledge_fail(contract.error());

  reserve_more(out, static_cast<size_t>(batch.num_rows()));
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    ConfidenceAssessment a;
    auto id = read_required_uuid(**confidence_uuid, i, "confidence_uuid");
    if (!id) return knowledge_fail(id.error());
    a.confidence_uuid = *id;
    auto assertion = read_required_uuid(**assertion_uuid, i, "assertion_uuid");
    if (!assertion) return knowledge_fail(assertion.error());
    a.assertion_uuid = *assertion;
    // The null check has to come before the read: Arrow's `GetView` and `Value` do not consult the
    // validity bitmap, and the contents of a null slot mean nothing. The same holds for the other
    // required cells below.
    if (auto st = require_cell(**policy, i, "policy"); !st) return st;
    const auto parsed = parse_confidence_policy((*policy)->GetView(i));
    // A name outside kPolicyNames fails the whole decode; no fallback policy is substituted.
    if (!parsed) return knowledge_fail(invalid("policy", "unknown closed value"));
    a.policy = *parsed;
    if (auto st = require_cell(**policy_version, i, "policy_version"); !st) return st;
    a.policy_version = (*policy_version)->Value(i);
    // The range is left to validation.
    if (!(*value)->IsNull(i)) a.value = positive_zero((*value)->Value(i));
    auto provenance_uuid = read_required_uuid(**provenance, i, "provenance_uuid");
    if (!provenance_uuid) return knowledge_fail(provenance_uuid.error());
    a.provenance_uuid = *provenance_uuid;
    if (auto st = require_cell(**recorded_at, i, "recorded_at"); !st) return st;
    a.recorded_at = (*recorded_at)->Value(i);
    if (auto st = require_cell(**contract, i, "contract_version"); !st) return st;
    // Versions are copied as found. validate_confidence_assessments refuses any other than 1, for
    // the policy version as well.
    a.contract_version = (*contract)->Value(i);
    out.push_back(a);
  }
  return {};
}

// Follows decode_assessment_batch for the inputs table: schema first, then typed columns, then
// rows appended to `out`.
KnowledgeResult<void> decode_input_batch(const arrow::RecordBatch& batch,
                                         std::vector<ConfidenceInput>& out) {
  const auto& schema = *confidence_input_schema();
  if (auto st = check_batch_schema(*batch.schema(), schema, "confidence_input.schema"); !st) {
    return st;
  }
  auto confidence_uuid = typed_column<FSB>(batch, *schema.field(0));
  if (!confidence_uuid) return knowledge_fail(confidence_uuid.error());
  auto input_uuid = typed_column<FSB>(batch, *schema.field(1));
  if (!input_uuid) return knowledge_fail(input_uuid.error());
  auto input_value = typed_column<arrow::DoubleArray>(batch, *schema.field(2));
  if (!input_value) return knowledge_fail(input_value.error());
  auto ordinal = typed_column<arrow::UInt32Array>(batch, *schema.field(3));
  if (!ordinal) return knowledge_fail(ordinal.error());
  auto contract = typed_column<arrow::UInt32Array>(batch, *schema.field(4));
  if (!contract) return knowledge_fail(contract.error());

  reserve_more(out, static_cast<size_t>(batch.num_rows()));
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    ConfidenceInput input;
    auto id = read_required_uuid(**confidence_uuid, i, "confidence_uuid");
    if (!id) return knowledge_fail(id.error());
    input.confidence_uuid = *id;
    auto named = read_required_uuid(**input_uuid, i, "input_confidence_uuid");
    if (!named) return knowledge_fail(named.error());
    input.input_confidence_uuid = *named;
    // A null cell leaves the optional empty, which check_group treats differently from 0.0: one
    // input without a value leaves a conservative_min assessment without one, whereas an input of
    // 0.0 makes the minimum 0.0.
    if (!(*input_value)->IsNull(i)) input.input_value = positive_zero((*input_value)->Value(i));
    if (auto st = require_cell(**ordinal, i, "ordinal"); !st) return st;
    input.ordinal = (*ordinal)->Value(i);
    if (auto st = require_cell(**contract, i, "contract_version"); !st) return st;
    input.contract_version = (*contract)->Value(i);
    out.push_back(input);
  }
  return {};
}

// Reserves room for `n` entries in each builder and stops at the first failure, so a lack of
// memory usually shows before any row is appended. For strings this covers the entries, not their
// characters.
arrow::Status reserve_all(std::span<arrow::ArrayBuilder* const> builders, int64_t n) {
  for (auto* builder : builders) ARROW_RETURN_NOT_OK(builder->Reserve(n));
  return arrow::Status::OK();
}

arrow::Status append_optional(arrow::DoubleBuilder& builder, std::optional<double> value) {
  return value ? builder.Append(*value) : builder.AppendNull();
}

}  // namespace

// The enum value is used as an index without a range check, so the caller must pass one of the
// declared policies.
std::string_view confidence_policy_name(ConfidencePolicy policy) {
  return kPolicyNames[static_cast<size_t>(policy)];
}

std::optional<ConfidencePolicy> parse_confidence_policy(std::string_view text) {
  return parse_closed_value<ConfidencePolicy>(kPolicyNames, text);
}

// The ordinal is taken as given, because its rule concerns the whole group and is checked in
// check_group.
KnowledgeResult<ConfidenceInput> ConfidenceInput::make(const Uuid& confidence_uuid,
                                                       const Uuid& input_confidence_uuid,
                                                       std::optional<double> input_value,
                                                       uint32_t ordinal) {
  // The final 1 is the contract version, the one value that validation accepts.
  ConfidenceInput input{confidence_uuid, input_confidence_uuid, input_value, ordinal, 1};
  if (auto error = check_input(input)) return knowledge_fail(std::move(*error));
  input.input_value = positive_zero(input.input_value);
  return input;
}

// Sets the policy version and the contract version to 1, as validation requires. The policy and
// the value are not compared here: an explicit assessment without a value passes this method and
// is refused by check_group.
KnowledgeResult<ConfidenceAssessment> ConfidenceAssessment::make(
    const Uuid& confidence_uuid, const Uuid& assertion_uuid, ConfidencePolicy policy,
    std::optional<double> value, const Uuid& provenance_uuid, int64_t recorded_at) {
  ConfidenceAssessment a{confidence_uuid, assertion_uuid,  policy,      1,
                         value,           provenance_uuid, recorded_at, 1};
  if (auto error = check_assessment(a)) return knowledge_fail(std::move(*error));
  a.value = positive_zero(a.value);
  return a;
}

// Returns a set of one assessment and no inputs, which has passed the same validation as a decoded
// set.
KnowledgeResult<ConfidenceSet> ConfidenceAssessment::make_explicit(const Uuid& confidence_uuid,
                                                                   const Uuid& assertion_uuid,
                                                                   double value,
                                                                   const Uuid& provenance_uuid,
                                                                   int64_t recorded_at) {
  auto a = make(confidence_uuid, assertion_uuid, ConfidencePolicy::kExplicit, value,
                provenance_uuid, recorded_at);
  if (!a) return knowledge_fail(a.error());
  return validate_confidence_assessments({*a}, {});
}

// Derives an assessment whose value is the smallest among the named assessments, looked up in
// `committed`. Values 0.9, 0.4 and 0.7 give 0.4. If one of the three has no value or is not
// committed, the result has no value, and the same goes for an empty `input_uuids`. The values
// found are stored with the inputs as a snapshot, so later validation needs the inputs alone and
// not the assessments they name.
KnowledgeResult<ConfidenceSet> ConfidenceAssessment::conservative_min(
    std::span<const ConfidenceAssessment> committed, const Uuid& confidence_uuid,
    const Uuid& assertion_uuid, std::span<const Uuid> input_uuids, const Uuid& provenance_uuid,
    int64_t recorded_at) {
  // Sorting a copy makes the result independent of the caller's order and gives the ascending
  // order check_group demands: C, A, B becomes A, B, C with ordinals 0, 1, 2. It also brings
  // duplicates side by side for adjacent_find.
  std::vector<Uuid> sorted(input_uuids.begin(), input_uuids.end());
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    return knowledge_fail(KnowledgeError::duplicate_identity("input_confidence_uuid"));
  }
  // One map lookup per input replaces a scan of `committed`. try_emplace keeps the first value if
  // an identity occurs twice.
  std::unordered_map<Uuid, std::optional<double>> committed_values;
  committed_values.reserve(committed.size());
  for (const auto& c : committed) committed_values.try_emplace(c.confidence_uuid, c.value);

  std::vector<ConfidenceInput> inputs;
  inputs.reserve(sorted.size());
  for (uint64_t i = 0; i < sorted.size(); ++i) {
    const Uuid& named = sorted[i];
    if (auto error = require_v7("input_confidence_uuid", named)) {
      return knowledge_fail(std::move(*error));
    }
    // An assessment that is not committed, or has no value, gives its input no value.
    std::optional<double> snapshot;
    if (const auto found = committed_values.find(named); found != committed_values.end()) {
      snapshot = found->second;
    }
    // This must come before the cast below, which would turn position 4294967296 into ordinal 0.
    if (i > kLastOrdinal) {
      return knowledge_fail(KnowledgeError::row_limit(kInputsTable, i, kLastOrdinal));
    }
    if (auto error = require_v7("confidence_uuid", confidence_uuid)) {
      return knowledge_fail(std::move(*error));
    }
    if (auto error = check_unit_value("input_value", snapshot)) {
      return knowledge_fail(std::move(*error));
    }
    inputs.push_back({confidence_uuid, named, positive_zero(snapshot),
                      static_cast<uint32_t>(i), 1});
  }

  ConfidenceAssessment a{confidence_uuid, assertion_uuid, ConfidencePolicy::kConservativeMin,
                         1, std::nullopt, provenance_uuid, recorded_at, 1};
  // Only the UUIDs can be checked yet, as the value is still to be derived. This is also the first
  // check of confidence_uuid when there are no inputs and the loop above did not run.
  if (auto error = check_assessment_uuids(a)) return knowledge_fail(std::move(*error));
  const auto valued = [](const ConfidenceInput& input) { return input.input_value.has_value(); };
  // The same condition as in check_group, which recomputes the minimum during validation. A change
  // to the policy must be made in both places.
  const bool all_valued = !inputs.empty() && std::all_of(inputs.begin(), inputs.end(), valued);
  if (all_valued) {
    double smallest = *inputs.front().input_value;
    for (const auto& input : inputs) smallest = std::min(smallest, *input.input_value);
    a.value = smallest;
  }
  if (auto error = check_unit_value("value", a.value)) return knowledge_fail(std::move(*error));
  return validate_confidence_assessments({a}, std::move(inputs));
}

// `inputs` may contain rows of other assessments, which write_canonical skips. Rows missing from
// it are not noticed: the bytes then simply state a smaller count.
KnowledgeResult<std::vector<uint8_t>> ConfidenceAssessment::canonical_bytes(
    std::span<const ConfidenceInput> inputs) const {
  CanonicalWriter writer;
  if (auto st = write_canonical(*this, inputs, writer); !st) return knowledge_fail(st.error());
  return std::move(writer).take_payload();
}

// Takes both tables by value, checks each row, then each group, and returns them in stored order.
// Assessments come first, because the inputs are checked against the full list of identities. The
// first broken rule ends the work, so an error names one problem even if there are several. Two
// empty vectors give an empty set.
KnowledgeResult<ConfidenceSet> validate_confidence_assessments(
    std::vector<ConfidenceAssessment> assessments, std::vector<ConfidenceInput> inputs) {
  // The limits come before any other work, the sort of the inputs included.
  if (auto st = check_row_limit(kAssessmentsTable, assessments.size()); !st) {
    return knowledge_fail(st.error());
  }
  if (auto st = check_row_limit(kInputsTable, inputs.size()); !st) {
    return knowledge_fail(st.error());
  }
  // Sorting by assessment first makes each group one contiguous run, which lets a begin and an end
  // index describe it.
  std::stable_sort(inputs.begin(), inputs.end(),
                   [](const ConfidenceInput& a, const ConfidenceInput& b) {
                     if (a.confidence_uuid != b.confidence_uuid) {
                       return a.confidence_uuid < b.confidence_uuid;
                     }
                     return before_in_assessment(a, b);
                   });

  std::unordered_set<Uuid> identities;
  identities.reserve(assessments.size());
  for (const auto& a : assessments) {
    if (auto error = check_assessment(a)) return knowledge_fail(std::move(*error));
    if (a.policy_version != 1) {
      return knowledge_fail(invalid("policy_version", "unsupported version"));
    }
    if (a.contract_version != 1) {
      return knowledge_fail(invalid("confidence.contract_version", "unsupported version"));
    }
    // `insert` reports false for an identity already seen, so one pass both finds duplicates and
    // fills the set used for the inputs.
    if (!identities.insert(a.confidence_uuid).second) {
      return knowledge_fail(KnowledgeError::duplicate_identity("confidence_uuid"));
    }
  }

  // Sorted, the inputs of one assessment lie together, in (ordinal, input UUID) order.
  std::unordered_map<Uuid, std::pair<size_t, size_t>> groups;
  std::unordered_set<InputKey, InputKeyHash> pairs;
  pairs.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto& input = inputs[i];
    if (auto error = check_input(input)) return knowledge_fail(std::move(*error));
    if (input.contract_version != 1) {
      return knowledge_fail(invalid("confidence_input.contract_version", "unsupported version"));
    }
    // Only the owning assessment must be in the set. The assessment named by input_confidence_uuid
    // is not looked up, in line with conservative_min, which accepts a name that is not committed.
    if (!identities.contains(input.confidence_uuid)) {
      return knowledge_fail(KnowledgeError::dangling_reference("confidence_uuid"));
    }
    // A pair repeated under another ordinal need not be adjacent after the sort, so a set of pairs
    // is used instead of comparing neighbours.
    if (!pairs.insert({input.confidence_uuid, input.input_confidence_uuid}).second) {
      return knowledge_fail(KnowledgeError::duplicate_identity("input_confidence_uuid"));
    }
    // The first row of a group stores its begin index, and later rows only move the end. A group
    // at positions 3, 4 and 5 goes from (3, 4) to (3, 5) to (3, 6), with the end exclusive.
    groups.try_emplace(input.confidence_uuid, i, i).first->second.second = i + 1;
  }

  // Returns a view into `inputs`, so that vector must not be reordered or moved from while groups
  // are in use. An assessment without inputs gets an empty span, which check_group needs to see as
  // well.
  const auto group_of = [&](const Uuid& confidence_uuid) -> std::span<const ConfidenceInput> {
    const auto found = groups.find(confidence_uuid);
    if (found == groups.end()) return {};
    const auto [begin, end] = found->second;
    return std::span<const ConfidenceInput>(inputs).subspan(begin, end - begin);
  };
  for (const auto& a : assessments) {
    if (auto error = check_group(a, group_of(a.confidence_uuid))) {
      return knowledge_fail(std::move(*error));
    }
  }

  // Identities are unique by now, so the UUID settles equal times and the order is total; an
  // unstable sort gives the same result whatever order the rows came in. The groups hold positions
  // in `inputs`, so they survive this sort.
  std::sort(assessments.begin(), assessments.end(),
            [](const ConfidenceAssessment& a, const ConfidenceAssessment& b) {
              if (a.recorded_at != b.recorded_at) return a.recorded_at < b.recorded_at;
              return a.confidence_uuid < b.confidence_uuid;
            });
  // Every input belongs to an assessment and lies in its group in (ordinal, input UUID) order,
  // so the groups taken in stored assessment order give the inputs' stored order.
  std::vector<ConfidenceInput> stored;
  stored.reserve(inputs.size());
  for (const auto& a : assessments) {
    const auto group = group_of(a.confidence_uuid);
    stored.insert(stored.end(), group.begin(), group.end());
  }
  return ConfidenceSet{std::move(assessments), std::move(stored)};
}

// Hashes the bytes of write_canonical for one assessment of the set. An identity that the set does
// not hold is reported as a dangling reference, not as an empty fingerprint.
KnowledgeResult<Sha256Digest> confidence_content_fingerprint(const ConfidenceSet& set,
                                                             const Uuid& confidence_uuid) {
  const auto found = std::find_if(
      set.assessments.begin(), set.assessments.end(),
      [&](const ConfidenceAssessment& a) { return a.confidence_uuid == confidence_uuid; });
  if (found == set.assessments.end()) {
    return knowledge_fail(KnowledgeError::dangling_reference("confidence_uuid"));
  }
  CanonicalWriter writer;
  if (auto st = write_canonical(*found, set.inputs, writer); !st) {
    return knowledge_fail(st.error());
  }
  return content_fingerprint(FingerprintDomain::kConfidenceAssessment, writer);
}

// Writes one row per assessment in the order of the set. An empty set runs no appends and gives
// zero rows.
KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> encode_confidence_assessments(
    const ConfidenceSet& set) {
  auto* pool = arrow::default_memory_pool();
  arrow::FixedSizeBinaryBuilder confidence_uuid(arrow::fixed_size_binary(16), pool);
  arrow::FixedSizeBinaryBuilder assertion_uuid(arrow::fixed_size_binary(16), pool);
  arrow::StringBuilder policy(pool);
  arrow::UInt32Builder policy_version(pool);
  arrow::DoubleBuilder value(pool);
  arrow::FixedSizeBinaryBuilder provenance(arrow::fixed_size_binary(16), pool);
  arrow::TimestampBuilder recorded_at(utc_micros(), pool);
  arrow::UInt32Builder contract(pool);
  // assemble_batch receives the builders as a plain list beside the schema, so their order must be
  // that of the columns in assessment_family.
  arrow::ArrayBuilder* const builders[] = {&confidence_uuid, &assertion_uuid, &policy,
                                           &policy_version,  &value,          &provenance,
                                           &recorded_at,     &contract};
  const auto n = static_cast<int64_t>(set.assessments.size());
  arrow::Status st = reserve_all(builders, n);
  for (const auto& a : set.assessments) {
    // The first failed append stops the row and then the loop, and its status is kept for the
    // single error return below. Columns of unequal length therefore never reach assemble_batch.
    if (!st.ok()) break;
    st = confidence_uuid.Append(a.confidence_uuid.bytes().data());
    if (st.ok()) st = assertion_uuid.Append(a.assertion_uuid.bytes().data());
    if (st.ok()) st = policy.Append(confidence_policy_name(a.policy));
    if (st.ok()) st = policy_version.Append(a.policy_version);
    if (st.ok()) st = append_optional(value, a.value);
    if (st.ok()) st = provenance.Append(a.provenance_uuid.bytes().data());
    if (st.ok()) st = recorded_at.Append(a.recorded_at);
    if (st.ok()) st = contract.Append(a.contract_version);
  }
  if (!st.ok()) return knowledge_fail(KnowledgeError::arrow(st));
  return assemble_batch(confidence_assessment_schema(), builders, n);
}

// Works like encode_confidence_assessments. The rows keep the order of `set.inputs`, which in a
// validated set follows the assessments and then the ordinals.
KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> encode_confidence_inputs(
    const ConfidenceSet& set) {
  auto* pool = arrow::default_memory_pool();
  arrow::FixedSizeBinaryBuilder confidence_uuid(arrow::fixed_size_binary(16), pool);
  arrow::FixedSizeBinaryBuilder input_uuid(arrow::fixed_size_binary(16), pool);
  arrow::DoubleBuilder input_value(pool);
  arrow::UInt32Builder ordinal(pool);
  arrow::UInt32Builder contract(pool);
  arrow::ArrayBuilder* const builders[] = {&confidence_uuid, &input_uuid, &input_value,
                                           &ordinal, &contract};
  const auto n = static_cast<int64_t>(set.inputs.size());
  arrow::Status st = reserve_all(builders, n);
  for (const auto& input : set.inputs) {
    if (!st.ok()) break;
    st = confidence_uuid.Append(input.confidence_uuid.bytes().data());
    if (st.ok()) st = input_uuid.Append(input.input_confidence_uuid.bytes().data());
    if (st.ok()) st = append_optional(input_value, input.input_value);
    if (st.ok()) st = ordinal.Append(input.ordinal);
    if (st.ok()) st = contract.Append(input.contract_version);
  }
  if (!st.ok()) return knowledge_fail(KnowledgeError::arrow(st));
  return assemble_batch(confidence_input_schema(), builders, n);
}

// All batches of both tables are gathered before validation, since an input may sit in a different
// batch from its siblings and a duplicate identity may span two batches. A batch passing on its
// own would prove nothing about the set.
KnowledgeResult<ConfidenceSet> decode_confidence_assessments(
    std::span<const std::shared_ptr<arrow::RecordBatch>> assessment_batches,
    std::span<const std::shared_ptr<arrow::RecordBatch>> input_batches) {
  std::vector<ConfidenceAssessment> assessments;
  for (const auto& batch : assessment_batches) {
    if (auto st = decode_assessment_batch(*batch, assessments); !st) {
      return knowledge_fail(st.error());
    }
  }
  std::vector<ConfidenceInput> inputs;
  for (const auto& batch : input_batches) {
    if (auto st = decode_input_batch(*batch, inputs); !st) return knowledge_fail(st.error());
  }
  return validate_confidence_assessments(std::move(assessments), std::move(inputs));
}

// Adds new assessments with their inputs and accepts a repeat of a known one only if it is
// identical, so merging the same additions twice gives the same set as merging them once. A known
// identity with different content is a conflict, never an update.
KnowledgeResult<ConfidenceSet> merge_confidence_assessments(const ConfidenceSet& committed,
                                                            const ConfidenceSet& additions) {
  // The work is done on a copy, so `committed` is unchanged whether the merge succeeds or fails.
  ConfidenceSet merged = committed;
  std::unordered_map<Uuid, size_t> index;
  index.reserve(merged.assessments.size() + additions.assessments.size());
  for (size_t i = 0; i < merged.assessments.size(); ++i) {
    index.try_emplace(merged.assessments[i].confidence_uuid, i);
  }
  // Positions of the inputs of each assessment, gathered so far and offered.
  std::unordered_map<Uuid, std::vector<size_t>> gathered;
  for (size_t i = 0; i < merged.inputs.size(); ++i) {
    gathered[merged.inputs[i].confidence_uuid].push_back(i);
  }
  std::unordered_map<Uuid, std::vector<size_t>> offered;
  for (size_t i = 0; i < additions.inputs.size(); ++i) {
    offered[additions.inputs[i].confidence_uuid].push_back(i);
  }
  const std::vector<size_t> none;
  // Returns a reference, and `none` is declared outside the lambda so that the reference for an
  // unknown identity outlives the call.
  const auto positions = [&](const auto& map, const Uuid& uuid) -> const std::vector<size_t>& {
    const auto found = map.find(uuid);
    return found == map.end() ? none : found->second;
  };
  // The result points into `from`, which must not grow while it is in use; the branch that
  // compares appends nothing.
  const auto ordered = [](const std::vector<ConfidenceInput>& from,
                          const std::vector<size_t>& at) {
    std::vector<const ConfidenceInput*> out;
    out.reserve(at.size());
    for (size_t i : at) out.push_back(&from[i]);
    std::stable_sort(out.begin(), out.end(), [](const auto* a, const auto* b) {
      return before_in_assessment(*a, *b);
    });
    return out;
  };

  for (const auto& a : additions.assessments) {
    // The size before the append is the position the new assessment will take, so the index is
    // right as soon as it is pushed below.
    const auto [it, inserted] = index.try_emplace(a.confidence_uuid, merged.assessments.size());
    const auto& fresh = positions(offered, a.confidence_uuid);
    if (inserted) {
      merged.assessments.push_back(a);
      // Recording the new positions lets a second occurrence of this identity within `additions`
      // be compared with the inputs just added.
      auto& own = gathered[a.confidence_uuid];
      for (size_t i : fresh) {
        own.push_back(merged.inputs.size());
        merged.inputs.push_back(additions.inputs[i]);
      }
      continue;
    }
    const auto conflict = [] {
      return knowledge_fail(KnowledgeError::idempotency_conflict("confidence_uuid"));
    };
    if (!(merged.assessments[it->second] == a)) return conflict();
    // Both sides are sorted the same way, so inputs listed in a different order do not cause a
    // conflict.
    const auto before = ordered(merged.inputs, positions(gathered, a.confidence_uuid));
    const auto now = ordered(additions.inputs, fresh);
    // With both end iterators given, std::equal also compares the lengths, so an extra or missing
    // input is a conflict too.
    if (!std::equal(before.begin(), before.end(), now.begin(), now.end(),
                    [](const auto* x, const auto* y) { return *x == *y; })) {
      return conflict();
    }
  }
  // The merged rows are appended, not sorted, and the combined size has not been checked, so full
  // validation runs again. An addition recorded at 200 between committed ones at 100 and 300 moves
  // to the second place, which shifts the position of the last one; positions taken before a merge
  // do not carry over.
  return validate_confidence_assessments(std::move(merged.assessments),
                                         std::move(merged.inputs));
}

const std::shared_ptr<arrow::Schema>& confidence_assessment_schema() {
  return assessment_family().schema;
}

const std::shared_ptr<arrow::Schema>& confidence_input_schema() { return input_family().schema; }

const Sha256Digest& confidence_assessment_schema_fingerprint() {
  return assessment_family().fingerprint;
}

const Sha256Digest& confidence_input_schema_fingerprint() { return input_family().fingerprint; }

}  // namespace kw::knowledge
