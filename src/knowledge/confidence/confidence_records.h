// The confidence families: an assessment puts a value in [0,1] on an assertion under a policy,
// either stated (`explicit`) or the smallest value of earlier assessments (`conservative_min`),
// whose values it keeps as input snapshots. Checked values, validated sets, their two Arrow
// tables and the content fingerprint that tells a replayed assessment from a reused identity.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "contract/hashing/sha256.h"
#include "contract/uuid/uuid.h"
#include "knowledge/knowledge_error.h"

namespace kw::knowledge {

// The closed registry "confidence_policy", version 1, codes in declaration order.
enum class ConfidencePolicy : uint8_t { kExplicit, kConservativeMin };

// "explicit", "conservative_min"; parsing matches byte for byte.
std::string_view confidence_policy_name(ConfidencePolicy policy);
std::optional<ConfidencePolicy> parse_confidence_policy(std::string_view text);

struct ConfidenceSet;

struct ConfidenceInput {
  Uuid confidence_uuid;
  Uuid input_confidence_uuid;
  std::optional<double> input_value;
  uint32_t ordinal = 0;
  uint32_t contract_version = 1;

  // Checks both UUIDs and the snapshot value (kept with -0.0 as +0.0); the ordinal is checked
  // with the other inputs of its assessment.
  static KnowledgeResult<ConfidenceInput> make(const Uuid& confidence_uuid,
                                               const Uuid& input_confidence_uuid,
                                               std::optional<double> input_value,
                                               uint32_t ordinal);

  friend bool operator==(const ConfidenceInput&, const ConfidenceInput&) = default;
};

struct ConfidenceAssessment {
  Uuid confidence_uuid;
  Uuid assertion_uuid;
  ConfidencePolicy policy = ConfidencePolicy::kExplicit;
  uint32_t policy_version = 1;
  std::optional<double> value;
  Uuid provenance_uuid;
  int64_t recorded_at = 0;
  uint32_t contract_version = 1;

  // Checks the UUIDs and the value (kept with -0.0 as +0.0). No policy rule applies here: those
  // need the inputs and are checked by set validation.
  static KnowledgeResult<ConfidenceAssessment> make(const Uuid& confidence_uuid,
                                                    const Uuid& assertion_uuid,
                                                    ConfidencePolicy policy,
                                                    std::optional<double> value,
                                                    const Uuid& provenance_uuid,
                                                    int64_t recorded_at);

  // One validated explicit assessment with the stated value and no inputs.
  static KnowledgeResult<ConfidenceSet> make_explicit(const Uuid& confidence_uuid,
                                                      const Uuid& assertion_uuid, double value,
                                                      const Uuid& provenance_uuid,
                                                      int64_t recorded_at);

  // One validated conservative_min assessment over `input_uuids`: its inputs are those UUIDs in
  // ascending order, numbered from 0, each with the value its committed assessment has now (none
  // when it has none or is not committed). The assessment's value is the smallest of them, and
  // absent when there are no inputs or one of them has no value.
  static KnowledgeResult<ConfidenceSet> conservative_min(
      std::span<const ConfidenceAssessment> committed, const Uuid& confidence_uuid,
      const Uuid& assertion_uuid, std::span<const Uuid> input_uuids, const Uuid& provenance_uuid,
      int64_t recorded_at);

  // "KWCA", the contract version, then the content: assertion, policy, policy version, value and
  // those of `inputs` that belong to this assessment, by (ordinal, input_confidence_uuid). The
  // identity, provenance and timestamp stay out of it.
  KnowledgeResult<std::vector<uint8_t>> canonical_bytes(
      std::span<const ConfidenceInput> inputs) const;

  friend bool operator==(const ConfidenceAssessment&, const ConfidenceAssessment&) = default;
};

// Validated: assessments by (recorded_at, confidence_uuid); inputs by (their assessment's
// recorded_at, confidence_uuid, ordinal, input_confidence_uuid).
struct ConfidenceSet {
  std::vector<ConfidenceAssessment> assessments;
  std::vector<ConfidenceInput> inputs;
  friend bool operator==(const ConfidenceSet&, const ConfidenceSet&) = default;
};

KnowledgeResult<ConfidenceSet> validate_confidence_assessments(
    std::vector<ConfidenceAssessment> assessments, std::vector<ConfidenceInput> inputs);

// The fingerprint of the first assessment with `confidence_uuid` and its inputs;
// DanglingReference when the set has no such assessment.
KnowledgeResult<Sha256Digest> confidence_content_fingerprint(const ConfidenceSet& set,
                                                             const Uuid& confidence_uuid);

// One row per record in list order; callers pass validated sets.
KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> encode_confidence_assessments(
    const ConfidenceSet& set);
KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> encode_confidence_inputs(
    const ConfidenceSet& set);

// All assessment batches, then all input batches, in order; the result is validated.
KnowledgeResult<ConfidenceSet> decode_confidence_assessments(
    std::span<const std::shared_ptr<arrow::RecordBatch>> assessment_batches,
    std::span<const std::shared_ptr<arrow::RecordBatch>> input_batches);

// `committed` with every new assessment whose identity is new, together with its inputs from
// `additions`. One whose identity is already gathered is a replay when it and its inputs equal
// the gathered ones in every field, and a conflict otherwise. The union is validated again.
KnowledgeResult<ConfidenceSet> merge_confidence_assessments(const ConfidenceSet& committed,
                                                            const ConfidenceSet& additions);

// Shared, without metadata; the fingerprints are those of the families' schema descriptors.
const std::shared_ptr<arrow::Schema>& confidence_assessment_schema();
const std::shared_ptr<arrow::Schema>& confidence_input_schema();
const Sha256Digest& confidence_assessment_schema_fingerprint();
const Sha256Digest& confidence_input_schema_fingerprint();

}  // namespace kw::knowledge
