// The evidence verbs of `KnotWright`: one link attached to a committed assertion, an assertion
// created with a bundle of links, and the reads of the evidence table.
#include <arrow/api.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "api/engine/engine.h"
#include "api/knowledge/assertion_graph_check.h"
#include "api/knowledge/assertion_verbs.h"
#include "api/knowledge/knowledge_publication.h"
#include "api/knowledge/operation_arguments.h"
#include "api/knowledge/knowledge_reads.h"
#include "api/knowledge/knowledge_requests.h"
#include "api/write/write_coordinator.h"
#include "knowledge/assertion/assertion_participants.h"
#include "knowledge/evidence/evidence_participants.h"
#include "knowledge/knowledge_error.h"
#include "provenance/provenance_participants.h"

namespace kw::api {

namespace {

using knowledge::EvidenceLink;
using knowledge::EvidenceSourceKind;
using knowledge::to_engine_result;

// Both write verbs open their base generation with this pair, and the two lists of replaced tables
// below name tables of these two capabilities. A verb that came to replace a table of another
// capability would need it added here as well.
constexpr std::string_view kWrittenCapabilities[] = {"knowledge", "provenance"};
// Given both to the opening of the base and to the publication, so the two steps carry the same
// text.
constexpr std::string_view kAttachChanged =
    "project generation changed before evidence publication";
constexpr std::string_view kBundleChanged =
    "project generation changed before assertion evidence publication";
// The tables an attach stages anew: evidence, plus the events and lineage of its provenance event.
// Assertions are read but not replaced, so they are not listed.
constexpr ParticipantName kAttachReplaced[] = {
    {"knowledge", "evidence"}, {"provenance", "events"}, {"provenance", "lineage"}};
// The bundle also creates the assertion, so the assertion table and its graph references join the
// three tables of an attach.
constexpr ParticipantName kBundleReplaced[] = {{"knowledge", "assertions"},
                                               {"knowledge", "assertion_graph_refs"},
                                               {"knowledge", "evidence"},
                                               {"provenance", "events"},
                                               {"provenance", "lineage"}};

// Raised only after the publication succeeded, so a caller who receives it must not conclude that
// nothing was written.
KwError committed_evidence_absent_error() {
  return KwError::validation("committed evidence is absent");
}

// A graph source must be a node (or edge) of the engine's graph; documents and observations
// are taken as named.
Status check_evidence_graph_source(const KnotWright& engine, const Uuid& source_uuid,
                                   EvidenceSourceKind kind) {
  // Any kind not named here passes without a lookup. A new kind that lives in the graph has to be
  // added both here and in `source_lineage_kind`, or its UUIDs go unchecked.
  if (kind != EvidenceSourceKind::kGraphNode && kind != EvidenceSourceKind::kGraphEdge) {
    return ok();
  }
  // The helpers take found UUIDs out of the set, so whatever is left is missing. With source U, an
  // empty set afterwards means U exists, and a set still holding U gives the not-found error.
  std::set<Uuid> uuids = {source_uuid};
  if (kind == EvidenceSourceKind::kGraphNode) {
    KW_TRY(remove_found_node_uuids(engine, uuids));
  } else {
    KW_TRY(remove_found_edge_uuids(engine, uuids));
  }
  if (!uuids.empty()) {
    return fail(KwError::api(ApiErrorCode::kNotFound, "evidence graph source UUID was not found"));
  }
  return ok();
}

// Gives the subject kind under which a source enters the lineage. Kinds other than node and edge
// are filed as `kEvidenceLink` with the source's own UUID, and a newly added kind would silently
// join them through the default case.
provenance::LineageSubjectKind source_lineage_kind(EvidenceSourceKind kind) {
  switch (kind) {
    case EvidenceSourceKind::kGraphNode:
      return provenance::LineageSubjectKind::kNode;
    case EvidenceSourceKind::kGraphEdge:
      return provenance::LineageSubjectKind::kEdge;
    default:
      return provenance::LineageSubjectKind::kEvidenceLink;
  }
}

// Runs before the write slot is requested, so a malformed request never occupies it. An absent
// actor is accepted while a present but nil one is refused, and the first nil field in this order
// is the one reported.
Status check_attach_identities(const AttachEvidenceRequest& request) {
  if (request.operation_uuid.is_nil()) return fail(nil_argument_error("operation_uuid"));
  if (request.actor_uuid && request.actor_uuid->is_nil())
    return fail(nil_argument_error("actor_uuid"));
  if (request.evidence_uuid.is_nil()) return fail(nil_argument_error("evidence_uuid"));
  if (request.assertion_uuid.is_nil()) return fail(nil_argument_error("assertion_uuid"));
  if (request.source_uuid.is_nil()) return fail(nil_argument_error("source_uuid"));
  return ok();
}

// The one link encoded alone: a write answers one row, whatever the table holds.
Result<std::shared_ptr<arrow::RecordBatch>> evidence_row(std::span<const EvidenceLink> links,
                                                         int64_t position) {
  // The span is cut to one link before encoding, so the wanted row is row 0 of the batch and not
  // row `position`. For position 5 of ten links, `subspan(5, 1)` encodes only link 5. The position
  // must lie inside the span, because `subspan` does not check it.
  return family_row(knowledge::encode_evidence_links(links.subspan(static_cast<size_t>(position), 1)),
                    0);
}

// Every bundle link is stored with the same content; links attached since do not matter.
Result<bool> bundle_links_match(std::span<const EvidenceLink> stored,
                                std::span<const EvidenceLink> bundle) {
  // Walks the requested links, not the stored ones. With A, B and C stored, a bundle of A and B
  // matches, while a bundle of A and D stops at D with false.
  for (const auto& link : bundle) {
    // A link that is not stored is an ordinary mismatch, so it is answered before a fingerprint is
    // asked of a list that lacks it.
    if (!knowledge::find_evidence_position(stored, link.evidence_uuid)) return false;
    // A retry is rebuilt with a newly read `recorded_at`, so the match rests on content
    // fingerprints and not on comparing whole records.
    KW_ASSIGN_OR_RETURN(
        const auto committed,
        to_engine_result(knowledge::evidence_content_fingerprint(stored, link.evidence_uuid)));
    KW_ASSIGN_OR_RETURN(
        const auto requested,
        to_engine_result(knowledge::evidence_content_fingerprint(bundle, link.evidence_uuid)));
    if (committed != requested) return false;
  }
  return true;
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::attach_evidence(
    const AttachEvidenceRequest& request) const {
  KW_TRY(check_attach_identities(request));
  // The slot is a local that lives until the method returns, so the source check, the load, the
  // comparison and the publication all happen while it is held.
  KW_ASSIGN_OR_RETURN(auto slot, acquire_write_slot(write_coordinator));
  KW_TRY(check_evidence_graph_source(*this, request.source_uuid, request.source_kind));
  KW_ASSIGN_OR_RETURN(auto base, open_knowledge_write(*this, kWrittenCapabilities, kAttachChanged));
  // The assertion is looked up in the same base the link will be added to, so a link cannot be
  // published for an assertion that base lacks.
  KW_ASSIGN_OR_RETURN(auto assertions, knowledge::load_assertion_participants(base));
  const auto assertion = knowledge::find_assertion_position(assertions, request.assertion_uuid);
  if (!assertion) return fail(not_found_error("assertion"));
  KW_ASSIGN_OR_RETURN(auto committed, knowledge::load_evidence_participant(base));

  // The floor covers the assertion and the links already on it, so the new link is not dated
  // before what it follows. With the assertion at 100, its link at 140 and another assertion's
  // link at 900, the floor is 140.
  RecordedAtFloor floor;
  floor.include(assertions.assertions[static_cast<size_t>(*assertion)].recorded_at);
  for (const auto& link : committed) {
    if (link.assertion_uuid == request.assertion_uuid) floor.include(link.recorded_at);
  }
  KW_ASSIGN_OR_RETURN(const int64_t recorded_at, read_recorded_at(*this, floor));
  // The event is made before the link because the link stores the event's provenance UUID. Both
  // carry the same `recorded_at`.
  KW_ASSIGN_OR_RETURN(auto event,
                      provenance::to_engine_result(provenance::ProvenanceEvent::make(
                          request.operation_uuid, provenance::ProvenanceEventKind::kRecordEvidence,
                          request.actor_uuid, recorded_at)));
  KW_ASSIGN_OR_RETURN(auto link, to_engine_result(EvidenceLink::make(
                                     request.evidence_uuid, request.assertion_uuid,
                                     request.source_uuid, request.source_kind, request.role,
                                     request.weight, event.provenance_uuid, recorded_at)));
  KW_ASSIGN_OR_RETURN(auto added, to_engine_result(knowledge::validate_evidence_links({link})));
  // A known evidence UUID is either a retry or a clash. Equal content answers with the stored row,
  // which keeps its first `recorded_at`, and publishes nothing; different content is a conflict.
  if (const auto stored = knowledge::find_evidence_position(committed, request.evidence_uuid)) {
    KW_ASSIGN_OR_RETURN(const bool same, bundle_links_match(committed, added));
    if (!same) {
      return fail(knowledge::transaction_conflict_error(
          "evidence UUID was reused for different canonical content"));
    }
    return evidence_row(committed, *stored);
  }

  // `committed` is left as it was, since the encoding below needs the list before and after the
  // merge.
  KW_ASSIGN_OR_RETURN(auto merged,
                      to_engine_result(knowledge::merge_evidence_links(committed, added)));
  // The assertion and the source are what the link was made from. Attaching L to assertion A from
  // node N records A and N as inputs and L as output.
  const provenance::ChangeSubject inputs[] = {
      {provenance::LineageSubjectKind::kAssertion, request.assertion_uuid},
      {source_lineage_kind(request.source_kind), request.source_uuid}};
  const provenance::ChangeSubject outputs[] = {
      {provenance::LineageSubjectKind::kEvidenceLink, request.evidence_uuid}};
  KW_ASSIGN_OR_RETURN(auto provenance, add_event_provenance(base, event, inputs, outputs));
  auto publication =
      knowledge_publication("evidence", request.operation_uuid, kAttachReplaced, kAttachChanged);
  publication.arguments = operation_arguments(request);
  // This assigns the participant list, so it must come before the loop that appends the provenance
  // tables.
  KW_ASSIGN_OR_RETURN(publication.participants,
                      knowledge::encode_evidence_update(base, committed, merged));
  KW_ASSIGN_OR_RETURN(auto staged_provenance,
                      provenance::stage_provenance_update(base, provenance));
  for (auto& p : staged_provenance) publication.participants.push_back(std::move(p));
  // The write commits here. Encoding and staging are finished beforehand, so a failure in them
  // leaves the base generation as it was.
  KW_TRY(publish_knowledge_generation(*this, base, std::move(publication)));

  // The row comes from the list just published, in its stored order: reading the generation
  // back could only fail a write that has committed.
  const auto position = knowledge::find_evidence_position(merged, request.evidence_uuid);
  if (!position) return fail(committed_evidence_absent_error());
  return evidence_row(merged, *position);
}

Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::create_assertion_with_evidence(
    const AssertionEvidenceRequest& request) const {
  const auto& create = request.assertion;
  KW_TRY(check_request_identities(create));
  // With no links the replay check would compare nothing and accept any stored assertion of equal
  // content, so an empty bundle is refused first.
  if (request.evidence.empty()) {
    return fail(KwError::validation("assertion evidence bundle must not be empty"));
  }
  KW_ASSIGN_OR_RETURN(auto slot, acquire_write_slot(write_coordinator));
  KW_TRY(check_assertion_graph_refs(*this, create.graph_refs));
  // The whole bundle is checked before the base is opened, and the first bad item ends the request
  // with nothing written.
  for (const auto& item : request.evidence) {
    if (item.evidence_uuid.is_nil()) return fail(nil_argument_error("evidence_uuid"));
    if (item.source_uuid.is_nil()) return fail(nil_argument_error("source_uuid"));
    KW_TRY(check_evidence_graph_source(*this, item.source_uuid, item.source_kind));
  }
  KW_ASSIGN_OR_RETURN(auto base, open_knowledge_write(*this, kWrittenCapabilities, kBundleChanged));
  KW_ASSIGN_OR_RETURN(auto assertions, knowledge::load_assertion_participants(base));
  KW_ASSIGN_OR_RETURN(auto committed, knowledge::load_evidence_participant(base));

  // A new assertion follows no record of its own families.
  KW_ASSIGN_OR_RETURN(const int64_t recorded_at, read_recorded_at(*this));
  KW_ASSIGN_OR_RETURN(auto records, build_assertion_records(create, recorded_at));
  std::vector<EvidenceLink> links;
  links.reserve(request.evidence.size());
  for (const auto& item : request.evidence) {
    // The assertion UUID comes from the assertion part of the request, so a bundle item cannot
    // point elsewhere. All links share the one event and one time made for the assertion.
    KW_ASSIGN_OR_RETURN(auto link, to_engine_result(EvidenceLink::make(
                                       item.evidence_uuid, create.assertion_uuid, item.source_uuid,
                                       item.source_kind, item.role, item.weight,
                                       records.event.provenance_uuid, recorded_at)));
    links.push_back(std::move(link));
  }
  KW_ASSIGN_OR_RETURN(auto bundle, to_engine_result(knowledge::validate_evidence_links(links)));
  // Replay is decided by the assertion UUID. If A was stored with L1 and L2 and later gained L3,
  // repeating the first request returns A. Repeating it with an unknown L4 is a conflict; further
  // links go through `attach_evidence`.
  if (const auto stored = knowledge::find_assertion_position(assertions, create.assertion_uuid)) {
    KW_ASSIGN_OR_RETURN(
        const bool same_assertion,
        same_assertion_content(assertions, records.assertions, create.assertion_uuid));
    // Starts false so that a changed assertion ends in the same conflict without its links being
    // compared.
    bool same_links = false;
    if (same_assertion) {
      KW_ASSIGN_OR_RETURN(same_links, bundle_links_match(committed, bundle));
    }
    if (!same_links) {
      return fail(knowledge::transaction_conflict_error(
          "assertion evidence bundle identity was reused for different canonical content"));
    }
    return published_assertion_row(assertions, create.assertion_uuid);
  }

  KW_ASSIGN_OR_RETURN(auto merged_assertions, to_engine_result(knowledge::merge_assertions(
                                                  assertions, records.assertions)));
  // The assertion is new here, but a link UUID may still be in use under another assertion. This
  // merge is where the bundle first meets the committed links.
  KW_ASSIGN_OR_RETURN(auto merged_links,
                      to_engine_result(knowledge::merge_evidence_links(committed, bundle)));
  // Sources and links in the caller's order, after the references and the assertion.
  std::vector<provenance::ChangeSubject> sources;
  std::vector<provenance::ChangeSubject> outputs;
  // Reads the request and not `bundle`, so the caller's order does not depend on what validation
  // returns.
  for (const auto& item : request.evidence) {
    sources.push_back({source_lineage_kind(item.source_kind), item.source_uuid});
    outputs.push_back({provenance::LineageSubjectKind::kEvidenceLink, item.evidence_uuid});
  }
  KW_ASSIGN_OR_RETURN(auto provenance, build_assertion_provenance(base, records, sources, outputs));
  auto publication = knowledge_publication("assertion-evidence", create.operation_uuid,
                                           kBundleReplaced, kBundleChanged);
  publication.arguments = operation_arguments(request);
  KW_ASSIGN_OR_RETURN(publication.participants,
                      knowledge::encode_assertion_participants(merged_assertions));
  KW_ASSIGN_OR_RETURN(auto staged_links,
                      knowledge::encode_evidence_update(base, committed, merged_links));
  KW_ASSIGN_OR_RETURN(auto staged_provenance,
                      provenance::stage_provenance_update(base, provenance));
  for (auto& p : staged_links) publication.participants.push_back(std::move(p));
  for (auto& p : staged_provenance) publication.participants.push_back(std::move(p));
  KW_TRY(publish_knowledge_generation(*this, base, std::move(publication)));
  return published_assertion_row(merged_assertions, create.assertion_uuid);
}

Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::evidence_link(
    const Uuid& evidence_uuid, const CancellationToken* cancellation) const {
  if (evidence_uuid.is_nil()) return fail(nil_argument_error("evidence_uuid"));
  // The helper supplies the generation, and the lambda returns the encoded table with the index of
  // the wanted row.
  return lookup_knowledge_row(
      *this, cancellation, [&](const storage::GenerationHandle& generation) -> Result<FamilyRow> {
        KW_ASSIGN_OR_RETURN(auto links, knowledge::load_evidence_participant(generation));
        const auto position = knowledge::find_evidence_position(links, evidence_uuid);
        if (!position) return fail(not_found_error("evidence link"));
        KW_ASSIGN_OR_RETURN(auto batch, to_engine_result(knowledge::encode_evidence_links(links)));
        return FamilyRow{std::move(batch), *position};
      });
}

Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::list_evidence_links(
    const std::optional<Uuid>& assertion_uuid, const std::optional<Uuid>& source_uuid,
    const invocation::PageRequest& page) const {
  // An absent filter means no restriction, whereas a nil one is an error and not a search that
  // finds nothing.
  if (assertion_uuid && assertion_uuid->is_nil()) return fail(nil_argument_error("assertion_uuid"));
  if (source_uuid && source_uuid->is_nil()) return fail(nil_argument_error("source_uuid"));
  KW_ASSIGN_OR_RETURN(auto generation, resolve_read_generation());
  KW_ASSIGN_OR_RETURN(auto links, knowledge::load_evidence_participant(generation));
  std::vector<int64_t> positions;
  // Both filters must hold when both are given. If links 0 and 2 belong to A and only link 2 comes
  // from S, filtering by A and S leaves position 2.
  for (size_t i = 0; i < links.size(); ++i) {
    if (assertion_uuid && links[i].assertion_uuid != *assertion_uuid) continue;
    if (source_uuid && links[i].source_uuid != *source_uuid) continue;
    positions.push_back(static_cast<int64_t>(i));
  }
  // The full list is encoded, not just the matches, because the positions index the unfiltered
  // rows.
  KW_ASSIGN_OR_RETURN(auto batch, to_engine_result(knowledge::encode_evidence_links(links)));
  return page_knowledge_rows(*batch, positions, knowledge::evidence_link_schema(),
                             generation.generation_uuid, page);
}

}  // namespace kw::api
