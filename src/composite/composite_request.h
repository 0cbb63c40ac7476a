// A composite transaction: graph mutations and rows of fourteen knowledge families published as
// one generation, and the canonical identity that names it apart from its operation UUID.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "contract/canonical_bytes.h"
#include "contract/error.h"
#include "contract/hashing/sha256.h"
#include "contract/uuid/uuid.h"
#include "ir/literal_value.h"
#include "knowledge/assertion/assertion_records.h"
#include "knowledge/confidence/confidence_records.h"
#include "knowledge/evidence/evidence_records.h"
#include "knowledge/hypothesis/hypothesis_records.h"
#include "knowledge/reasoning/reasoning_records.h"
#include "knowledge/status/status_records.h"
#include "knowledge/supersession/supersession_records.h"
#include "knowledge/status/validity_records.h"
#include "provenance/provenance_records.h"

namespace kw::composite {

// Null, Bool, Int, Float, Str or List of these.
using PropertyValue = ir::LiteralValue;
using PropertyMap = std::map<std::string, PropertyValue, std::less<>>;

enum class MutationKind : uint8_t {
  kCreateNode,
  kCreateEdge,
  kDeleteNode,
  kDeleteEdge,
  kSetNodeProperty,
  kRemoveNodeProperty,
  kSetEdgeProperty,
  kRemoveEdgeProperty,
};

// "create_node", "create_edge", ...; parsing is exact.
std::string_view mutation_kind_name(MutationKind kind);
std::optional<MutationKind> parse_mutation_kind(std::string_view text);

// One graph change. `uuid` is the node or edge the mutation creates or targets; the other
// fields are read by the kinds that carry them.
struct GraphMutation {
  MutationKind kind = MutationKind::kCreateNode;
  Uuid uuid;
  std::string label;  // create_node: the label; create_edge: the relation type
  Uuid source_uuid;   // create_edge
  Uuid target_uuid;   // create_edge
  PropertyMap properties;   // create_node, create_edge
  std::string property;     // set and remove
  PropertyValue value;      // set

  bool addresses_edge() const {
    return kind == MutationKind::kCreateEdge || kind == MutationKind::kDeleteEdge ||
           kind == MutationKind::kSetEdgeProperty || kind == MutationKind::kRemoveEdgeProperty;
  }
};

inline constexpr size_t kSectionCount = 14;

// The section names in section order: "provenance_events", "lineage", ...
extern const std::string_view kSectionNames[kSectionCount];

struct CompositeKnowledgeSections {
  std::vector<provenance::ProvenanceEvent> provenance_events;
  std::vector<provenance::LineageRecord> lineage;
  std::vector<knowledge::AssertionRecord> assertions;
  std::vector<knowledge::AssertionGraphRef> assertion_graph_refs;
  std::vector<knowledge::ConfidenceAssessment> confidence_assessments;
  std::vector<knowledge::ConfidenceInput> confidence_inputs;
  std::vector<knowledge::EvidenceLink> evidence;
  std::vector<knowledge::ReasoningRecord> reasoning;
  std::vector<knowledge::AssertionStatusEvent> assertion_status;
  std::vector<knowledge::AssertionSupersession> assertion_supersessions;
  std::vector<knowledge::HypothesisGroup> hypothesis_groups;
  std::vector<knowledge::HypothesisMembershipEvent> hypothesis_membership;
  std::vector<knowledge::HypothesisSelectionEvent> hypothesis_selection;
  std::vector<knowledge::AssertionValidityEvent> assertion_validity;

  // The row counts in section order.
  std::array<uint64_t, kSectionCount> counts() const;
  uint64_t total_rows() const;
};

struct CompositeTransactionRequest {
  std::vector<GraphMutation> graph_mutations;
  CompositeKnowledgeSections knowledge;
  uint32_t contract_version = 1;
  std::optional<Uuid> actor_uuid;
  Uuid operation_uuid;  // the idempotency key; not part of the identity
};

// A canonical writer or fingerprint failure as a validation error carrying its own text.
KwError codec_error_to_validation(const CanonicalError& error);

// The canonical forms the identity is written in. Zero floats are written as +0.0 and every NaN
// as one pattern; map entries in bytewise name order.
Status write_canonical_property_value(CanonicalWriter& writer, const PropertyValue& value);
Status write_canonical_properties(CanonicalWriter& writer, const PropertyMap& properties);
Status write_property_mutation(CanonicalWriter& writer, MutationKind kind, const Uuid& uuid,
                               std::string_view name, const PropertyValue* value);
// "KWEX" and the count, only when `count` is not 0.
Status write_extension_blob(CanonicalWriter& writer, uint64_t count);
Status write_composite_entry(CanonicalWriter& writer, const Uuid& uuid, uint32_t contract_version,
                             const Sha256Digest& digest);

// The "KWCG" bytes of the mutations in list order.
Result<std::vector<uint8_t>> composite_mutation_bytes(
    const std::vector<GraphMutation>& mutations);
// The "KWCT" payload: header, mutation digest and the knowledge part (validated on the way).
Result<std::vector<uint8_t>> composite_request_payload(const CompositeTransactionRequest& request);
// The 32-byte identity: every field of the request but its operation UUID.
Result<Sha256Digest> composite_request_identity(const CompositeTransactionRequest& request);

// The UUID the request's generation carries: version 8 over the SHA-256 of
// "knotwright-composite-generation/1", the operation UUID and the identity.
Uuid composite_generation_uuid(const Uuid& operation_uuid, const Sha256Digest& identity);

}  // namespace kw::composite
