/*
 * Defines what makes a set of evidence links valid, and converts such sets to and from Arrow
 * batches and canonical bytes. Decoding checks cells row by row, then passes the rows of all
 * batches together to validation, which also puts them in stored order. Merging first tries a
 * cheap path for new links that follow the committed ones, and otherwise runs the general merge
 * and validates the union. Encoding writes the rows as given, without validating or sorting them.
 */
#include "knowledge/evidence/evidence_records.h"

#include <arrow/api.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "contract/canonical_bytes.h"
#include "contract/hashing/fingerprint.h"
#include "contract/reserve_more.h"
#include "knowledge/record_contract.h"
#include "knowledge/uuid_positions.h"

namespace kw::knowledge {

namespace {

constexpr std::string_view kEvidenceTable = "evidence";
constexpr std::string_view kSchemaLabel = "evidence.schema";
// Indexed by the enumerator's value, so the order here must match the enum. The words are stored
// in the table and also enter the canonical bytes, so changing one makes stored rows with the old
// word undecodable and changes fingerprints.
constexpr std::array<std::string_view, 4> kSourceKindNames = {"document", "observation",
                                                              "graph_node", "graph_edge"};
constexpr std::array<std::string_view, 3> kRoleNames = {"supports", "contradicts", "context"};

// Registered once, on first use, and shared from then on. The column order in this text is relied
// on elsewhere: decoding picks fields 0 to 8 by position, and encoding lists its builders in the
// same order.
const RegisteredFamily& evidence_family() {
  static const RegisteredFamily family = register_family(
      "evidence_link/1|evidence_uuid:fixed[16]:required|assertion_uuid:fixed[16]:required|"
      "source_uuid:fixed[16]:required|source_kind:utf8:required|role:utf8:required|weight:f64:"
      "nullable|provenance_uuid:fixed[16]:required|recorded_at:timestamp_us_utc:required|"
      "contract_version:u32:required",
      "evidence-link");
  return family;
}

// Zero of either sign is stored as +0.0, so equal weights have one bit pattern.
std::optional<double> positive_zero(std::optional<double> value) {
  if (value && *value == 0.0) return 0.0;
  return value;
}

// Both ends are allowed: 0.0 and 1.0 pass, 1.5 and NaN fail. Negative zero passes too, since it
// compares equal to 0.0.
bool in_unit_interval(double value) {
  return std::isfinite(value) && value >= 0.0 && value <= 1.0;
}

// The identity and the assertion must be version 7; the source and provenance only present.
std::optional<KnowledgeError> check_uuids(const EvidenceLink& link) {
  if (auto error = require_v7("evidence_uuid", link.evidence_uuid)) return error;
  if (auto error = require_v7("assertion_uuid", link.assertion_uuid)) return error;
  if (auto error = require_present("source_uuid", link.source_uuid)) return error;
  return require_present("provenance_uuid", link.provenance_uuid);
}

// A weight, when there is one, lies in [0,1].
std::optional<KnowledgeError> check_weight(const EvidenceLink& link) {
  if (link.weight && !in_unit_interval(*link.weight)) {
    return KnowledgeError::invalid_field("weight", "must be finite and in [0,1]");
  }
  return std::nullopt;
}

// Writes the content of a link: a tag, the canonical version, assertion, source, kind, role and
// weight, in that fixed order. The link's own UUID, provenance, recording time and contract
// version are left out, so two links that differ only in those give the same bytes. Adding or
// moving a field changes every fingerprint.
KnowledgeResult<void> write_canonical(const EvidenceLink& link, CanonicalWriter& writer) {
  if (auto st = canonical_step(writer.put_bytes(std::string_view("KWEV"))); !st) return st;
  if (auto st = canonical_step(writer.put_u32(kCanonicalContractVersion)); !st) return st;
  if (auto st = canonical_step(writer.put_bytes(link.assertion_uuid.span())); !st) return st;
  if (auto st = canonical_step(writer.put_bytes(link.source_uuid.span())); !st) return st;
  if (auto st = canonical_step(writer.put_text(evidence_source_kind_name(link.source_kind)));
      !st) {
    return st;
  }
  if (auto st = canonical_step(writer.put_text(evidence_role_name(link.role))); !st) return st;
  return put_optional_f64(writer, link.weight);
}

KnowledgeError invalid(std::string_view column, std::string_view message) {
  return KnowledgeError::invalid_field(column, message);
}


// Appends the rows of one batch to `out`. A failure can leave earlier rows in `out`, so the caller
// must drop the list on error. UUID versions, weight range, contract version and duplicates are
// not tested here; they wait for validation.
KnowledgeResult<void> decode_batch(const arrow::RecordBatch& batch,
                                   std::vector<EvidenceLink>& out) {
  const auto& schema = *evidence_link_schema();
  // The schema is checked before any column is fetched, so a batch of the wrong shape is reported
  // as a schema error rather than through one of its columns.
  if (auto st = check_batch_schema(*batch.schema(), schema, kSchemaLabel); !st) return st;
  using FSB = arrow::FixedSizeBinaryArray;
  auto evidence_uuid = typed_column<FSB>(batch, *schema.field(0));
  if (!evidence_uuid) return knowledge_fail(evidence_uuid.error());
  auto assertion_uuid = typed_column<FSB>(batch, *schema.field(1));
  if (!assertion_uuid) return knowledge_fail(assertion_uuid.error());
  auto source_uuid = typed_column<FSB>(batch, *schema.field(2));
  if (!source_uuid) return knowledge_fail(source_uuid.error());
  auto source_kind = typed_column<arrow::StringArray>(batch, *schema.field(3));
  if (!source_kind) return knowledge_fail(source_kind.error());
  auto role = typed_column<arrow::StringArray>(batch, *schema.field(4));
  if (!role) return knowledge_fail(role.error());
  auto weight = typed_column<arrow::DoubleArray>(batch, *schema.field(5));
  if (!weight) return knowledge_fail(weight.error());
  auto provenance = typed_column<FSB>(batch, *schema.field(6));
  if (!provenance) return knowledge_fail(provenance.error());
  auto recorded_at = typed_column<arrow::TimestampArray>(batch, *schema.field(7));
  if (!recorded_at) return knowledge_fail(recorded_at.error());
  auto contract = typed_column<arrow::UInt32Array>(batch, *schema.field(8));
  if (!contract) return knowledge_fail(contract.error());

  // `out` may already hold the rows of earlier batches, so room is asked for on top of them.
  reserve_more(out, static_cast<size_t>(batch.num_rows()));
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    EvidenceLink link;
    auto id = read_required_uuid(**evidence_uuid, i, "evidence_uuid");
    if (!id) return knowledge_fail(id.error());
    link.evidence_uuid = *id;
    auto assertion = read_required_uuid(**assertion_uuid, i, "assertion_uuid");
    if (!assertion) return knowledge_fail(assertion.error());
    link.assertion_uuid = *assertion;
    auto source = read_required_uuid(**source_uuid, i, "source_uuid");
    if (!source) return knowledge_fail(source.error());
    link.source_uuid = *source;
    if (auto st = require_cell(**source_kind, i, "source_kind"); !st) return st;
    const auto kind = parse_evidence_source_kind((*source_kind)->GetView(i));
    // A word outside the closed set fails the whole decode; there is no default kind to fall back
    // on.
    if (!kind) return knowledge_fail(invalid("source_kind", "unknown closed value"));
    link.source_kind = *kind;
    if (auto st = require_cell(**role, i, "role"); !st) return st;
    const auto parsed_role = parse_evidence_role((*role)->GetView(i));
    if (!parsed_role) return knowledge_fail(invalid("role", "unknown closed value"));
    link.role = *parsed_role;
    // The range is left to validation.
    if (!(*weight)->IsNull(i)) link.weight = positive_zero((*weight)->Value(i));
    auto provenance_uuid = read_required_uuid(**provenance, i, "provenance_uuid");
    if (!provenance_uuid) return knowledge_fail(provenance_uuid.error());
    link.provenance_uuid = *provenance_uuid;
    if (auto st = require_cell(**recorded_at, i, "recorded_at"); !st) return st;
    link.recorded_at = (*recorded_at)->Value(i);
    if (auto st = require_cell(**contract, i, "contract_version"); !st) return st;
    link.contract_version = (*contract)->Value(i);
    out.push_back(link);
  }
  return {};
}

}  // namespace

