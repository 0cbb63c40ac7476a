// The assertion-status family: an append-only history of status events per assertion, whose
// latest event is the assertion's current status and in which "superseded" is terminal; as
// checked values, validated sets in canonical order, their content fingerprints and their
// Arrow table.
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
#include "knowledge/table_spec.h"

namespace kw::knowledge {

// The closed registry "assertion_status", version 1, in registry order.
enum class AssertionStatus : uint8_t {
  kHypothesis,
  kSupported,
  kRefuted,
  kDisputed,
  kRetracted,
  kSuperseded,
};

// "hypothesis", "supported", "refuted", "disputed", "retracted", "superseded".
std::string_view assertion_status_name(AssertionStatus status);
// Exact, case-sensitive match of a registry text.
std::optional<AssertionStatus> parse_assertion_status(std::string_view text);

struct AssertionStatusEvent {
  Uuid status_event_uuid;
  Uuid assertion_uuid;
  AssertionStatus status = AssertionStatus::kHypothesis;
  std::optional<Uuid> confidence_uuid;
  std::optional<Uuid> reasoning_uuid;
  Uuid provenance_uuid;
  int64_t recorded_at = 0;  // microseconds since the Unix epoch, UTC
  uint32_t contract_version = 1;

  // The four UUIDv7 fields get the version test alone (nil fails as "must be UUIDv7"), the
  // provenance the nil test alone.
  static KnowledgeResult<AssertionStatusEvent> make(const Uuid& status_event_uuid,
                                                    const Uuid& assertion_uuid,
                                                    AssertionStatus status,
                                                    std::optional<Uuid> confidence_uuid,
                                                    std::optional<Uuid> reasoning_uuid,
                                                    const Uuid& provenance_uuid,
                                                    int64_t recorded_at);
  friend bool operator==(const AssertionStatusEvent&, const AssertionStatusEvent&) = default;
};

// Row limit, then each event in input order (version, field checks, unique identity), then the
// terminal rule walked in canonical order. Returns the events by (recorded_at,
// status_event_uuid).
KnowledgeResult<std::vector<AssertionStatusEvent>> validate_status_events(
    std::vector<AssertionStatusEvent> events);

// The committed events plus the new ones not already present: an equal event is a replay, a
// changed one an idempotency conflict, and a new non-superseded event of an assertion whose
// superseded event is committed is refused whatever its time. The union is validated again.
KnowledgeResult<std::vector<AssertionStatusEvent>> merge_status_events(
    std::span<const AssertionStatusEvent> committed,
    std::span<const AssertionStatusEvent> additions);

// The assertion's event with the greatest (recorded_at, status_event_uuid), the later one in
// `events` on a full tie; nullptr when the assertion has no event (it is statusless).
const AssertionStatusEvent* current_assertion_status(std::span<const AssertionStatusEvent> events,
                                                     const Uuid& assertion_uuid);

// The untagged canonical bytes of one event: its fields in declaration order, the optional
// UUIDs behind a presence byte, the contract version last.
KnowledgeResult<std::vector<uint8_t>> status_event_canonical_bytes(
    const AssertionStatusEvent& event);
// The content fingerprint of one event under "knotwright/assertion-status".
KnowledgeResult<Sha256Digest> status_event_fingerprint(const AssertionStatusEvent& event);
// The same for the first event of `events` with that identity; none is a dangling reference.
KnowledgeResult<Sha256Digest> status_event_fingerprint(std::span<const AssertionStatusEvent> events,
                                                       const Uuid& status_event_uuid);

// One row per event in the given order.
KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> encode_status_events(
    std::span<const AssertionStatusEvent> events);
// The rows of all batches, validated.
KnowledgeResult<std::vector<AssertionStatusEvent>> decode_status_events(
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches);

// Shared, without metadata; the fingerprint is that of the descriptor under the family's own
// record domain, as stored participants of the table carry it.
const std::shared_ptr<arrow::Schema>& assertion_status_schema();
const Sha256Digest& assertion_status_schema_fingerprint();
KnowledgeTableSpec assertion_status_table_spec();

}  // namespace kw::knowledge
