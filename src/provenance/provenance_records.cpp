/*
 * Turns provenance events and lineage records into canonical bytes, hashes those bytes and derives
 * each record's UUID from the digest, so equal fields always give an equal identity. The two
 * `make` functions reject nil UUIDs, fill in the fields, and set the identity last from
 * `content_fingerprint`, which hashes `canonical_bytes`. `canonical_lineage_uuids` computes the
 * same lineage identities in bulk, using a shared table of prefix hashers built on its first call,
 * and falls back to `LineageRecord::make` for combinations without one. The text tables feed both
 * the parsers and the hashed bytes.
 */
#include "provenance/provenance_records.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "contract/hashing/fingerprint.h"
#include "contract/hashing/sha256_many.h"

namespace kw::provenance {
namespace {

// Indexed by the enum's numeric value, so the order here must match the enumerators. The texts are
// part of the hashed bytes: rewording one changes the UUID of every event of that kind made
// afterwards.
constexpr std::array<std::string_view, kProvenanceEventKindCount> kEventKindTexts = {
    "create_node",      "create_edge",        "merge_create",
    "merge_matched_noop", "set_property",     "remove_property",
    "add_label",        "remove_label",       "delete",
    "detach_delete",    "ontology_inference", "create_assertion",
    "assess_confidence", "record_evidence",   "record_algorithm_run",
    "record_belief_projection_attachment",
};

// Same indexing rule as the event kinds; value 2 gives "assertion". These texts are hashed into
// lineage identities, and their lengths decide how many bytes `lineage_tail` writes.
constexpr std::array<std::string_view, kLineageSubjectKindCount> kSubjectKindTexts = {
    "node",         "edge",          "assertion", "evidence_link", "confidence_assessment",
    "algorithm_run", "belief_projection_attachment",
};

constexpr std::array<std::string_view, 2> kRoleTexts = {"input", "output"};

// The match is exact and case-sensitive, and the position found becomes the enum value: "output"
// is at index 1 of the role texts, so it parses to the role with value 1. Unknown text gives
// nullopt rather than an error.
template <typename E, size_t N>
std::optional<E> parse_closed(const std::array<std::string_view, N>& texts,
                              std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

constexpr std::string_view kNilForbidden = "nil UUID is forbidden";

// Takes the encoding result unopened so that callers can pass `canonical_bytes()` straight in; a
// failure to encode and a failure to hash both come out as canonical errors.
ProvenanceResult<Sha256Digest> fingerprint_of(FingerprintDomain domain,
                                              CanonicalResult<std::vector<uint8_t>> bytes) {
  if (!bytes) return std::unexpected(ProvenanceError::canonical(bytes.error()));
  auto digest = canonical_fingerprint(domain, kCanonicalContractVersion, *bytes);
  if (!digest) return std::unexpected(ProvenanceError::canonical(digest.error()));
  return *digest;
}

}  // namespace

// The index is not range-checked, so the value must be a declared enumerator. Values read from
// text should come through `parse_event_kind`, which can only yield positions in the table.
std::string_view to_text(ProvenanceEventKind kind) {
  return kEventKindTexts[static_cast<size_t>(kind)];
}
std::string_view to_text(LineageSubjectKind kind) {
  return kSubjectKindTexts[static_cast<size_t>(kind)];
}
std::string_view to_text(LineageRole role) { return kRoleTexts[static_cast<size_t>(role)]; }

std::optional<ProvenanceEventKind> parse_event_kind(std::string_view text) {
  return parse_closed<ProvenanceEventKind>(kEventKindTexts, text);
}
std::optional<LineageSubjectKind> parse_subject_kind(std::string_view text) {
  return parse_closed<LineageSubjectKind>(kSubjectKindTexts, text);
}
std::optional<LineageRole> parse_lineage_role(std::string_view text) {
  return parse_closed<LineageRole>(kRoleTexts, text);
}

ProvenanceError ProvenanceError::invalid_field(std::string_view field, std::string_view message) {
  return ProvenanceError(Kind::kInvalidField, std::string(field), std::string(message), 0, 0);
}
ProvenanceError ProvenanceError::row_limit_exceeded(std::string_view table, uint64_t observed,
                                                    uint64_t limit) {
  return ProvenanceError(Kind::kRowLimitExceeded, std::string(table), {}, observed, limit);
}
ProvenanceError ProvenanceError::duplicate_identity(std::string_view key) {
  return ProvenanceError(Kind::kDuplicateIdentity, std::string(key), {}, 0, 0);
}
ProvenanceError ProvenanceError::dangling_reference(std::string_view reference) {
  return ProvenanceError(Kind::kDanglingReference, std::string(reference), {}, 0, 0);
}
ProvenanceError ProvenanceError::idempotency_conflict(std::string_view key) {
  return ProvenanceError(Kind::kIdempotencyConflict, std::string(key), {}, 0, 0);
}
// Keeps only the rendered text of the error, which `to_string` later returns with no prefix of its
// own.
ProvenanceError ProvenanceError::canonical(CanonicalError error) {
  return ProvenanceError(Kind::kCanonical, error.to_string(), {}, 0, 0);
}
ProvenanceError ProvenanceError::arrow(std::string message) {
  return ProvenanceError(Kind::kArrow, std::move(message), {}, 0, 0);
}

// The first stored text means something different for each kind: a field, a table, a key, a
// reference or a whole message. A nil actor, for example, reads "invalid provenance actor_uuid:
// nil UUID is forbidden".
std::string ProvenanceError::to_string() const {
  switch (kind_) {
    case Kind::kInvalidField:
      return "invalid provenance " + a_ + ": " + b_;
    case Kind::kRowLimitExceeded:
      return "provenance " + a_ + " row limit exceeded: observed " + std::to_string(observed_) +
             ", limit " + std::to_string(limit_);
    case Kind::kDuplicateIdentity:
      return "duplicate provenance identity: " + a_;
    case Kind::kDanglingReference:
      return "dangling provenance reference: " + a_;
    case Kind::kIdempotencyConflict:
      return "provenance idempotency conflict: " + a_;
    case Kind::kCanonical:
      return a_;
    case Kind::kArrow:
      return "provenance Arrow failure: " + a_;
  }
  // Reached only if the kind matches no case above; the switch has no default.
  return a_;
}

// The order and width of these writes define the event's identity, so any change here gives
// existing events different UUIDs. `provenance_uuid` is left out because it is derived from these
// bytes.
CanonicalResult<std::vector<uint8_t>> ProvenanceEvent::canonical_bytes() const {
  CanonicalWriter w;
  auto put = [&]() -> CanonicalResult<void> {
    if (auto r = w.put_bytes(std::string_view("KWPE")); !r) return r;
    if (auto r = w.put_u32(kProvenanceContractVersion); !r) return r;
    if (auto r = w.put_bytes(operation_uuid.span()); !r) return r;
    if (auto r = w.put_text(to_text(event_kind)); !r) return r;
    // The presence byte is written even without an actor, so the encoding states outright whether
    // a UUID follows.
    if (auto r = w.put_u8(actor_uuid ? 1 : 0); !r) return r;
    if (actor_uuid) {
      if (auto r = w.put_bytes(actor_uuid->span()); !r) return r;
    }
    // The cast keeps the bit pattern, so a negative time is still encoded without loss: -1 becomes
    // the largest 64-bit value.
    return w.put_u64(static_cast<uint64_t>(recorded_at));
  };
  if (auto r = put(); !r) return std::unexpected(r.error());
  return std::move(w).take_payload();
}

ProvenanceResult<Sha256Digest> ProvenanceEvent::content_fingerprint() const {
  return fingerprint_of(FingerprintDomain::kProvenanceEvent, canonical_bytes());
}

// Two calls with the same operation, kind, actor and time return the same `provenance_uuid`. An
// absent actor is accepted, a nil one is not.
ProvenanceResult<ProvenanceEvent> ProvenanceEvent::make(const Uuid& operation_uuid,
                                                        ProvenanceEventKind event_kind,
                                                        const std::optional<Uuid>& actor_uuid,
                                                        int64_t recorded_at) {
  if (operation_uuid.is_nil()) {
    return std::unexpected(ProvenanceError::invalid_field("operation_uuid", kNilForbidden));
  }
  if (actor_uuid && actor_uuid->is_nil()) {
    return std::unexpected(ProvenanceError::invalid_field("actor_uuid", kNilForbidden));
  }
  ProvenanceEvent event;
  event.operation_uuid = operation_uuid;
  event.event_kind = event_kind;
  event.actor_uuid = actor_uuid;
  event.recorded_at = recorded_at;
  // Must come after all four assignments above, since the fingerprint reads the fields from
  // `event` itself.
  auto digest = event.content_fingerprint();
  if (!digest) return std::unexpected(digest.error());
  event.provenance_uuid = uuid_v8_from_digest(*digest);
  return event;
}

// `lineage_tail` repeats everything from `provenance_uuid` onwards by hand, so a change to the
// fields or their order must be made in both places; otherwise the bulk path drops to hashing
// records one by one.
CanonicalResult<std::vector<uint8_t>> LineageRecord::canonical_bytes() const {
  CanonicalWriter w;
  auto put = [&]() -> CanonicalResult<void> {
    if (auto r = w.put_bytes(std::string_view("KWPL")); !r) return r;
    if (auto r = w.put_u32(kProvenanceContractVersion); !r) return r;
    if (auto r = w.put_bytes(provenance_uuid.span()); !r) return r;
    if (auto r = w.put_bytes(subject_uuid.span()); !r) return r;
    if (auto r = w.put_text(to_text(subject_kind)); !r) return r;
    if (auto r = w.put_text(to_text(role)); !r) return r;
    return w.put_u32(ordinal);
  };
  if (auto r = put(); !r) return std::unexpected(r.error());
  return std::move(w).take_payload();
}

ProvenanceResult<Sha256Digest> LineageRecord::content_fingerprint() const {
  return fingerprint_of(FingerprintDomain::kLineage, canonical_bytes());
}

// The ordinal is hashed too, so a subject listed twice under one event and role gets two different
// identities.
ProvenanceResult<LineageRecord> LineageRecord::make(const Uuid& provenance_uuid,
                                                    const Uuid& subject_uuid,
                                                    LineageSubjectKind subject_kind,
                                                    LineageRole role, uint32_t ordinal) {
  if (provenance_uuid.is_nil()) {
    return std::unexpected(ProvenanceError::invalid_field("provenance_uuid", kNilForbidden));
  }
  if (subject_uuid.is_nil()) {
    return std::unexpected(ProvenanceError::invalid_field("subject_uuid", kNilForbidden));
  }
  LineageRecord record;
  record.provenance_uuid = provenance_uuid;
  record.subject_uuid = subject_uuid;
  record.subject_kind = subject_kind;
  record.role = role;
  record.ordinal = ordinal;
  auto digest = record.content_fingerprint();
  if (!digest) return std::unexpected(digest.error());
  record.lineage_uuid = uuid_v8_from_digest(*digest);
  return record;
}

namespace {

// The bytes of a record's fingerprint preimage past the part every record of its subject kind
// and role shares: event, subject, the two texts, the ordinal, as `canonical_bytes` puts them.
constexpr size_t kLineageTailLimit = 128;

// Returns the number of bytes written, which depends only on the kind and role texts: 52 fixed
// bytes plus both lengths, so 61 for "node" and "input". The longest current pair,
// "belief_projection_attachment" and "output", takes 86. There is no bounds check, so a new text
// must keep the total within `kLineageTailLimit`.
size_t lineage_tail(const LineageRecord& r, uint8_t* out) {
  size_t at = 0;
  const auto put = [&](const void* data, size_t n) {
    std::memcpy(out + at, data, n);
    at += n;
  };
  const auto put_be = [&](uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) out[at++] = static_cast<uint8_t>(value >> (8 * i));
  };
  put(r.provenance_uuid.bytes().data(), 16);
  put(r.subject_uuid.bytes().data(), 16);
  for (const std::string_view text : {to_text(r.subject_kind), to_text(r.role)}) {
    put_be(text.size(), 8);
    put(text.data(), text.size());
  }
  put_be(r.ordinal, 4);
  return at;
}

// One hasher for each subject kind and role, its shared part taken from the preimage the
// record's own encoding gives and checked to hash a sample as that encoding does; none where
// the check fails, and then those records are made one by one.
struct LineageHashers {
  // The slot is kind * 2 + role, so an "assertion" output is at 2 * 2 + 1 = 5. A null entry sends
  // that combination to the one-by-one path.
  std::array<std::unique_ptr<Sha256ManyWithPrefix>, kLineageSubjectKindCount * 2> by_kind;
  std::array<size_t, kLineageSubjectKindCount * 2> tail_size{};