std::string_view evidence_source_kind_name(EvidenceSourceKind kind) {
  return kSourceKindNames[static_cast<size_t>(kind)];
}

std::optional<EvidenceSourceKind> parse_evidence_source_kind(std::string_view text) {
  return parse_closed_value<EvidenceSourceKind>(kSourceKindNames, text);
}

std::string_view evidence_role_name(EvidenceRole role) {
  return kRoleNames[static_cast<size_t>(role)];
}

std::optional<EvidenceRole> parse_evidence_role(std::string_view text) {
  return parse_closed_value<EvidenceRole>(kRoleNames, text);
}

// Builds a single link under the current contract version and checks it on its own. Uniqueness of
// the UUID is a property of the whole list, so it is left to `validate_evidence_links`. The
// recording time is taken as given.
KnowledgeResult<EvidenceLink> EvidenceLink::make(const Uuid& evidence_uuid,
                                                 const Uuid& assertion_uuid,
                                                 const Uuid& source_uuid,
                                                 EvidenceSourceKind source_kind,
                                                 EvidenceRole role, std::optional<double> weight,
                                                 const Uuid& provenance_uuid,
                                                 int64_t recorded_at) {
  EvidenceLink link{evidence_uuid, assertion_uuid,  source_uuid, source_kind, role,
                    weight,        provenance_uuid, recorded_at, 1};
  if (auto error = check_uuids(link)) return knowledge_fail(std::move(*error));
  if (auto error = check_weight(link)) return knowledge_fail(std::move(*error));
  // Done after the range check, which lets -0.0 through: a weight of -0.0 is accepted and kept as
  // 0.0.
  link.weight = positive_zero(link.weight);
  return link;
}

