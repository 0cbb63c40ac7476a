/*
 * Checks assertion-status events, puts them in canonical order and converts them to and from Arrow
 * batches, canonical bytes and fingerprints. Decoding and merging both end in
 * validate_status_events, which owns the rules that span several events: unique identities, and
 * nothing but superseded after superseded. The encoder and the byte writer apply none of these
 * rules, so they depend on receiving validated events. One registered descriptor supplies the
 * schema, whose column order the encoder and decoder both follow by position.
 */
#include "knowledge/status/status_records.h"

#include <arrow/api.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "contract/canonical_bytes.h"
#include "contract/hashing/fingerprint.h"
#include "contract/reserve_more.h"
#include "knowledge/batch_decode.h"
#include "knowledge/record_room.h"
#include "knowledge/record_contract.h"
#include "knowledge/uuid_positions.h"

namespace kw::knowledge {

namespace {

constexpr std::string_view kTable = "assertion_status_events";
constexpr std::string_view kVersionLabel = "assertion_status.contract_version";
constexpr std::string_view kStatusLabel = "assertion_status.status";
constexpr std::string_view kSchemaLabel = "assertion_status.schema";
constexpr std::string_view kIdentity = "status_event_uuid";
constexpr std::string_view kColumnMismatch = "column type mismatch";
constexpr uint64_t kPerTableNumber = 777;
// Builders of the columns that are not UUIDs start at this many rows (and value bytes).
constexpr int64_t kBuilderStart = 1024;
// Indexed by the numeric value of AssertionStatus, so the order must follow the enumerators: value
// 2 reads "refuted". The texts go into the stored column and into the fingerprinted bytes, so
// changing one alters both.
constexpr std::array<std::string_view, 6> kStatusNames = {
    "hypothesis", "supported", "refuted", "disputed", "retracted", "superseded"};

// The static is registered on the first call and lives until the program ends, which lets the
// schema and fingerprint accessors hand out references. The descriptor's field order is relied on
// by index in status_columns and by the builder list in encode_status_events.
const RegisteredFamily& family() {
  // Registered under the family's record domain, not the schema domain: stored participants
  // carry this fingerprint, so the domain is part of the stored format.
  static const RegisteredFamily registered = register_family(
      "assertion_status/1|status_event_uuid:fixed[16]:required|assertion_uuid:fixed[16]:"
      "required|status:utf8:required|confidence_uuid:fixed[16]:nullable|reasoning_uuid:"
      "fixed[16]:nullable|provenance_uuid:fixed[16]:required|recorded_at:timestamp_us_utc:"
      "required|contract_version:u32:required",
      "assertion-status", FingerprintDomain::kAssertionStatus);
  return registered;
}

// The constructor's checks, in its order.
std::optional<KnowledgeError> check_fields(const AssertionStatusEvent& e) {
  if (auto error = require_version_7("status_event_uuid", e.status_event_uuid)) return error;
  if (auto error = require_version_7("assertion_uuid", e.assertion_uuid)) return error;
  // An absent optional reference passes; one that is present must meet the same version rule as
  // the identities.
  if (e.confidence_uuid) {
    if (auto error = require_version_7("confidence_uuid", *e.confidence_uuid)) return error;
  }
  if (e.reasoning_uuid) {
    if (auto error = require_version_7("reasoning_uuid", *e.reasoning_uuid)) return error;
  }
  // Provenance only has to be present; unlike the other UUIDs it is not held to version 7.
  return require_present("provenance_uuid", e.provenance_uuid);
}

// Time decides first and the event UUID breaks ties, so two events recorded at the same
// microsecond still have one fixed order. Once identities are unique, no two events compare equal.
bool canonical_before(const AssertionStatusEvent& a, const AssertionStatusEvent& b) {
  if (a.recorded_at != b.recorded_at) return a.recorded_at < b.recorded_at;
  return a.status_event_uuid < b.status_event_uuid;
}

// Shared by the merge and the validator, so a caller sees the same error whichever of them finds
// the breach.
KnowledgeError terminal_breach() {
  return KnowledgeError::invalid_field(kStatusLabel, "superseded is terminal");
}

// Every Arrow failure while encoding becomes this one fixed error; Arrow's own message is not
// carried along.
KnowledgeError construction_failed() {
  return KnowledgeError::invalid_field("assertion_status", "Arrow batch construction failed");
}

// The leading 0 or 1 keeps an absent UUID distinct from a present one. It also keeps an event with
// only a confidence UUID from producing the same bytes as one with only that UUID as its
// reasoning.
CanonicalResult<void> put_optional_uuid(CanonicalWriter& writer, const std::optional<Uuid>& uuid) {
  if (!uuid) return writer.put_u8(0);
  if (auto step = writer.put_u8(1); !step) return step;
  return writer.put_bytes(uuid->span());
}

// The order and width of these fields determine the fingerprint, so moving, adding or resizing one
// changes the fingerprint of existing events. The first failing step ends the writing and is
// returned.
CanonicalResult<void> write_event(CanonicalWriter& writer, const AssertionStatusEvent& e) {
  if (auto step = writer.put_bytes(e.status_event_uuid.span()); !step) return step;
  if (auto step = writer.put_bytes(e.assertion_uuid.span()); !step) return step;
  if (auto step = writer.put_text(assertion_status_name(e.status)); !step) return step;
  if (auto step = put_optional_uuid(writer, e.confidence_uuid); !step) return step;
  if (auto step = put_optional_uuid(writer, e.reasoning_uuid); !step) return step;
  if (auto step = writer.put_bytes(e.provenance_uuid.span()); !step) return step;
  // The cast wraps modulo 2^64, so times before the epoch are kept apart too: -1 is written as
  // 0xFFFFFFFFFFFFFFFF.
  if (auto step = writer.put_u64(static_cast<uint64_t>(e.recorded_at)); !step) return step;
  return writer.put_u32(e.contract_version);
}


KnowledgeResult<std::optional<Uuid>> read_optional_uuid(const arrow::FixedSizeBinaryArray& column,
                                                        int64_t row, std::string_view name) {
  // Nullness is tested before the bytes are read, because a null slot still has 16 bytes that
  // would otherwise be taken for a UUID.
  if (column.IsNull(row)) return std::optional<Uuid>();
  auto uuid = read_uuid_bytes(column, row, name);
  if (!uuid) return knowledge_fail(uuid.error());
  return std::optional<Uuid>(*uuid);
}

using Fsb = arrow::FixedSizeBinaryArray;

// Typed views of one batch's columns, resolved once so that decode_status_row need not look them
// up for each row. The pointers do not own the arrays, so the batch must outlive this struct.
struct StatusColumns {
  const Fsb* event_uuid;
  const Fsb* assertion;
  const arrow::StringArray* status;
  const Fsb* confidence;
  const Fsb* reasoning;
  const Fsb* provenance;
  const arrow::TimestampArray* recorded_at;
  const arrow::UInt32Array* contract;
};

KnowledgeResult<StatusColumns> status_columns(const arrow::RecordBatch& batch) {
  const arrow::Schema& schema = *assertion_status_schema();
  // The schema is compared before any column is fetched, so a batch of another shape is reported
  // as a schema error and the positions 0 to 7 below are meaningful.
  if (auto st = check_batch_schema(*batch.schema(), schema, kSchemaLabel); !st) {
    return knowledge_fail(st.error());
  }
  StatusColumns c;
  KW_ASSIGN_OR_RETURN(c.event_uuid, typed_column<Fsb>(batch, *schema.field(0), kColumnMismatch));
  KW_ASSIGN_OR_RETURN(c.assertion, typed_column<Fsb>(batch, *schema.field(1), kColumnMismatch));
  KW_ASSIGN_OR_RETURN(c.status,
                      typed_column<arrow::StringArray>(batch, *schema.field(2), kColumnMismatch));
  KW_ASSIGN_OR_RETURN(c.confidence, typed_column<Fsb>(batch, *schema.field(3), kColumnMismatch));
  KW_ASSIGN_OR_RETURN(c.reasoning, typed_column<Fsb>(batch, *schema.field(4), kColumnMismatch));
  KW_ASSIGN_OR_RETURN(c.provenance, typed_column<Fsb>(batch, *schema.field(5), kColumnMismatch));
  KW_ASSIGN_OR_RETURN(c.recorded_at, typed_column<arrow::TimestampArray>(batch, *schema.field(6),
                                                                         kColumnMismatch));
  KW_ASSIGN_OR_RETURN(c.contract,
                      typed_column<arrow::UInt32Array>(batch, *schema.field(7), kColumnMismatch));
  return c;
}

// Only turns stored values into fields. The UUID version, contract version, identity and terminal
// rules wait for validate_status_events, which runs after the rows are decoded.
KnowledgeResult<void> decode_status_row(const StatusColumns& c, int64_t row,
                                        AssertionStatusEvent& e) {
  KW_ASSIGN_OR_RETURN(e.status_event_uuid,
                      read_uuid_bytes(*c.event_uuid, row, "status_event_uuid"));
  KW_ASSIGN_OR_RETURN(e.assertion_uuid, read_uuid_bytes(*c.assertion, row, "assertion_uuid"));
  // Text outside kStatusNames is an error rather than a default status, so an unknown value cannot
  // pass as a known one.
  const auto parsed = parse_assertion_status(c.status->GetView(row));
  if (!parsed) {
    return knowledge_fail(KnowledgeError::invalid_field(kStatusLabel, "unknown registry value"));
  }
  e.status = *parsed;
  KW_ASSIGN_OR_RETURN(e.confidence_uuid, read_optional_uuid(*c.confidence, row, "confidence_uuid"));
  KW_ASSIGN_OR_RETURN(e.reasoning_uuid, read_optional_uuid(*c.reasoning, row, "reasoning_uuid"));
  KW_ASSIGN_OR_RETURN(e.provenance_uuid, read_uuid_bytes(*c.provenance, row, "provenance_uuid"));
  e.recorded_at = c.recorded_at->Value(row);
  e.contract_version = c.contract->Value(row);
  return {};
}

}  // namespace

std::string_view assertion_status_name(AssertionStatus status) {
  // There is no bounds check: the value must be one of the six that index kStatusNames, as it is
  // when it comes from parse_assertion_status.
  return kStatusNames[static_cast<size_t>(status)];
}

std::optional<AssertionStatus> parse_assertion_status(std::string_view text) {
  return parse_closed_value<AssertionStatus>(kStatusNames, text);
}

KnowledgeResult<AssertionStatusEvent> AssertionStatusEvent::make(
    const Uuid& status_event_uuid, const Uuid& assertion_uuid, AssertionStatus status,
    std::optional<Uuid> confidence_uuid, std::optional<Uuid> reasoning_uuid,
    const Uuid& provenance_uuid, int64_t recorded_at) {
  // The values follow the declared member order, ending with contract version 1, which is why
  // check_fields has no version test. The terminal rule is not applied here, since it depends on
  // the assertion's other events.
  AssertionStatusEvent e{status_event_uuid, assertion_uuid,  status,      confidence_uuid,
                         reasoning_uuid,    provenance_uuid, recorded_at, 1};
  if (auto error = check_fields(e)) return knowledge_fail(std::move(*error));
  return e;
}

KnowledgeResult<std::vector<AssertionStatusEvent>> validate_status_events(
    std::vector<AssertionStatusEvent> events) {
  // The row limit comes first, so an oversized set is refused before the identity index is sized
  // for it.
  if (auto st = check_row_limit(kTable, events.size()); !st) return knowledge_fail(st.error());
  // Looks identities up in `events` by position, so the vector must not be reordered while
  // identities are still being inserted. The sort comes after the last insert for that reason.
  const auto identity_of = [&events](uint32_t i) -> const Uuid& {
    return events[i].status_event_uuid;
  };
  UuidPositions<decltype(identity_of)> identities(events.size(), identity_of);
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    // Records are checked in input order, and within a record version comes before fields and
    // fields before uniqueness. The first breach in that order is the error returned.
    if (e.contract_version != 1) {
      return knowledge_fail(KnowledgeError::invalid_field(kVersionLabel, "unsupported version"));
    }
    if (auto error = check_fields(e)) return knowledge_fail(std::move(*error));
    // Even an exact copy of an earlier event is a duplicate here. Replays are accepted only by
    // merge_status_events, which drops them before calling this function.
    if (!identities.insert(static_cast<uint32_t>(i))) {
      return knowledge_fail(KnowledgeError::duplicate_identity(kIdentity));
    }
  }
  // A stored family is in canonical order already: checking costs one pass, sorting many.
  if (!std::is_sorted(events.begin(), events.end(), canonical_before)) {
    std::stable_sort(events.begin(), events.end(), canonical_before);
  }
  // In canonical order, so an event timed before the assertion's first superseded event is
  // valid whatever the order the events were appended in.
  std::unordered_set<Uuid> superseded;
  // If an assertion is superseded at time 10, its supported event at 8 passes and one at 12 is a
  // breach. A second superseded event at 12 passes, since only other statuses are refused. At
  // equal times the event UUID decides which comes first.
  for (const auto& e : events) {
    if (e.status == AssertionStatus::kSuperseded) {
      superseded.insert(e.assertion_uuid);
    } else if (superseded.contains(e.assertion_uuid)) {
      return knowledge_fail(terminal_breach());
    }
  }
  return events;
}

