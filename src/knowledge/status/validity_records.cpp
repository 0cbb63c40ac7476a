/*
 * Moves assertion-validity events between three forms: checked structs, Arrow batches and
 * canonical bytes for hashing. Events built singly, merged or decoded pass the same field checks;
 * merging and decoding end in the set validation, which also refuses repeated identities and fixes
 * the row order. Encoding, hashing and lookup do not run those checks and take events as they
 * come, so validation has to happen before them. One descriptor, registered on first use, supplies
 * the schema and its fingerprint, and decoding relies on its column order by index.
 */
#include "knowledge/status/validity_records.h"

#include <arrow/api.h>

#include <algorithm>
#include <string_view>

#include "contract/canonical_bytes.h"
#include "contract/hashing/fingerprint.h"
#include "contract/reserve_more.h"
#include "knowledge/record_room.h"
#include "knowledge/record_contract.h"
#include "knowledge/uuid_positions.h"

namespace kw::knowledge {

namespace {

// Serves both the row limit and the table spec, so the two cannot name different tables.
constexpr std::string_view kTable = "assertion_validity_events";
constexpr std::string_view kTypeMismatch = "column type mismatch";
constexpr uint64_t kPerTableNumber = 781;

// Registers the descriptor on the first call and returns the same object afterwards; the language
// runs this initialisation once even when several threads arrive together. Columns are separated
// by bars, each with name, type and nullability. Decoding fetches them by index and encoding lists
// its builders in the same order, so moving or adding a column means changing all three places.
const RegisteredFamily& family() {
  static const RegisteredFamily registered = register_family(
      "assertion_validity/1|validity_event_uuid:fixed[16]:required|assertion_uuid:fixed[16]:"
      "required|valid_from:timestamp_us_utc:nullable|valid_to:timestamp_us_utc:nullable|"
      "reasoning_uuid:fixed[16]:nullable|provenance_uuid:fixed[16]:required|recorded_at:"
      "timestamp_us_utc:required|contract_version:u32:required",
      "assertion-validity");
  return registered;
}

// The constructor's five checks, in order; set validation repeats them after the version.
std::optional<KnowledgeError> check_event(const AssertionValidityEvent& e) {
  // The first failing check decides the error, and nullopt means the event passed. Reordering the
  // checks changes which error is reported for an event that breaks two rules.
  if (auto error = require_version_7("validity_event_uuid", e.validity_event_uuid)) return error;
  if (auto error = require_version_7("assertion_uuid", e.assertion_uuid)) return error;
  if (e.reasoning_uuid) {
    if (auto error = require_version_7("reasoning_uuid", *e.reasoning_uuid)) return error;
  }
  if (auto error = require_present("provenance_uuid", e.provenance_uuid)) return error;
  // Equal bounds pass: 5 to 5 is accepted, 6 to 5 is refused. With either bound absent there is
  // nothing to compare, so a half-open or fully open interval is valid.
  if (e.valid_from && e.valid_to && *e.valid_from > *e.valid_to) {
    return KnowledgeError::invalid_field("assertion_validity.interval",
                                         "valid_from must not exceed valid_to");
  }
  return std::nullopt;
}


// The Arrow status behind the failure is dropped; callers see this one fixed message.
KnowledgeError construction_failed() {
  return KnowledgeError::invalid_field("assertion_validity", "Arrow batch construction failed");
}

KnowledgeResult<void> put_uuid(CanonicalWriter& writer, const Uuid& uuid) {
  return canonical_step(writer.put_bytes(uuid.span()));
}

// An absent value is the single byte 0, a present one the byte 1 followed by the value. Without
// that byte, an event with only valid_from 5 and one with only valid_to 5 would encode alike.
KnowledgeResult<void> put_optional_i64(CanonicalWriter& writer, std::optional<int64_t> value) {
  if (!value) return canonical_step(writer.put_u8(0));
  if (auto step = canonical_step(writer.put_u8(1)); !step) return step;
  // The cast keeps the two's complement bits, so times before 1970 lose nothing: -1 is written as
  // 2^64 - 1.
  return canonical_step(writer.put_u64(static_cast<uint64_t>(*value)));
}

}  // namespace

KnowledgeResult<AssertionValidityEvent> AssertionValidityEvent::make(
    const Uuid& validity_event_uuid, const Uuid& assertion_uuid,
    std::optional<int64_t> valid_from, std::optional<int64_t> valid_to,
    std::optional<Uuid> reasoning_uuid, const Uuid& provenance_uuid, int64_t recorded_at) {
  // The version is fixed at 1 here, which is why the shared field checks leave it out. Set
  // validation tests it separately, since decoded or hand-filled events can carry another.
  AssertionValidityEvent e{validity_event_uuid, assertion_uuid,  valid_from,  valid_to,
                           reasoning_uuid,      provenance_uuid, recorded_at, 1};
  if (auto error = check_event(e)) return knowledge_fail(std::move(*error));
  return e;
}

KnowledgeResult<std::vector<AssertionValidityEvent>> validate_validity_events(
    std::vector<AssertionValidityEvent> events) {
  // Checked first, so an oversized set is refused before a single event is examined. The casts of
  // positions to uint32_t below also need the size to fit 32 bits.
  if (auto limit = check_row_limit(kTable, events.size()); !limit) {
    return knowledge_fail(limit.error());
  }
  // Identities are read from the vector by position through this reference, so the events must
  // stay where they are until the last insert. That is why sorting waits until after the loop.
  const auto identity_of = [&events](uint32_t i) -> const Uuid& {
    return events[i].validity_event_uuid;
  };
  UuidPositions<decltype(identity_of)> seen(events.size(), identity_of);
  for (size_t i = 0; i < events.size(); ++i) {
    const AssertionValidityEvent& e = events[i];
    if (e.contract_version != 1) {
      return knowledge_fail(KnowledgeError::invalid_field("assertion_validity.contract_version",
                                                          "unsupported version"));
    }
    if (auto error = check_event(e)) return knowledge_fail(std::move(*error));
    if (!seen.insert(static_cast<uint32_t>(i))) {
      return knowledge_fail(KnowledgeError::duplicate_identity("validity_event_uuid"));
    }
  }
  // Identities are unique by this point, so the order has no ties and the unstable std::sort gives
  // one result for any input order. Times 20, 10, 10 with identities a, c, b end up as b, c, a.
  const auto before = [](const AssertionValidityEvent& a, const AssertionValidityEvent& b) {
    if (a.recorded_at != b.recorded_at) return a.recorded_at < b.recorded_at;
    return a.validity_event_uuid < b.validity_event_uuid;
  };
  // A stored family is in canonical order already: checking costs one pass, sorting many.
  if (!std::is_sorted(events.begin(), events.end(), before)) {
    std::sort(events.begin(), events.end(), before);
  }
  return events;
}

KnowledgeResult<std::vector<AssertionValidityEvent>> merge_validity_events(
    std::span<const AssertionValidityEvent> committed,
    std::span<const AssertionValidityEvent> additions) {
  auto merged = merge_flat_records(
      committed, additions, [](const AssertionValidityEvent& e) { return e.validity_event_uuid; },
      "validity_event_uuid");
  if (!merged) return knowledge_fail(merged.error());
  // The union needs the whole validation: two sets that each respect the row limit may exceed it
  // together, and an addition may belong between committed rows. Bad fields in the additions are
  // also caught here.
  return validate_validity_events(std::move(*merged));
}

KnowledgeResult<std::vector<AssertionValidityEvent>> decode_validity_events(
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches) {
  const arrow::Schema& schema = *assertion_validity_schema();
  std::vector<AssertionValidityEvent> events;
  for (const auto& batch : batches) {
    // A schema mismatch ends the decode before a column is fetched. Batches must be non-null, as
    // each is dereferenced here.
    if (auto st = check_batch_schema(*batch->schema(), schema, "assertion_validity.schema");
        !st) {
      return knowledge_fail(st.error());
    }
    using Fsb = arrow::FixedSizeBinaryArray;
    using Ts = arrow::TimestampArray;
    // Each result wraps a pointer to the typed array, hence the double dereference in the row
    // loop. Field numbers follow the descriptor.
    auto event_uuid = typed_column<Fsb>(*batch, *schema.field(0), kTypeMismatch);
    if (!event_uuid) return knowledge_fail(event_uuid.error());
    auto assertion_uuid = typed_column<Fsb>(*batch, *schema.field(1), kTypeMismatch);
    if (!assertion_uuid) return knowledge_fail(assertion_uuid.error());
    auto valid_from = typed_column<Ts>(*batch, *schema.field(2), kTypeMismatch);
    if (!valid_from) return knowledge_fail(valid_from.error());
    auto valid_to = typed_column<Ts>(*batch, *schema.field(3), kTypeMismatch);
    if (!valid_to) return knowledge_fail(valid_to.error());
    auto reasoning_uuid = typed_column<Fsb>(*batch, *schema.field(4), kTypeMismatch);
    if (!reasoning_uuid) return knowledge_fail(reasoning_uuid.error());
    auto provenance_uuid = typed_column<Fsb>(*batch, *schema.field(5), kTypeMismatch);
    if (!provenance_uuid) return knowledge_fail(provenance_uuid.error());
    auto recorded_at = typed_column<Ts>(*batch, *schema.field(6), kTypeMismatch);
    if (!recorded_at) return knowledge_fail(recorded_at.error());
    auto contract = typed_column<arrow::UInt32Array>(*batch, *schema.field(7), kTypeMismatch);
    if (!contract) return knowledge_fail(contract.error());
    reserve_record_room(events, static_cast<size_t>(batch->num_rows()));
    for (int64_t i = 0; i < batch->num_rows(); ++i) {
      // A fresh event starts with its optionals empty, so a null cell needs no branch of its own
      // and nothing carries over from the previous row.
      AssertionValidityEvent e;
      auto identity = read_uuid_bytes(**event_uuid, i, "validity_event_uuid");
      if (!identity) return knowledge_fail(identity.error());
      e.validity_event_uuid = *identity;
      auto assertion = read_uuid_bytes(**assertion_uuid, i, "assertion_uuid");
      if (!assertion) return knowledge_fail(assertion.error());
      e.assertion_uuid = *assertion;
      if (!(*valid_from)->IsNull(i)) e.valid_from = (*valid_from)->Value(i);
      if (!(*valid_to)->IsNull(i)) e.valid_to = (*valid_to)->Value(i);
      if (!(*reasoning_uuid)->IsNull(i)) {
        auto reasoning = read_uuid_bytes(**reasoning_uuid, i, "reasoning_uuid");
        if (!reasoning) return knowledge_fail(reasoning.error());
        e.reasoning_uuid = *reasoning;
      }
      auto provenance = read_uuid_bytes(**provenance_uuid, i, "provenance_uuid");
      if (!provenance) return knowledge_fail(provenance.error());
      e.provenance_uuid = *provenance;
      e.recorded_at = (*recorded_at)->Value(i);
      // Taken as stored instead of being set to 1, so that the final validation can refuse an
      // unsupported version.
      e.contract_version = (*contract)->Value(i);
      events.push_back(e);
    }
  }
  // Validating once, after the last batch, finds an identity repeated across batches and sorts
  // rows over batch borders.
  return validate_validity_events(std::move(events));
}

KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> encode_validity_events(
    std::span<const AssertionValidityEvent> events) {
  auto* pool = arrow::default_memory_pool();
  arrow::FixedSizeBinaryBuilder event_uuid(arrow::fixed_size_binary(16), pool);
  arrow::FixedSizeBinaryBuilder assertion_uuid(arrow::fixed_size_binary(16), pool);
  arrow::TimestampBuilder valid_from(utc_micros(), pool);
  arrow::TimestampBuilder valid_to(utc_micros(), pool);
  arrow::FixedSizeBinaryBuilder reasoning_uuid(arrow::fixed_size_binary(16), pool);
  arrow::FixedSizeBinaryBuilder provenance_uuid(arrow::fixed_size_binary(16), pool);
  arrow::TimestampBuilder recorded_at(utc_micros(), pool);
  arrow::UInt32Builder contract(pool);
  arrow::ArrayBuilder* const builders[] = {&event_uuid,     &assertion_uuid,  &valid_from,
                                           &valid_to,       &reasoning_uuid,  &provenance_uuid,
                                           &recorded_at,    &contract};
  const auto rows = static_cast<int64_t>(events.size());
  // Room for all rows is reserved up front, so an allocation that fails here ends the call before
  // an event is appended.
  for (arrow::ArrayBuilder* builder : builders) {
    if (!builder->Reserve(rows).ok()) return knowledge_fail(construction_failed());
  }
  // A UUID column that refuses its value names itself; any other refusal is the batch's.
  const auto put_uuid_cell = [](arrow::FixedSizeBinaryBuilder& column, std::string_view name,
                                const std::optional<Uuid>& uuid) -> KnowledgeResult<void> {
    // Required UUIDs convert to an engaged optional, so only an absent reasoning UUID is written
    // as null.
    const arrow::Status st = uuid ? column.Append(uuid->bytes().data()) : column.AppendNull();
    if (!st.ok()) return knowledge_fail(KnowledgeError::invalid_field(name, "invalid UUID width"));
    return {};
  };
  const auto put_time = [](arrow::TimestampBuilder& column, std::optional<int64_t> value) {
    // Tests presence, not value: a time of 0 is the epoch itself and is not turned into null.
    return value ? column.Append(*value) : column.AppendNull();
  };
  for (const AssertionValidityEvent& e : events) {
    if (auto st = put_uuid_cell(event_uuid, "validity_event_uuid", e.validity_event_uuid); !st) {
      return knowledge_fail(st.error());
    }
    if (auto st = put_uuid_cell(assertion_uuid, "assertion_uuid", e.assertion_uuid); !st) {
      return knowledge_fail(st.error());
    }
    if (!put_time(valid_from, e.valid_from).ok() || !put_time(valid_to, e.valid_to).ok()) {
      return knowledge_fail(construction_failed());
    }
    if (auto st = put_uuid_cell(reasoning_uuid, "reasoning_uuid", e.reasoning_uuid); !st) {
      return knowledge_fail(st.error());
    }
    if (auto st = put_uuid_cell(provenance_uuid, "provenance_uuid", e.provenance_uuid); !st) {
      return knowledge_fail(st.error());
    }
    if (!recorded_at.Append(e.recorded_at).ok() || !contract.Append(e.contract_version).ok()) {
      return knowledge_fail(construction_failed());
    }
  }
  auto batch = assemble_batch(assertion_validity_schema(), builders, rows);
  if (!batch) return knowledge_fail(construction_failed());
  return std::move(*batch);
}

const AssertionValidityEvent* latest_validity_event(std::span<const AssertionValidityEvent> events,
                                                    const Uuid& assertion_uuid, int64_t cutoff) {
  const AssertionValidityEvent* latest = nullptr;
  for (const AssertionValidityEvent& e : events) {
    // The cutoff is inclusive. With events at 10, 20 and 30 and a cutoff of 25, the one at 30 is
    // skipped and 20 wins over 10.
    if (e.assertion_uuid != assertion_uuid || e.recorded_at > cutoff) continue;
    if (latest == nullptr || e.recorded_at > latest->recorded_at ||
        (e.recorded_at == latest->recorded_at &&
         latest->validity_event_uuid < e.validity_event_uuid)) {
      latest = &e;
    }
  }
  return latest;
}

KnowledgeResult<std::vector<uint8_t>> validity_event_canonical_bytes(
    const AssertionValidityEvent& e) {
  // Each write runs only while the earlier ones succeeded, so st holds the first error to the end.
  // Order and widths are part of what is hashed, so changing either changes the fingerprints. The
  // fixed parts take 16+16+1+1+1+16+8+4 = 63 bytes; two present times add 8 each and a reasoning
  // UUID 16, which makes 95.
  CanonicalWriter writer;
  KnowledgeResult<void> st = put_uuid(writer, e.validity_event_uuid);
  if (st) st = put_uuid(writer, e.assertion_uuid);
  if (st) st = put_optional_i64(writer, e.valid_from);
  if (st) st = put_optional_i64(writer, e.valid_to);
  if (st) st = canonical_step(writer.put_u8(e.reasoning_uuid ? 1 : 0));
  if (st && e.reasoning_uuid) st = put_uuid(writer, *e.reasoning_uuid);
  if (st) st = put_uuid(writer, e.provenance_uuid);
  if (st) st = canonical_step(writer.put_u64(static_cast<uint64_t>(e.recorded_at)));
  if (st) st = canonical_step(writer.put_u32(e.contract_version));
  if (!st) return knowledge_fail(st.error());
  return std::move(writer).take_payload();
}

KnowledgeResult<Sha256Digest> validity_event_fingerprint(const AssertionValidityEvent& event) {
  auto bytes = validity_event_canonical_bytes(event);
  if (!bytes) return knowledge_fail(bytes.error());
  // The event's own contract_version is already among the bytes; the version passed here is a
  // separate constant.
  auto digest = canonical_fingerprint(FingerprintDomain::kAssertionValidity,
                                      kCanonicalContractVersion, *bytes);
  if (!digest) return knowledge_fail(KnowledgeError::canonical(digest.error()));
  return *digest;
}

KnowledgeResult<Sha256Digest> validity_event_digest(std::span<const AssertionValidityEvent> events,
                                                    const Uuid& validity_event_uuid) {
  // Scans linearly and takes the first match, so the events need not be sorted.
  const auto found = std::find_if(events.begin(), events.end(), [&](const auto& e) {
    return e.validity_event_uuid == validity_event_uuid;
  });
  if (found == events.end()) {
    return knowledge_fail(KnowledgeError::dangling_reference("validity_event_uuid"));
  }
  return validity_event_fingerprint(*found);
}

const std::shared_ptr<arrow::Schema>& assertion_validity_schema() { return family().schema; }

const Sha256Digest& assertion_validity_schema_fingerprint() { return family().fingerprint; }

// The sort columns repeat the comparison in validate_validity_events, and the two must change
// together.
KnowledgeTableSpec assertion_validity_table_spec() {
  // Carried for the table list; no column takes its values from this registry.
  return make_table_spec({"valid_time", kTable, assertion_validity_schema(),
                          assertion_validity_schema_fingerprint(),
                          {{"assertion_validity_policy", 1}},
                          {"recorded_at", "validity_event_uuid"},
                          {"validity_event_uuid"},
                          "validity_event_uuid",
                          kPerTableNumber,
                          FingerprintDomain::kAssertionValidity});
}

}  // namespace kw::knowledge