KnowledgeResult<std::vector<uint8_t>> EvidenceLink::canonical_bytes() const {
  CanonicalWriter writer;
  if (auto st = write_canonical(*this, writer); !st) return knowledge_fail(st.error());
  return std::move(writer).take_payload();
}

// Takes the list by value and returns it in stored order. Rows are tested in input order and the
// first failure ends the run, so with several bad rows the error names the earliest one. Within a
// row the tests go UUIDs, version, duplicate, weight.
KnowledgeResult<std::vector<EvidenceLink>> validate_evidence_links(
    std::vector<EvidenceLink> links) {
  // Runs first, so an oversized list is refused before the lookup below is sized for it.
  if (auto st = check_row_limit(kEvidenceTable, links.size()); !st) {
    return knowledge_fail(st.error());
  }
  // The lookup stores positions and reads each UUID back through `links`. The list must therefore
  // not be reordered while `seen` is in use, which is why sorting waits until after the loop.
  const auto key_of = [&](uint32_t i) -> const Uuid& { return links[i].evidence_uuid; };
  UuidPositions<decltype(key_of)> seen(links.size(), key_of);
  for (size_t i = 0; i < links.size(); ++i) {
    const auto& link = links[i];
    if (auto error = check_uuids(link)) return knowledge_fail(std::move(*error));
    // This family tests its version after the UUIDs, under the plain column name.
    if (link.contract_version != 1) {
      return knowledge_fail(
          KnowledgeError::invalid_field("contract_version", "unsupported evidence version"));
    }
    if (!seen.insert(static_cast<uint32_t>(i))) {
      return knowledge_fail(KnowledgeError::duplicate_identity("evidence_uuid"));
    }
    if (auto error = check_weight(link)) return knowledge_fail(std::move(*error));
  }
  // Identities are unique here, so the order is total; stored links come in it already.
  const auto stored_order = [](const EvidenceLink& a, const EvidenceLink& b) {
    if (a.recorded_at != b.recorded_at) return a.recorded_at < b.recorded_at;
    return a.evidence_uuid < b.evidence_uuid;
  };
  // Sorts by recording time, then by UUID: (20, A), (10, C), (10, B) becomes (10, B), (10, C),
  // (20, A). A list already in order pays only for one pass.
  if (!std::is_sorted(links.begin(), links.end(), stored_order)) {
    std::sort(links.begin(), links.end(), stored_order);
  }
  return links;
}