KnowledgeResult<std::vector<AssertionStatusEvent>> merge_status_events(
    std::span<const AssertionStatusEvent> committed,
    std::span<const AssertionStatusEvent> additions) {
  // Committed events take the first positions, so each new event is appended after them and the
  // positions held in `index` stay valid until the final validation sorts the set.
  std::vector<AssertionStatusEvent> merged(committed.begin(), committed.end());
  merged.reserve(committed.size() + additions.size());
  // Only committed superseded events close an assertion here; among the new events the
  // terminal rule is the validator's, in canonical order.
  std::unordered_set<Uuid> closed;
  for (const auto& e : committed) {
    // An addition dated before the committed superseded event is refused as well. With superseded
    // committed at time 10, a new supported event at 8 fails in this merge, although the validator
    // alone would accept that pair.
    if (e.status == AssertionStatus::kSuperseded) closed.insert(e.assertion_uuid);
  }
  std::unordered_map<Uuid, size_t> index;
  index.reserve(committed.size() + additions.size());
  for (size_t i = 0; i < merged.size(); ++i) index.try_emplace(merged[i].status_event_uuid, i);
  for (const auto& e : additions) {
    if (const auto found = index.find(e.status_event_uuid); found != index.end()) {
      // An equal event is skipped before the closed test, so repeating a write succeeds even if
      // its assertion has since been superseded. The same identity with different content is a
      // conflict.
      if (merged[found->second] == e) continue;
      return knowledge_fail(KnowledgeError::idempotency_conflict(kIdentity));
    }
    // A further superseded event for a closed assertion is let through, matching the validator.
    if (e.status != AssertionStatus::kSuperseded && closed.contains(e.assertion_uuid)) {
      return knowledge_fail(terminal_breach());
    }
    // New events are indexed as well, so a repeat within `additions` is treated as a replay or a
    // conflict too. The size is read before push_back and is therefore the event's own position.
    index.emplace(e.status_event_uuid, merged.size());
    merged.push_back(e);
  }
  // Sorting may place new events between committed ones, so the result need not begin with the
  // committed sequence.
  return validate_status_events(std::move(merged));
}

