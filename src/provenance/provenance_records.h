// Provenance events and lineage records: checked values whose identities are derived from their
// canonical bytes, so the same change built twice has the same identity.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contract/canonical_bytes.h"
#include "contract/hashing/sha256.h"
#include "contract/uuid/uuid.h"

namespace kw::provenance {

// Stored as text through to_text, never as a number. Validation uses the value as part of the
// (operation, kind) key, so one operation can hold several events only if their kinds differ.
enum class ProvenanceEventKind : uint8_t {
  kCreateNode,
  kCreateEdge,
  kMergeCreate,
  kMergeMatchedNoop,
  kSetProperty,
  kRemoveProperty,
  kAddLabel,
  kRemoveLabel,
  kDelete,
  kDetachDelete,
  kOntologyInference,
  kCreateAssertion,
  kAssessConfidence,
  kRecordEvidence,
  kRecordAlgorithmRun,
  kRecordBeliefProjectionAttachment,
};
// Must match the number of enumerators above, whose values run from 0 for kCreateNode to 15 for
// kRecordBeliefProjectionAttachment.
inline constexpr uint8_t kProvenanceEventKindCount = 16;

// Says what sort of thing a subject UUID names. Validation does not use it to tell slots apart:
// two records with the same event, role and ordinal clash even if their subject kinds differ.
enum class LineageSubjectKind : uint8_t {
  kNode,
  kEdge,
  kAssertion,
  kEvidenceLink,
  kConfidenceAssessment,
  kAlgorithmRun,
  kBeliefProjectionAttachment,
};
inline constexpr uint8_t kLineageSubjectKindCount = 7;

// The numeric order matters: kInput is 0 and kOutput is 1, so an event's inputs sort before its
// outputs in the canonical lineage order.
enum class LineageRole : uint8_t { kInput, kOutput };

// The encoder writes these texts into the batches and the decoder reads them back with the parse
// functions, so each pair must stay the inverse of the other.
std::string_view to_text(ProvenanceEventKind kind);
std::string_view to_text(LineageSubjectKind kind);
std::string_view to_text(LineageRole role);
// Exact, case-sensitive forms only.
std::optional<ProvenanceEventKind> parse_event_kind(std::string_view text);
std::optional<LineageSubjectKind> parse_subject_kind(std::string_view text);
std::optional<LineageRole> parse_lineage_role(std::string_view text);

// Can be built only through the named factories, because the constructor is private. All kinds
// share two texts and two numbers.
class ProvenanceError final {
 public:
  enum class Kind : uint8_t {
    kInvalidField,
    kRowLimitExceeded,
    kDuplicateIdentity,
    kDanglingReference,
    kIdempotencyConflict,
    kCanonical,
    kArrow,
  };

  // Field names, messages and key names are static texts.
  static ProvenanceError invalid_field(std::string_view field, std::string_view message);
  static ProvenanceError row_limit_exceeded(std::string_view table, uint64_t observed,
                                            uint64_t limit);
  static ProvenanceError duplicate_identity(std::string_view key);
  // Raised when a lineage record names an event that is not in the same set.
  static ProvenanceError dangling_reference(std::string_view reference);
  // Raised when an operation or identity that is already recorded comes again with different
  // content.
  static ProvenanceError idempotency_conflict(std::string_view key);
  static ProvenanceError canonical(CanonicalError error);
  static ProvenanceError arrow(std::string message);

  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  ProvenanceError(Kind kind, std::string a, std::string b, uint64_t observed, uint64_t limit)
      : kind_(kind), a_(std::move(a)), b_(std::move(b)), observed_(observed), limit_(limit) {}

  Kind kind_;
  std::string a_;
  std::string b_;
  uint64_t observed_ = 0;
  uint64_t limit_ = 0;
};

template <typename T>
using ProvenanceResult = std::expected<T, ProvenanceError>;

// Validation compares records with the literal 1, not with this constant, so both places have to
// change together.
inline constexpr uint32_t kProvenanceContractVersion = 1;

// These exact characters are hashed into the schema fingerprint, so any edit, even to a separator,
// gives a different fingerprint.
inline constexpr std::string_view kProvenanceEventDescriptor =
    "provenance_event/1|provenance_uuid:fixed[16]:required|operation_uuid:fixed[16]:required|"
    "event_kind:utf8:required|actor_uuid:fixed[16]:nullable|recorded_at:timestamp_us_utc:"
    "required|contract_version:u32:required";
inline constexpr std::string_view kLineageDescriptor =
    "lineage/1|lineage_uuid:fixed[16]:required|provenance_uuid:fixed[16]:required|"
    "subject_uuid:fixed[16]:required|subject_kind:utf8:required|role:utf8:required|"
    "ordinal:u32:required|contract_version:u32:required";

// The fields are public, so a value can exist without passing through make; decoding fills them
// one by one. Validation then calls make again and compares the identities.
struct ProvenanceEvent final {
  Uuid provenance_uuid;
  Uuid operation_uuid;
  ProvenanceEventKind event_kind = ProvenanceEventKind::kCreateNode;
  // Empty means that no actor was recorded. A nil UUID is not another way to say so: validation
  // refuses it.
  std::optional<Uuid> actor_uuid;
  // Microseconds in UTC, and the first key of the canonical event order.
  int64_t recorded_at = 0;
  uint32_t contract_version = kProvenanceContractVersion;

  static ProvenanceResult<ProvenanceEvent> make(const Uuid& operation_uuid,
                                                ProvenanceEventKind event_kind,
                                                const std::optional<Uuid>& actor_uuid,
                                                int64_t recorded_at);
  CanonicalResult<std::vector<uint8_t>> canonical_bytes() const;
  ProvenanceResult<Sha256Digest> content_fingerprint() const;

  friend bool operator==(const ProvenanceEvent&, const ProvenanceEvent&) = default;
};

struct LineageRecord final {
  Uuid lineage_uuid;
  Uuid provenance_uuid;
  Uuid subject_uuid;
  LineageSubjectKind subject_kind = LineageSubjectKind::kNode;
  LineageRole role = LineageRole::kInput;
  // Unique within one event and role, so two inputs of an event need different ordinals. Gaps are
  // not refused.
  uint32_t ordinal = 0;
  uint32_t contract_version = kProvenanceContractVersion;

  static ProvenanceResult<LineageRecord> make(const Uuid& provenance_uuid,
                                              const Uuid& subject_uuid,
                                              LineageSubjectKind subject_kind, LineageRole role,
                                              uint32_t ordinal);
  CanonicalResult<std::vector<uint8_t>> canonical_bytes() const;
  ProvenanceResult<Sha256Digest> content_fingerprint() const;

  friend bool operator==(const LineageRecord&, const LineageRecord&) = default;
};

// The identities `LineageRecord::make` derives for `records` (their own `lineage_uuid` is not
// read), into `out`: the same digests, hashed several at a time. Each record must have a
// non-nil event and subject.
void canonical_lineage_uuids(std::span<const LineageRecord> records, Uuid* out);


}  // namespace kw::provenance
