/*
 * Encodes a composite request as canonical bytes and hashes them into its identity. The mutations
 * are first written to a byte string of their own, and only their digest enters the request
 * payload; validate_composite_request then gets the same writer for the knowledge rows, and the
 * finished payload is fingerprinted. The generation UUID is derived from that identity and the
 * operation UUID. Writer failures come back as validation errors. The order of the writes is part
 * of the format, so moving one changes the identities.
 */
#include "composite/composite_request.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>

#include "composite/composite_validation.h"
#include "contract/hashing/fingerprint.h"
#include "contract/overloaded.h"

namespace kw::composite {

namespace {

// Indexed by the enum's numeric value in both directions, so the order must follow MutationKind:
// "set_node_property" stands at index 4 because kSetNodeProperty is 4.
constexpr std::string_view kKindNames[] = {
    "create_node",       "create_edge",          "delete_node",       "delete_edge",
    "set_node_property", "remove_node_property", "set_edge_property", "remove_edge_property",
};

constexpr std::string_view kGenerationDomain = "knotwright-composite-generation/1";

// Turns the writer's own result type into a Status, which lets each write below stand inside
// KW_TRY.
Status put(CanonicalResult<void> written) {
  if (!written) return fail(codec_error_to_validation(written.error()));
  return ok();
}

// Values that compare equal must give equal bytes. -0.0 == 0.0 holds, so both return 0 here,
// although the raw bits of -0.0 have the sign bit set. The sign and payload of a NaN are dropped.
uint64_t float_bits(double value) {
  if (std::isnan(value)) return 0x7FF8000000000000ULL;
  if (value == 0.0) return 0;
  return std::bit_cast<uint64_t>(value);
}

}  // namespace

// Entry i names the section whose size stands at position i of counts(), so both lists must be
// changed together.
const std::string_view kSectionNames[kSectionCount] = {
    "provenance_events",      "lineage",
    "assertions",             "assertion_graph_refs",
    "confidence_assessments", "confidence_inputs",
    "evidence",               "reasoning",
    "assertion_status",       "assertion_supersessions",
    "hypothesis_groups",      "hypothesis_membership",
    "hypothesis_selection",   "assertion_validity",
};

// `kind` must be one of the declared enumerators, since its value is used directly as the index.
std::string_view mutation_kind_name(MutationKind kind) {
  return kKindNames[static_cast<size_t>(kind)];
}

std::optional<MutationKind> parse_mutation_kind(std::string_view text) {
  for (size_t i = 0; i < std::size(kKindNames); ++i) {
    if (kKindNames[i] == text) return static_cast<MutationKind>(i);
  }
  return std::nullopt;
}

std::array<uint64_t, kSectionCount> CompositeKnowledgeSections::counts() const {
  return {provenance_events.size(),      lineage.size(),
          assertions.size(),             assertion_graph_refs.size(),
          confidence_assessments.size(), confidence_inputs.size(),
          evidence.size(),               reasoning.size(),
          assertion_status.size(),       assertion_supersessions.size(),
          hypothesis_groups.size(),      hypothesis_membership.size(),
          hypothesis_selection.size(),   assertion_validity.size()};
}

uint64_t CompositeKnowledgeSections::total_rows() const {
  const auto all = counts();
  // The uint64_t seed sets the type of the running sum; a plain 0 would add the counts up in an
  // int.
  return std::accumulate(all.begin(), all.end(), uint64_t{0});
}

KwError codec_error_to_validation(const CanonicalError& error) {
  return KwError::validation(error.to_string());
}

Status write_canonical_property_value(CanonicalWriter& writer, const PropertyValue& value) {
  using L = ir::LiteralValue;
  // Lists nest: walk them with an explicit stack so a deep value cannot exhaust ours.
  struct Frame {
    // Points into the value being written, which therefore must not change until the walk ends.
    const std::vector<L>* items;
    size_t next;
  };
  std::vector<Frame> stack;
  // Writes a tag and, for a scalar, its content. A list writes only its tag and length and leaves
  // its items to the loop below. [1, [true]] thus becomes 5, 2, then 2, 1 for the integer, 5, 1
  // for the inner list and 1, 1 for the bool.
  const auto one = [&](const L& v) -> Status {
    return std::visit(
        Overloaded{
            [&](const L::Null&) -> Status { return put(writer.put_u8(0)); },
            [&](const L::Bool& b) -> Status {
              KW_TRY(put(writer.put_u8(1)));
              return put(writer.put_u8(b.value ? 1 : 0));
            },
            [&](const L::Int& i) -> Status {
              KW_TRY(put(writer.put_u8(2)));
              // The cast keeps the two's complement bits, so -1 is written as 0xFFFFFFFFFFFFFFFF.
              return put(writer.put_u64(static_cast<uint64_t>(i.value)));
            },
            [&](const L::Float& f) -> Status {
              KW_TRY(put(writer.put_u8(3)));
              return put(writer.put_u64(float_bits(f.value)));
            },
            [&](const L::Str& s) -> Status {
              KW_TRY(put(writer.put_u8(4)));
              return put(writer.put_text(s.value.str()));
            },
            [&](const L::List& list) -> Status {
              KW_TRY(put(writer.put_u8(5)));
              KW_TRY(put(writer.put_u64(list.items.size())));
              stack.push_back({&list.items, 0});
              return ok();
            },
            [&](const auto&) -> Status {
              return fail(KwError::validation(
                  "composite property values are null, bool, int, float, str or list"));
            },
        },
        v.value);
  };
  KW_TRY(one(value));
  while (!stack.empty()) {
    auto& top = stack.back();
    // An empty list is also dropped here, on the pass right after it was pushed.
    if (top.next == top.items->size()) {
      stack.pop_back();
      continue;
    }
    // `next` has to advance before the call: one() may push a frame, and the growing vector would
    // leave `top` dangling. `item` stays valid because it lives in the list itself, not on the
    // stack.
    const L& item = (*top.items)[top.next++];
    KW_TRY(one(item));
  }
  return ok();
}

Status write_canonical_properties(CanonicalWriter& writer, const PropertyMap& properties) {
  // std::map with std::less<> over std::string orders by bytes (char_traits compares unsigned).
  KW_TRY(put(writer.put_u64(properties.size())));
  for (const auto& [name, value] : properties) {
    KW_TRY(put(writer.put_text(name)));
    KW_TRY(write_canonical_property_value(writer, value));
  }
  return ok();
}

// A null `value` means a removal and writes nothing after the name; the kind byte already tells
// the two forms apart. Setting a property to the null literal is different: it passes a pointer
// and writes tag 0.
Status write_property_mutation(CanonicalWriter& writer, MutationKind kind, const Uuid& uuid,
                               std::string_view name, const PropertyValue* value) {
  KW_TRY(put(writer.put_u8(static_cast<uint8_t>(kind))));
  KW_TRY(put(writer.put_bytes(uuid.span())));
  KW_TRY(put(writer.put_text(name)));
  if (value != nullptr) KW_TRY(write_canonical_property_value(writer, *value));
  return ok();
}

Status write_extension_blob(CanonicalWriter& writer, uint64_t count) {
  // A zero count leaves no trace, so the bytes equal those of a payload that has no such blob.
  if (count == 0) return ok();
  KW_TRY(put(writer.put_bytes(std::string_view("KWEX"))));
  return put(writer.put_u64(count));
}

Status write_composite_entry(CanonicalWriter& writer, const Uuid& uuid, uint32_t contract_version,
                             const Sha256Digest& digest) {
  KW_TRY(put(writer.put_bytes(uuid.span())));
  KW_TRY(put(writer.put_u32(contract_version)));
  return put(writer.put_bytes(std::span<const uint8_t>(digest)));
}

// The list order is kept, so the same mutations in another order give other bytes.
Result<std::vector<uint8_t>> composite_mutation_bytes(
    const std::vector<GraphMutation>& mutations) {
  CanonicalWriter writer;
  KW_TRY(put(writer.put_bytes(std::string_view("KWCG"))));
  KW_TRY(put(writer.put_u32(1)));
  KW_TRY(put(writer.put_u64(mutations.size())));
  for (const auto& m : mutations) {
    switch (m.kind) {
      case MutationKind::kCreateNode:
        // The literals 0 and 1 equal the values of kCreateNode and kCreateEdge, while the other
        // kinds write their enum value. Renumbering the enum would therefore change the format.
        KW_TRY(put(writer.put_u8(0)));
        KW_TRY(put(writer.put_bytes(m.uuid.span())));
        KW_TRY(put(writer.put_text(m.label)));
        KW_TRY(write_canonical_properties(writer, m.properties));
        break;
      case MutationKind::kCreateEdge:
        KW_TRY(put(writer.put_u8(1)));
        KW_TRY(put(writer.put_bytes(m.uuid.span())));
        KW_TRY(put(writer.put_bytes(m.source_uuid.span())));
        KW_TRY(put(writer.put_bytes(m.target_uuid.span())));
        KW_TRY(put(writer.put_text(m.label)));
        KW_TRY(write_canonical_properties(writer, m.properties));
        break;
      case MutationKind::kDeleteNode:
      case MutationKind::kDeleteEdge:
        KW_TRY(put(writer.put_u8(static_cast<uint8_t>(m.kind))));
        KW_TRY(put(writer.put_bytes(m.uuid.span())));
        break;
      case MutationKind::kSetNodeProperty:
      case MutationKind::kSetEdgeProperty:
        KW_TRY(write_property_mutation(writer, m.kind, m.uuid, m.property, &m.value));
        break;
      case MutationKind::kRemoveNodeProperty:
      case MutationKind::kRemoveEdgeProperty:
        KW_TRY(write_property_mutation(writer, m.kind, m.uuid, m.property, nullptr));
        break;
    }
  }
  return std::move(writer).take_payload();
}

Result<std::vector<uint8_t>> composite_request_payload(
    const CompositeTransactionRequest& request) {
  CanonicalWriter writer;
  KW_TRY(put(writer.put_bytes(std::string_view("KWCT"))));
  KW_TRY(put(writer.put_u32(request.contract_version)));
  // The presence byte keeps a request without an actor distinct from one that names an actor.
  if (request.actor_uuid) {
    KW_TRY(put(writer.put_u8(1)));
    KW_TRY(put(writer.put_bytes(request.actor_uuid->span())));
  } else {
    KW_TRY(put(writer.put_u8(0)));
  }
  // An empty mutation list still has its header and zero count, so there is always a digest to
  // write.
  KW_ASSIGN_OR_RETURN(const auto mutations, composite_mutation_bytes(request.graph_mutations));
  auto digest = canonical_fingerprint(FingerprintDomain::kCompositeGraphMutationContent,
                                      kCanonicalContractVersion, mutations);
  if (!digest) return fail(codec_error_to_validation(digest.error()));
  KW_TRY(put(writer.put_bytes(std::span<const uint8_t>(*digest))));
  // Writes the knowledge part while checking it, so a request whose rows are refused gets no
  // identity.
  KW_TRY(validate_composite_request(writer, request.knowledge));
  return std::move(writer).take_payload();
}

Result<Sha256Digest> composite_request_identity(const CompositeTransactionRequest& request) {
  KW_ASSIGN_OR_RETURN(const auto payload, composite_request_payload(request));
  auto digest = canonical_fingerprint(FingerprintDomain::kCompositeRequest,
                                      kCanonicalContractVersion, payload);
  if (!digest) return fail(codec_error_to_validation(digest.error()));
  return *digest;
}

// Deterministic: the same operation UUID and identity lead to the same generation UUID, while the
// same content under another operation UUID hashes differently. The hashing order is fixed for
// that reason.
Uuid composite_generation_uuid(const Uuid& operation_uuid, const Sha256Digest& identity) {
  Sha256Hasher hasher;
  hasher.update(kGenerationDomain);
  hasher.update(operation_uuid.span());
  hasher.update(std::span<const uint8_t>(identity));
  return uuid_v8_from_digest(hasher.finish());
}

}  // namespace kw::composite