// Picks the greatest event in canonical order with one full pass, so the span need not be sorted:
// times 5, 9, 7 give the event at 9. The result points into `events` and is valid only as long as
// that storage; it is null when the assertion has no event.
const AssertionStatusEvent* current_assertion_status(std::span<const AssertionStatusEvent> events,
                                                     const Uuid& assertion_uuid) {
  const AssertionStatusEvent* current = nullptr;
  for (const auto& e : events) {
    if (e.assertion_uuid != assertion_uuid) continue;
    if (current == nullptr || !canonical_before(e, *current)) current = &e;
  }
  return current;
}

KnowledgeResult<std::vector<uint8_t>> status_event_canonical_bytes(
    const AssertionStatusEvent& event) {
  CanonicalWriter writer;
  if (auto st = canonical_step(write_event(writer, event)); !st) return knowledge_fail(st.error());
  // Moving the writer hands over its buffer, so the writer is not used afterwards.
  return std::move(writer).take_payload();
}

// Hashes the same field sequence that status_event_canonical_bytes returns, because both go
// through write_event. A change there therefore affects the two together.
KnowledgeResult<Sha256Digest> status_event_fingerprint(const AssertionStatusEvent& event) {
  CanonicalWriter writer;
  if (auto st = canonical_step(write_event(writer, event)); !st) return knowledge_fail(st.error());
  return content_fingerprint(FingerprintDomain::kAssertionStatus, writer);
}

