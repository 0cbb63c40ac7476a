// The reasoning family: immutable notes attached to one assertion (an interpretation of
// evidence, an inference, a note on method, a decision's rationale), each possibly amending an
// earlier note of the same assertion, as checked values, validated sets and their Arrow table.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contract/hashing/sha256.h"
#include "contract/uuid/uuid.h"
#include "knowledge/knowledge_error.h"
#include "knowledge/table_spec.h"

namespace kw::knowledge {

// The closed registry "reasoning_kind", version 1, in code order.
enum class ReasoningKind : uint8_t {
  kEvidenceInterpretation,
  kLogicalInference,
  kMethodologicalNote,
  kDecisionRationale,
};

// "evidence_interpretation", "logical_inference", "methodological_note", "decision_rationale".
std::string_view reasoning_kind_name(ReasoningKind kind);
// Byte-for-byte match; nullopt for any other text.
std::optional<ReasoningKind> parse_reasoning_kind(std::string_view text);

// The closed registry "reasoning_content_format", version 1, in code order.
enum class ReasoningContentFormat : uint8_t { kTextPlain, kTextMarkdown, kApplicationJson };

// "text/plain", "text/markdown", "application/json".
std::string_view reasoning_content_format_name(ReasoningContentFormat format);
std::optional<ReasoningContentFormat> parse_reasoning_content_format(std::string_view text);

inline constexpr size_t kReasoningContentLimit = 65536;
// Arrays and objects of "application/json" content nest at most this deep.
inline constexpr int kReasoningJsonDepthLimit = 127;

struct ReasoningRecord {
  Uuid reasoning_uuid;
  Uuid assertion_uuid;
  ReasoningKind kind = ReasoningKind::kEvidenceInterpretation;
  ReasoningContentFormat content_format = ReasoningContentFormat::kTextPlain;
  std::string content;  // bytes, kept exactly as given
  std::optional<Uuid> supersedes_reasoning_uuid;
  Uuid provenance_uuid;
  int64_t recorded_at = 0;
  uint32_t contract_version = 1;

  static KnowledgeResult<ReasoningRecord> make(const Uuid& reasoning_uuid,
                                               const Uuid& assertion_uuid, ReasoningKind kind,
                                               ReasoningContentFormat content_format,
                                               std::string content,
                                               std::optional<Uuid> supersedes_reasoning_uuid,
                                               const Uuid& provenance_uuid, int64_t recorded_at);
  friend bool operator==(const ReasoningRecord&, const ReasoningRecord&) = default;
};

// Non-empty, at most 65536 bytes, UTF-8; "application/json" content is one JSON value followed
// only by JSON white space.
KnowledgeResult<void> validate_reasoning_content(ReasoningContentFormat format,
                                                 std::string_view content);

// Per-record rules, unique identities, amendments within the set and the same assertion, no
// amendment cycle; sorted by (recorded_at, reasoning_uuid).
KnowledgeResult<std::vector<ReasoningRecord>> validate_reasoning_records(
    std::vector<ReasoningRecord> records);

// `existing` is left unchanged; a known identity with equal content is a replay, with other
// content an IdempotencyConflict ("reasoning_uuid"). The union is validated again.
KnowledgeResult<std::vector<ReasoningRecord>> merge_reasoning_records(
    std::span<const ReasoningRecord> existing, std::span<const ReasoningRecord> additions);

// One row per record in the order given; no sorting and no checks.
KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> encode_reasoning_records(
    std::span<const ReasoningRecord> records);
// The rows of all batches, validated and sorted.
KnowledgeResult<std::vector<ReasoningRecord>> decode_reasoning_records(
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches);

// Shared, without metadata; the fingerprint is that of the "reasoning/1" descriptor.
const std::shared_ptr<arrow::Schema>& reasoning_schema();
const Sha256Digest& reasoning_schema_fingerprint();
// The "epistemic"/"reasoning" table, sharing the schema above.
KnowledgeTableSpec reasoning_table_spec();

}  // namespace kw::knowledge