// The digest covers the content alone, so two links with different UUIDs but equal content share a
// fingerprint. A UUID that is not in the list is an error, reported as a dangling reference.
KnowledgeResult<Sha256Digest> evidence_content_fingerprint(std::span<const EvidenceLink> links,
                                                           const Uuid& evidence_uuid) {
  const auto found = std::find_if(links.begin(), links.end(), [&](const EvidenceLink& link) {
    return link.evidence_uuid == evidence_uuid;
  });
  if (found == links.end()) {
    return knowledge_fail(KnowledgeError::dangling_reference("evidence_uuid"));
  }
  CanonicalWriter writer;
  if (auto st = write_canonical(*found, writer); !st) return knowledge_fail(st.error());
  return content_fingerprint(FingerprintDomain::kEvidenceLink, writer);
}

KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> encode_evidence_links(
    std::span<const EvidenceLink> links) {
  auto* pool = arrow::default_memory_pool();
  arrow::FixedSizeBinaryBuilder evidence_uuid(arrow::fixed_size_binary(16), pool);
  arrow::FixedSizeBinaryBuilder assertion_uuid(arrow::fixed_size_binary(16), pool);
  arrow::FixedSizeBinaryBuilder source_uuid(arrow::fixed_size_binary(16), pool);
  arrow::StringBuilder source_kind(pool);
  arrow::StringBuilder role(pool);
  arrow::DoubleBuilder weight(pool);
  arrow::FixedSizeBinaryBuilder provenance(arrow::fixed_size_binary(16), pool);
  arrow::TimestampBuilder recorded_at(utc_micros(), pool);
  arrow::UInt32Builder contract(pool);
  // Must follow the column order of the schema, since the batch is assembled from this array by
  // position.
  arrow::ArrayBuilder* const builders[] = {&evidence_uuid, &assertion_uuid, &source_uuid,
                                           &source_kind,   &role,           &weight,
                                           &provenance,    &recorded_at,    &contract};
  const auto n = static_cast<int64_t>(links.size());
  // One status is carried through all the steps: after the first failure the remaining appends are
  // skipped and the error is returned below the loop, before a batch is assembled from columns of
  // unequal length.
  arrow::Status st;
  for (auto* builder : builders) {
    if (st.ok()) st = builder->Reserve(n);
  }
  for (const auto& link : links) {
    if (!st.ok()) break;
    st = evidence_uuid.Append(link.evidence_uuid.bytes().data());
    if (st.ok()) st = assertion_uuid.Append(link.assertion_uuid.bytes().data());
    if (st.ok()) st = source_uuid.Append(link.source_uuid.bytes().data());
    if (st.ok()) st = source_kind.Append(evidence_source_kind_name(link.source_kind));
    if (st.ok()) st = role.Append(evidence_role_name(link.role));
    if (st.ok()) st = link.weight ? weight.Append(*link.weight) : weight.AppendNull();
    if (st.ok()) st = provenance.Append(link.provenance_uuid.bytes().data());
    if (st.ok()) st = recorded_at.Append(link.recorded_at);
    if (st.ok()) st = contract.Append(link.contract_version);
  }
  if (!st.ok()) return knowledge_fail(KnowledgeError::arrow(st));
  return assemble_batch(evidence_link_schema(), builders, n);
}