  LineageHashers() {
    for (size_t k = 0; k < kLineageSubjectKindCount; ++k) {
      for (size_t role = 0; role < 2; ++role) {
        Uuid::Bytes event{};
        Uuid::Bytes subject{};
        // Different fill bytes for the two UUIDs, and an ordinal with four distinct bytes, make a
        // swapped field or a wrong byte order show up in the comparison below.
        event.fill(0x5A);
        subject.fill(0xA5);
        auto sample = LineageRecord::make(Uuid(event), Uuid(subject),
                                          static_cast<LineageSubjectKind>(k),
                                          static_cast<LineageRole>(role), 0x01020304u);
        if (!sample) continue;
        auto payload = sample->canonical_bytes();
        if (!payload) continue;
        auto preimage =
            fingerprint_preimage(FingerprintDomain::kLineage, kCanonicalContractVersion, *payload);
        if (!preimage) continue;
        std::array<uint8_t, kLineageTailLimit> tail{};
        const size_t n = lineage_tail(*sample, tail.data());
        // The hand-written tail must equal the end of the real preimage; whatever precedes it
        // becomes the hasher's fixed prefix.
        if (preimage->size() < n ||
            !std::equal(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(n),
                        preimage->end() - static_cast<std::ptrdiff_t>(n))) {
          continue;
        }
        auto hasher = std::make_unique<Sha256ManyWithPrefix>(
            std::span<const uint8_t>(preimage->data(), preimage->size() - n), n);
        Sha256Digest digest{};
        hasher->digests(tail.data(), 1, &digest);
        // Compares UUIDs because the sample keeps only the UUID derived from its digest.
        if (uuid_v8_from_digest(digest) != sample->lineage_uuid) continue;
        const size_t slot = k * 2 + role;
        by_kind[slot] = std::move(hasher);
        tail_size[slot] = n;
      }
    }
  }
};

}  // namespace

// `out` must have room for one UUID per record, and results keep the input order. The
// `lineage_uuid` already in a record is not read.
void canonical_lineage_uuids(std::span<const LineageRecord> records, Uuid* out) {
  // Built once, on the first call, and shared by later calls; initialization of a local static is
  // thread-safe.
  static const LineageHashers hashers;
  constexpr size_t kGroup = 64;
  std::array<uint8_t, kGroup * kLineageTailLimit> tails{};
  std::array<Sha256Digest, kGroup> digests{};
  size_t i = 0;
  while (i < records.size()) {
    const auto slot_of = [](const LineageRecord& r) {
      return static_cast<size_t>(r.subject_kind) * 2 + static_cast<size_t>(r.role);
    };
    const size_t slot = slot_of(records[i]);
    const auto* hasher = hashers.by_kind[slot].get();
    if (hasher == nullptr) {
      const auto& r = records[i];
      auto made = LineageRecord::make(r.provenance_uuid, r.subject_uuid, r.subject_kind, r.role,
                                      r.ordinal);
      // A record that `make` refuses gets a default UUID, so the failure is not reported
      // separately.
      out[i] = made ? made->lineage_uuid : Uuid();
      ++i;
      continue;
    }
    // A run of records of one kind and role, hashed together.
    const size_t width = hashers.tail_size[slot];
    // The record at `i` always matches its own slot, so `n` reaches at least 1 and the outer loop
    // advances. A run of 150 alike records is hashed as 64, 64 and 22.
    size_t n = 0;
    while (n < kGroup && i + n < records.size() && slot_of(records[i + n]) == slot) {
      // Tails are packed at the slot's own width, not at the limit: with 61-byte tails the third
      // record starts at byte 122.
      lineage_tail(records[i + n], tails.data() + n * width);
      ++n;
    }
    hasher->digests(tails.data(), n, digests.data());
    for (size_t j = 0; j < n; ++j) out[i + j] = uuid_v8_from_digest(digests[j]);
    i += n;
  }
}

}  // namespace kw::provenance
