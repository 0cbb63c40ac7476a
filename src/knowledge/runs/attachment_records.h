// The belief-projection attachment family: the record binding a completed algorithm run to the
// resolved belief projection it was interpreted under (the projection's source generation,
// cutoffs, policy bytes with their fingerprint, content fingerprints and source records), as a
// checked value, a validated set in canonical table order, its merge and its Arrow table.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "contract/hashing/sha256.h"
#include "contract/uuid/uuid.h"
#include "knowledge/knowledge_error.h"
#include "knowledge/table_spec.h"

namespace kw::knowledge {

// The longest policy byte string one record may carry (64 MiB).
inline constexpr uint64_t kAttachmentPolicyBytesLimit = 67'108'864;

struct BeliefProjectionAttachment {
  Uuid attachment_uuid;
  Uuid run_uuid;
  Uuid source_generation_uuid;
  int64_t transaction_cutoff = 0;    // microseconds since the Unix epoch, UTC
  std::optional<int64_t> valid_time;  // absent when resolved without valid time
  uint32_t policy_version = 1;
  std::vector<uint8_t> policy_bytes;  // the canonical status-policy bytes ("KWBP")
  Sha256Digest policy_fingerprint{};
  Sha256Digest snapshot_fingerprint{};
  std::optional<Sha256Digest> valid_time_fingerprint;
  Sha256Digest graph_content_fingerprint{};
  Sha256Digest descriptor_fingerprint{};
  std::vector<Uuid> source_record_uuids;  // strictly increasing in byte order, none nil
  Uuid provenance_uuid;
  int64_t recorded_at = 0;
  uint32_t contract_version = 1;

  // Sorts `source_record_uuids` and drops repeats, computes `policy_fingerprint` from
  // `policy_bytes`, sets `contract_version` to 1 and validates the result.
  static KnowledgeResult<BeliefProjectionAttachment> make(
      const Uuid& attachment_uuid, const Uuid& run_uuid, const Uuid& source_generation_uuid,
      int64_t transaction_cutoff, std::optional<int64_t> valid_time, uint32_t policy_version,
      std::vector<uint8_t> policy_bytes, const Sha256Digest& snapshot_fingerprint,
      std::optional<Sha256Digest> valid_time_fingerprint,
      const Sha256Digest& graph_content_fingerprint, const Sha256Digest& descriptor_fingerprint,
      std::vector<Uuid> source_record_uuids, const Uuid& provenance_uuid, int64_t recorded_at);

  // The record rules in their fixed order (contract version, the two UUIDv7 identities, the
  // two non-nil references, policy version, policy length, policy fingerprint, source order,
  // nil sources); the first broken one is the error.
  KnowledgeResult<void> validate() const;

  friend bool operator==(const BeliefProjectionAttachment&,
                         const BeliefProjectionAttachment&) = default;
};

// The fingerprint of status-policy bytes under "knotwright/belief-projection-policy", contract
// version 1; a canonical failure (a payload past the canonical bound) is KnowledgeError::Canonical.
KnowledgeResult<Sha256Digest> belief_projection_policy_fingerprint(
    std::span<const uint8_t> policy_bytes);

// Row limit first, then each record in input order (its rules, then a unique attachment_uuid).
// Returns the records by (recorded_at, attachment_uuid).
KnowledgeResult<std::vector<BeliefProjectionAttachment>> validate_belief_projection_attachments(
    std::vector<BeliefProjectionAttachment> records);

// The committed records plus each incoming one whose attachment_uuid is new; an incoming record
// equal in every field to the stored one of its identity is a replay, any other is a
// transaction conflict on "attachment_uuid". The union is validated again.
KnowledgeResult<std::vector<BeliefProjectionAttachment>> merge_belief_projection_attachments(
    std::span<const BeliefProjectionAttachment> committed,
    std::span<const BeliefProjectionAttachment> incoming);

// One row per record in the given order, unchecked; an empty span gives a zero-row batch.
KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> encode_belief_projection_attachments(
    std::span<const BeliefProjectionAttachment> records);
// The rows of all batches, validated and in canonical table order.
KnowledgeResult<std::vector<BeliefProjectionAttachment>> decode_belief_projection_attachments(
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches);

// Shared, without metadata; the fingerprint is that of the descriptor under "knotwright/schema".
const std::shared_ptr<arrow::Schema>& belief_projection_attachment_schema();
const Sha256Digest& belief_projection_attachment_schema_fingerprint();

// `algorithm_interpretation_attachments` of the "epistemic" namespace.
KnowledgeTableSpec attachment_table_spec();

}  // namespace kw::knowledge
