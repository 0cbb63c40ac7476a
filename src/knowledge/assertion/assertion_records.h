// The assertion record family: claims about the graph, each tied to nodes and edges by graph
// references that give every referred entity a role and a position within that role. Checked
// values, the validated set in stored order, the idempotent merge, the two Arrow tables and the
// canonical "KWAS" content bytes with their fingerprint.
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

namespace kw::knowledge {

// The closed registry `role`; the codes fix the canonical order of graph refs.
enum class GraphRefRole : uint8_t { kSubject, kObject, kContext };
// The closed registry `graph_kind`.
enum class GraphRefKind : uint8_t { kNode, kEdge };

// "subject", "object", "context"; parsing is byte for byte (case-sensitive, no trimming).
std::string_view graph_ref_role_name(GraphRefRole role);
std::optional<GraphRefRole> parse_graph_ref_role(std::string_view text);
// "node", "edge".
std::string_view graph_ref_kind_name(GraphRefKind kind);
std::optional<GraphRefKind> parse_graph_ref_kind(std::string_view text);

struct AssertionRecord {
  Uuid assertion_uuid;
  std::string claim;
  Uuid provenance_uuid;
  int64_t recorded_at = 0;
  uint32_t contract_version = 1;

  // The claim is kept as given: 1 to 16,777,216 bytes, nothing else is looked at.
  static KnowledgeResult<AssertionRecord> make(const Uuid& assertion_uuid, std::string claim,
                                               const Uuid& provenance_uuid, int64_t recorded_at);
  friend bool operator==(const AssertionRecord&, const AssertionRecord&) = default;
};

struct AssertionGraphRef {
  Uuid assertion_uuid;
  Uuid graph_uuid;
  GraphRefKind graph_kind = GraphRefKind::kNode;
  GraphRefRole role = GraphRefRole::kSubject;
  uint32_t ordinal = 0;
  uint32_t contract_version = 1;

  // The ordinal is checked only against the other refs of its set.
  static KnowledgeResult<AssertionGraphRef> make(const Uuid& assertion_uuid,
                                                 const Uuid& graph_uuid, GraphRefKind graph_kind,
                                                 GraphRefRole role, uint32_t ordinal);
  friend bool operator==(const AssertionGraphRef&, const AssertionGraphRef&) = default;
};

// Validated: assertions by (recorded_at, assertion_uuid); graph refs grouped by assertion in
// that order, each group by (role, ordinal, graph_kind, graph_uuid).
struct AssertionSet {
  std::vector<AssertionRecord> assertions;
  std::vector<AssertionGraphRef> graph_refs;
  friend bool operator==(const AssertionSet&, const AssertionSet&) = default;
};

KnowledgeResult<AssertionSet> validate_assertions(std::vector<AssertionRecord> assertions,
                                                  std::vector<AssertionGraphRef> graph_refs);

// `committed` is left as it is and `additions` need not be validated. A new assertion brings
// its refs from `additions`; one already present (committed or added earlier) is a replay when
// it and its refs are equal, an IdempotencyConflict naming `assertion_uuid` otherwise. Refs of
// `additions` whose assertion is not among its assertions are not taken over. The merged lists
// are validated again.
KnowledgeResult<AssertionSet> merge_assertions(const AssertionSet& committed,
                                               const AssertionSet& additions);

KnowledgeResult<AssertionSet> decode_assertions(
    std::span<const std::shared_ptr<arrow::RecordBatch>> assertion_batches,
    std::span<const std::shared_ptr<arrow::RecordBatch>> graph_ref_batches);
// One row per record in list order, with the registered schema.
KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> encode_assertions(
    std::span<const AssertionRecord> assertions);
KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> encode_assertion_graph_refs(
    std::span<const AssertionGraphRef> graph_refs);

// "KWAS", the contract version, the claim and the refs of `refs` that name `assertion`, in
// canonical order whatever their order in `refs`. UUIDs, provenance and time are left out, so
// equal content gives equal bytes.
KnowledgeResult<std::vector<uint8_t>> assertion_canonical_bytes(
    const AssertionRecord& assertion, std::span<const AssertionGraphRef> refs);
// The fingerprint under "knotwright/assertion" of the first assertion of `set` named
// `assertion_uuid` with its refs from `set`; DanglingReference ("assertion_uuid") when absent.
KnowledgeResult<Sha256Digest> assertion_content_fingerprint(const AssertionSet& set,
                                                            const Uuid& assertion_uuid);

// Shared, without metadata; the fingerprints are those of the families' schema descriptors.
const std::shared_ptr<arrow::Schema>& assertion_schema();
const std::shared_ptr<arrow::Schema>& assertion_graph_ref_schema();
const Sha256Digest& assertion_schema_fingerprint();
const Sha256Digest& assertion_graph_ref_schema_fingerprint();

}  // namespace kw::knowledge
