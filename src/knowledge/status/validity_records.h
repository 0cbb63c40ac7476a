// The assertion-validity family: append-only events that each state, at one transaction time,
// the interval of world time in which one assertion holds. A later event of the same assertion
// takes the place of an earlier one for every reader whose cutoff reaches it.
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

struct AssertionValidityEvent {
  Uuid validity_event_uuid;
  Uuid assertion_uuid;
  std::optional<int64_t> valid_from;  // absent: unbounded towards the past
  std::optional<int64_t> valid_to;    // absent: unbounded towards the future
  std::optional<Uuid> reasoning_uuid;
  Uuid provenance_uuid;
  int64_t recorded_at = 0;
  uint32_t contract_version = 1;

  static KnowledgeResult<AssertionValidityEvent> make(const Uuid& validity_event_uuid,
                                                      const Uuid& assertion_uuid,
                                                      std::optional<int64_t> valid_from,
                                                      std::optional<int64_t> valid_to,
                                                      std::optional<Uuid> reasoning_uuid,
                                                      const Uuid& provenance_uuid,
                                                      int64_t recorded_at);
  friend bool operator==(const AssertionValidityEvent&,
                         const AssertionValidityEvent&) = default;
};

// Per-event rules and unique identities; sorted by (recorded_at, validity_event_uuid).
KnowledgeResult<std::vector<AssertionValidityEvent>> validate_validity_events(
    std::vector<AssertionValidityEvent> events);

// `committed` is left unchanged; a known identity with equal fields is a replay, with other
// fields an IdempotencyConflict ("validity_event_uuid"). The union is validated again.
KnowledgeResult<std::vector<AssertionValidityEvent>> merge_validity_events(
    std::span<const AssertionValidityEvent> committed,
    std::span<const AssertionValidityEvent> additions);

// The rows of all batches, validated and sorted.
KnowledgeResult<std::vector<AssertionValidityEvent>> decode_validity_events(
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches);
// One row per event in the order given.
KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> encode_validity_events(
    std::span<const AssertionValidityEvent> events);

// The event of `assertion_uuid` with the largest recorded_at not after `cutoff` (ties: the
// larger validity_event_uuid), whatever the order of `events`; nullptr when there is none.
// The result points into `events`.
const AssertionValidityEvent* latest_validity_event(std::span<const AssertionValidityEvent> events,
                                                    const Uuid& assertion_uuid, int64_t cutoff);

// The untagged canonical bytes of one event: its fields in declaration order, optional ones
// behind a presence byte, the contract version last (63 to 95 bytes).
KnowledgeResult<std::vector<uint8_t>> validity_event_canonical_bytes(
    const AssertionValidityEvent& event);
// The fingerprint of those bytes under "knotwright/assertion-validity".
KnowledgeResult<Sha256Digest> validity_event_fingerprint(const AssertionValidityEvent& event);
// The fingerprint of the event with that identity; DanglingReference ("validity_event_uuid")
// when there is none.
KnowledgeResult<Sha256Digest> validity_event_digest(std::span<const AssertionValidityEvent> events,
                                                    const Uuid& validity_event_uuid);

// Shared, without metadata; the fingerprint is that of the "assertion_validity/1" descriptor.
const std::shared_ptr<arrow::Schema>& assertion_validity_schema();
const Sha256Digest& assertion_validity_schema_fingerprint();
// The "valid_time"/"assertion_validity_events" table, sharing the schema above.
KnowledgeTableSpec assertion_validity_table_spec();

}  // namespace kw::knowledge
