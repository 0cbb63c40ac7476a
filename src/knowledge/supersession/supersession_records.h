// The assertion-supersession family: append-only records saying that a prior assertion is
// replaced by another, each paired with the prior's "superseded" status event. Together they
// form a directed graph from prior to replacement that must stay free of cycles (branches and
// joins are allowed).
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "contract/hashing/sha256.h"
#include "contract/uuid/uuid.h"
#include "knowledge/knowledge_error.h"
#include "knowledge/table_spec.h"

namespace kw::knowledge {

struct AssertionSupersession {
  Uuid supersession_uuid;
  Uuid prior_assertion_uuid;
  Uuid replacement_assertion_uuid;
  Uuid status_event_uuid;
  Uuid reasoning_uuid;
  Uuid provenance_uuid;
  int64_t recorded_at = 0;  // microseconds since the Unix epoch, UTC
  uint32_t contract_version = 1;

  // The five UUIDv7 fields get the version test alone (nil fails as "must be UUIDv7"), the
  // provenance the nil test alone; then the replacement must differ from the prior.
  static KnowledgeResult<AssertionSupersession> make(const Uuid& supersession_uuid,
                                                     const Uuid& prior_assertion_uuid,
                                                     const Uuid& replacement_assertion_uuid,
                                                     const Uuid& status_event_uuid,
                                                     const Uuid& reasoning_uuid,
                                                     const Uuid& provenance_uuid,
                                                     int64_t recorded_at);
  friend bool operator==(const AssertionSupersession&, const AssertionSupersession&) = default;
};

// Row limit, then each record in input order (version, field checks, unique identity, unique
// status event), then the cycle check over all records. Returns the records by (recorded_at,
// supersession_uuid).
KnowledgeResult<std::vector<AssertionSupersession>> validate_supersessions(
    std::vector<AssertionSupersession> records);

// The committed records plus the new ones: an equal record is a replay, a changed one an
// idempotency conflict. The union is validated again, so cycles and shared status events are
// judged over both together.
KnowledgeResult<std::vector<AssertionSupersession>> merge_supersessions(
    std::span<const AssertionSupersession> committed,
    std::span<const AssertionSupersession> additions);

// The rows of all batches, validated.
KnowledgeResult<std::vector<AssertionSupersession>> decode_supersessions(
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches);
// One row per record in the given order.
KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> encode_supersessions(
    std::span<const AssertionSupersession> records);

// The untagged canonical bytes of one record: its fields in declaration order, the contract
// version last; always 108 bytes.
KnowledgeResult<std::vector<uint8_t>> supersession_canonical_bytes(
    const AssertionSupersession& record);
// The content digest of the record with that identity under "knotwright/assertion-supersession";
// none is a dangling reference.
KnowledgeResult<Sha256Digest> supersession_digest(std::span<const AssertionSupersession> records,
                                                  const Uuid& supersession_uuid);

// Shared, without metadata; the fingerprint is that of the descriptor under the family's own
// record domain, as stored participants of the table carry it.
const std::shared_ptr<arrow::Schema>& assertion_supersession_schema();
const Sha256Digest& assertion_supersession_schema_fingerprint();
KnowledgeTableSpec assertion_supersession_table_spec();

}  // namespace kw::knowledge