KnowledgeResult<Sha256Digest> status_event_fingerprint(std::span<const AssertionStatusEvent> events,
                                                       const Uuid& status_event_uuid) {
  const auto found = std::find_if(events.begin(), events.end(), [&](const auto& e) {
    return e.status_event_uuid == status_event_uuid;
  });
  if (found == events.end()) {
    // An identity that is not among the events is reported as a dangling reference, so callers can
    // tell it from a failure to write the bytes.
    return knowledge_fail(KnowledgeError::dangling_reference(kIdentity));
  }
  return status_event_fingerprint(*found);
}

KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> encode_status_events(
    std::span<const AssertionStatusEvent> events) {
  auto* pool = arrow::default_memory_pool();
  const auto uuid_type = arrow::fixed_size_binary(16);
  arrow::FixedSizeBinaryBuilder event_uuid(uuid_type, pool);
  arrow::FixedSizeBinaryBuilder assertion(uuid_type, pool);
  arrow::StringBuilder status(pool);
  arrow::FixedSizeBinaryBuilder confidence(uuid_type, pool);
  arrow::FixedSizeBinaryBuilder reasoning(uuid_type, pool);
  arrow::FixedSizeBinaryBuilder provenance(uuid_type, pool);
  arrow::TimestampBuilder recorded_at(utc_micros(), pool);
  arrow::UInt32Builder contract(pool);
  const auto n = static_cast<int64_t>(events.size());
  // `st` carries the first failure through the whole function: each later step runs only while it
  // is ok, and the single test after the loop reports it. A new step needs the same guard, or it
  // would overwrite an earlier failure.
  arrow::Status st = event_uuid.Reserve(n);
  for (auto* uuids : {&assertion, &confidence, &reasoning, &provenance}) {
    if (st.ok()) st = uuids->Reserve(n);
  }
  if (st.ok()) st = status.Reserve(kBuilderStart);
  if (st.ok()) st = status.ReserveData(kBuilderStart);
  if (st.ok()) st = recorded_at.Reserve(kBuilderStart);
  if (st.ok()) st = contract.Reserve(kBuilderStart);
  // A null slot of an optional UUID still takes 16 zero bytes.
  const auto append_optional = [](arrow::FixedSizeBinaryBuilder& builder,
                                  const std::optional<Uuid>& uuid) {
    return uuid ? builder.Append(uuid->bytes().data()) : builder.AppendNull();
  };
  // Each pass appends one value or null to all eight builders, which keeps the columns equally
  // long. An empty span skips the loop and leaves zero rows.
  for (const auto& e : events) {
    if (!st.ok()) break;
    st = event_uuid.Append(e.status_event_uuid.bytes().data());
    if (st.ok()) st = assertion.Append(e.assertion_uuid.bytes().data());
    if (st.ok()) st = status.Append(assertion_status_name(e.status));
    if (st.ok()) st = append_optional(confidence, e.confidence_uuid);
    if (st.ok()) st = append_optional(reasoning, e.reasoning_uuid);
    if (st.ok()) st = provenance.Append(e.provenance_uuid.bytes().data());
    if (st.ok()) st = recorded_at.Append(e.recorded_at);
    if (st.ok()) st = contract.Append(e.contract_version);
  }
  if (!st.ok()) return knowledge_fail(construction_failed());
  // Builders must be listed in schema field order, since they are matched to the columns by
  // position. Four of the five UUID columns sit side by side or close by with the same type, so a
  // swap among them would not show up as a type error.
  arrow::ArrayBuilder* const builders[] = {&event_uuid, &assertion,  &status,      &confidence,
                                           &reasoning,  &provenance, &recorded_at, &contract};
  auto batch = assemble_batch(assertion_status_schema(), builders, n);
  if (!batch) return knowledge_fail(construction_failed());
  return batch;
}

KnowledgeResult<std::vector<AssertionStatusEvent>> decode_status_events(
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches) {
  std::vector<AssertionStatusEvent> events;
  // All batches are gathered into one vector and validated once, so a duplicate identity or a
  // terminal breach is found even when the two events lie in different batches.
  if (auto st = decode_batches(batches, events, status_columns, decode_status_row); !st) {
    return knowledge_fail(st.error());
  }
  return validate_status_events(std::move(events));
}

const std::shared_ptr<arrow::Schema>& assertion_status_schema() { return family().schema; }

const Sha256Digest& assertion_status_schema_fingerprint() { return family().fingerprint; }

KnowledgeTableSpec assertion_status_table_spec() {
  // The pair recorded_at, status_event_uuid names the same order as canonical_before; the two must
  // change together.
  return make_table_spec({"epistemic", kTable, assertion_status_schema(),
                          assertion_status_schema_fingerprint(),
                          {{"assertion_status", 1}},
                          {"recorded_at", "status_event_uuid"},
                          {"status_event_uuid"},
                          "status_event_uuid",
                          kPerTableNumber,
                          FingerprintDomain::kAssertionStatus});
}

}  // namespace kw::knowledge
