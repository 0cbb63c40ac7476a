// The requests of the evidence, reasoning, confidence, status and supersession verbs of
// `KnotWright`, as the Python methods hand them over.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/knowledge/assertion_verbs.h"
#include "contract/uuid/uuid.h"
#include "knowledge/confidence/confidence_records.h"
#include "knowledge/evidence/evidence_records.h"
#include "knowledge/reasoning/reasoning_records.h"
#include "knowledge/status/status_records.h"

namespace kw::api {

// An absent weight and a weight of 0.0 are different arguments: the operation hash marks presence
// apart from the value.
struct AttachEvidenceRequest {
  Uuid operation_uuid;
  Uuid evidence_uuid;
  Uuid assertion_uuid;
  Uuid source_uuid;
  knowledge::EvidenceSourceKind source_kind = knowledge::EvidenceSourceKind::kDocument;
  knowledge::EvidenceRole role = knowledge::EvidenceRole::kSupports;
  std::optional<double> weight;
  std::optional<Uuid> actor_uuid;
};

// One link of an assertion-evidence bundle; its assertion is the one the bundle creates.
struct EvidenceItem {
  Uuid evidence_uuid;
  Uuid source_uuid;
  knowledge::EvidenceSourceKind source_kind = knowledge::EvidenceSourceKind::kDocument;
  knowledge::EvidenceRole role = knowledge::EvidenceRole::kSupports;
  std::optional<double> weight;
};

// The operation UUID comes from the nested assertion request. The items are hashed in the order
// given, so a retry has to keep that order to hash alike.
struct AssertionEvidenceRequest {
  AssertionCreateRequest assertion;
  std::vector<EvidenceItem> evidence;
};

struct RecordReasoningRequest {
  Uuid operation_uuid;
  Uuid reasoning_uuid;
  Uuid assertion_uuid;
  knowledge::ReasoningKind kind = knowledge::ReasoningKind::kEvidenceInterpretation;
  knowledge::ReasoningContentFormat content_format = knowledge::ReasoningContentFormat::kTextPlain;
  std::string content;  // bytes
  Uuid provenance_uuid;
  // A replay compares this link, so reusing the reasoning UUID with another target is a conflict.
  std::optional<Uuid> supersedes_reasoning_uuid;
  std::optional<Uuid> actor_uuid;
};

// `value` for the explicit policy; `input_confidence_uuids` (in the caller's order) for the
// conservative minimum.
struct AssessConfidenceRequest {
  Uuid operation_uuid;
  Uuid confidence_uuid;
  Uuid assertion_uuid;
  knowledge::ConfidencePolicy policy = knowledge::ConfidencePolicy::kExplicit;
  // Hashed whatever the policy is, so a leftover value changes the arguments even under the
  // conservative minimum.
  double value = 0.0;
  std::vector<Uuid> input_confidence_uuids;
  std::optional<Uuid> actor_uuid;
};

// The optional confidence and reasoning UUIDs must name records of this same assertion; one that
// belongs to another assertion is answered as not found.
struct RecordStatusRequest {
  Uuid operation_uuid;
  Uuid status_event_uuid;
  Uuid assertion_uuid;
  knowledge::AssertionStatus status = knowledge::AssertionStatus::kHypothesis;
  Uuid provenance_uuid;
  std::optional<Uuid> confidence_uuid;
  std::optional<Uuid> reasoning_uuid;
  std::optional<Uuid> actor_uuid;
};

// Carries no provenance, confidence or reasoning UUID: the event is filed under the provenance
// event built with the assertion, and the other two references stay empty.
struct AssertionStatusBundleRequest {
  AssertionCreateRequest assertion;
  Uuid status_event_uuid;
  knowledge::AssertionStatus status = knowledge::AssertionStatus::kHypothesis;
};

// Here the reasoning UUID is required, unlike in a plain status request. The prior and the
// replacement have the same type, so mixing them up compiles.
struct SupersedeAssertionRequest {
  Uuid operation_uuid;
  Uuid supersession_uuid;
  Uuid prior_assertion_uuid;
  Uuid replacement_assertion_uuid;
  Uuid status_event_uuid;
  Uuid reasoning_uuid;
  Uuid provenance_uuid;
  std::optional<Uuid> actor_uuid;
};

}  // namespace kw::api