// Validation runs once over the rows of all batches, not per batch, so a UUID repeated in two row
// groups is caught and the order holds across them. No batches give an empty list.
KnowledgeResult<std::vector<EvidenceLink>> decode_evidence_links(
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches) {
  std::vector<EvidenceLink> links;
  for (const auto& batch : batches) {
    if (auto st = decode_batch(*batch, links); !st) return knowledge_fail(st.error());
  }
  return validate_evidence_links(std::move(links));
}

namespace {

// Must stay the same order as the one `validate_evidence_links` sorts by, because the fast merge
// below returns its result without sorting it.
bool stored_before(const EvidenceLink& a, const EvidenceLink& b) {
  if (a.recorded_at != b.recorded_at) return a.recorded_at < b.recorded_at;
  return a.evidence_uuid < b.evidence_uuid;
}

// The merge of a write whose links are valid on their own, all new and all after the last
// committed link: the two lists in turn, which is the union already validated. None when the
// general merge must run.
std::optional<KnowledgeResult<std::vector<EvidenceLink>>> merge_following(
    std::span<const EvidenceLink> committed, std::span<const EvidenceLink> additions) {
  // Also guards the next line: `back` and `front` may not be called on an empty span.
  if (committed.empty() || additions.empty()) return std::nullopt;
  // Relies on `committed` being in stored order, so its last link is its greatest. If that was
  // recorded at 50, additions starting at 60 may follow it, and those starting at 40 go to the
  // general merge. At exactly 50 the UUIDs decide.
  if (!stored_before(committed.back(), additions.front())) return std::nullopt;
  auto checked = validate_evidence_links({additions.begin(), additions.end()});
  // Validation returns its list sorted, so equality with the input shows the additions were in
  // order already. A validation error is dropped here on purpose of the fallback: the general
  // merge runs instead and gives the answer.
  if (!checked || !std::equal(checked->begin(), checked->end(), additions.begin())) {
    return std::nullopt;
  }
  // A later recording time does not rule out a repeated UUID: one committed at 10 may come again
  // at 60. Sorting the few added UUIDs lets each committed link be tested by binary search,
  // without building a lookup over the whole committed list.
  std::vector<Uuid> added;
  added.reserve(additions.size());
  for (const auto& link : additions) added.push_back(link.evidence_uuid);
  std::sort(added.begin(), added.end());
  for (const auto& link : committed) {
    if (std::binary_search(added.begin(), added.end(), link.evidence_uuid)) return std::nullopt;
  }
  // The additions passed the limit by themselves, but the union may exceed it. This error is
  // returned as the answer and does not lead to the general merge.
  if (auto st = check_row_limit(kEvidenceTable, committed.size() + additions.size()); !st) {
    return knowledge_fail(st.error());
  }
  std::vector<EvidenceLink> merged;
  merged.reserve(committed.size() + additions.size());
  merged.assign(committed.begin(), committed.end());
  merged.insert(merged.end(), additions.begin(), additions.end());
  return merged;
}

}  // namespace

KnowledgeResult<std::vector<EvidenceLink>> merge_evidence_links(
    std::span<const EvidenceLink> committed, std::span<const EvidenceLink> additions) {
  // The test is on the optional, not on the result inside it: a filled optional may hold an error,
  // which is passed on as it is.
  if (auto appended = merge_following(committed, additions)) return std::move(*appended);
  auto merged = merge_flat_records(
      committed, additions, [](const EvidenceLink& link) { return link.evidence_uuid; },
      "evidence_uuid");
  if (!merged) return knowledge_fail(merged.error());
  // The union is validated as a whole, which restores the stored order when additions belong
  // between committed links.
  return validate_evidence_links(std::move(*merged));
}

const std::shared_ptr<arrow::Schema>& evidence_link_schema() { return evidence_family().schema; }

const Sha256Digest& evidence_link_schema_fingerprint() { return evidence_family().fingerprint; }

}  // namespace kw::knowledge
