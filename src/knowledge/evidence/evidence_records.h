// The evidence-link family: immutable records saying that a source (a document, an observation,
// a graph node or edge) supports an assertion, contradicts it or gives it context, optionally
// with a weight in [0,1]; as checked values, validated lists, their Arrow table and the content
// fingerprint that tells a replayed link from a reused identity.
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

namespace kw::knowledge {

// The closed registry "evidence_source_kind", version 1, codes in declaration order.
enum class EvidenceSourceKind : uint8_t { kDocument, kObservation, kGraphNode, kGraphEdge };

// The closed registry "evidence_role", version 1, codes in declaration order.
enum class EvidenceRole : uint8_t { kSupports, kContradicts, kContext };

// "document", "observation", "graph_node", "graph_edge"; parsing matches byte for byte.
std::string_view evidence_source_kind_name(EvidenceSourceKind kind);
std::optional<EvidenceSourceKind> parse_evidence_source_kind(std::string_view text);

// "supports", "contradicts", "context"; parsing matches byte for byte.
std::string_view evidence_role_name(EvidenceRole role);
std::optional<EvidenceRole> parse_evidence_role(std::string_view text);

struct EvidenceLink {
  Uuid evidence_uuid;
  Uuid assertion_uuid;
  Uuid source_uuid;
  EvidenceSourceKind source_kind = EvidenceSourceKind::kDocument;
  EvidenceRole role = EvidenceRole::kSupports;
  std::optional<double> weight;
  Uuid provenance_uuid;
  int64_t recorded_at = 0;
  uint32_t contract_version = 1;

  // Checks the identities, the references and the weight; a weight of -0.0 is kept as +0.0.
  static KnowledgeResult<EvidenceLink> make(const Uuid& evidence_uuid, const Uuid& assertion_uuid,
                                            const Uuid& source_uuid,
                                            EvidenceSourceKind source_kind, EvidenceRole role,
                                            std::optional<double> weight,
                                            const Uuid& provenance_uuid, int64_t recorded_at);

  // "KWEV", the contract version, then the content: assertion, source, kind, role, weight.
  // The link's own identity, provenance and timestamp stay out of it.
  KnowledgeResult<std::vector<uint8_t>> canonical_bytes() const;

  friend bool operator==(const EvidenceLink&, const EvidenceLink&) = default;
};

// The links checked and sorted by (recorded_at, evidence_uuid).
KnowledgeResult<std::vector<EvidenceLink>> validate_evidence_links(
    std::vector<EvidenceLink> links);

// The fingerprint of the first link with `evidence_uuid`; DanglingReference when there is none.
KnowledgeResult<Sha256Digest> evidence_content_fingerprint(std::span<const EvidenceLink> links,
                                                           const Uuid& evidence_uuid);

// One row per link in list order; callers pass validated lists.
KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> encode_evidence_links(
    std::span<const EvidenceLink> links);

// The links of all batches, in batch and row order, validated.
KnowledgeResult<std::vector<EvidenceLink>> decode_evidence_links(
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches);

// `committed` with every new link whose identity is new; a link equal in every field to one
// already gathered is a replay, any other reuse of its identity a conflict. The union is
// validated again.
KnowledgeResult<std::vector<EvidenceLink>> merge_evidence_links(
    std::span<const EvidenceLink> committed, std::span<const EvidenceLink> additions);

// Shared, without metadata; the fingerprint is that of the family's schema descriptor.
const std::shared_ptr<arrow::Schema>& evidence_link_schema();
const Sha256Digest& evidence_link_schema_fingerprint();

}  // namespace kw::knowledge
