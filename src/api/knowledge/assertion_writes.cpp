// `KnotWright::create_assertion`: one assertion with its graph references and provenance,
// published as one new generation, or the committed row of a replay.
#include <arrow/api.h>

#include <optional>
#include <utility>

#include "api/knowledge/assertion_verbs.h"
#include "api/engine/engine.h"
#include "api/knowledge/knowledge_publication.h"
#include "api/knowledge/operation_arguments.h"
#include "api/write/write_coordinator.h"
#include "knowledge/assertion/assertion_participants.h"
#include "knowledge/knowledge_error.h"
#include "provenance/provenance_participants.h"
#include "storage/project/publication/participants.h"

namespace kw::api {

namespace {

using knowledge::to_engine_result;

// Given both when the base is opened and when the result is published, so a caller sees one
// message at whichever point the change is noticed.
constexpr std::string_view kGenerationChanged =
    "project generation changed before assertion publication";
constexpr std::string_view kWrittenCapabilities[] = {"knowledge", "provenance"};
// These names have to agree with the participants `create_assertion` puts into the publication:
// the two assertion tables and the two provenance tables. A table added to one side needs adding
// to the other.
constexpr ParticipantName kReplacedParticipants[] = {{"knowledge", "assertions"},
                                                     {"knowledge", "assertion_graph_refs"},
                                                     {"provenance", "events"},
                                                     {"provenance", "lineage"}};

// The assertion's row of the set, encoded whole.
Result<std::shared_ptr<arrow::RecordBatch>> assertion_row(const knowledge::AssertionSet& set,
                                                          int64_t position) {
  // The one assertion encoded alone: a write answers one row, whatever the table holds.
  const auto one = std::span(set.assertions).subspan(static_cast<size_t>(position), 1);
  // `subspan` does not check its bounds, so the position must come from a lookup in this same set;
  // both callers pass one straight from `find_assertion_position`.
  KW_ASSIGN_OR_RETURN(auto batch, to_engine_result(knowledge::encode_assertions(one)));
  return batch;
}

// The committed row when the committed assertion has the new one's content; a conflict when it
// has other content; none when the assertion is new.
Result<std::optional<std::shared_ptr<arrow::RecordBatch>>> replayed_row(
    const knowledge::AssertionSet& committed, const knowledge::AssertionSet& created,
    const Uuid& assertion_uuid) {
  const auto position = knowledge::find_assertion_position(committed, assertion_uuid);
  // An empty optional is a success that means "go on and publish"; it is distinct from the error
  // returned for reused UUIDs.
  if (!position) return std::optional<std::shared_ptr<arrow::RecordBatch>>();
  // The comparison goes through content fingerprints because the new records were stamped for this
  // attempt: comparing whole rows would set a retry's time against the first write's time.
  KW_ASSIGN_OR_RETURN(const bool same, same_assertion_content(committed, created, assertion_uuid));
  if (!same) {
    return fail(knowledge::transaction_conflict_error(
        "assertion UUID was reused for different canonical content"));
  }
  // The row comes from the committed set, so a retry is answered with the time and provenance of
  // the first write, not those just built.
  KW_ASSIGN_OR_RETURN(auto row, assertion_row(committed, *position));
  return std::optional(std::move(row));
}

// Translates between two separate enums. Anything other than an edge becomes a node, so a new
// graph kind needs its own case here or it would be recorded in the lineage as a node.
provenance::LineageSubjectKind lineage_kind(knowledge::GraphRefKind kind) {
  return kind == knowledge::GraphRefKind::kEdge ? provenance::LineageSubjectKind::kEdge
                                                : provenance::LineageSubjectKind::kNode;
}

}  // namespace

Status check_request_identities(const AssertionCreateRequest& request) {
  if (request.operation_uuid.is_nil()) {
    return fail(KwError::validation("operation_uuid must not be nil"));
  }
  // The actor is optional: leaving it out is accepted, while giving a nil one is an error.
  if (request.actor_uuid && request.actor_uuid->is_nil()) {
    return fail(KwError::validation("actor_uuid must not be nil"));
  }
  return ok();
}

Result<bool> same_assertion_content(const knowledge::AssertionSet& committed,
                                    const knowledge::AssertionSet& created,
                                    const Uuid& assertion_uuid) {
  // Both sets are asked for the same UUID, so each must hold it. A failure to compute either
  // fingerprint is returned as an error and never read as "different content".
  KW_ASSIGN_OR_RETURN(const auto stored, to_engine_result(knowledge::assertion_content_fingerprint(
                                             committed, assertion_uuid)));
  KW_ASSIGN_OR_RETURN(
      const auto requested,
      to_engine_result(knowledge::assertion_content_fingerprint(created, assertion_uuid)));
  return stored == requested;
}

Result<std::shared_ptr<arrow::RecordBatch>> published_assertion_row(
    const knowledge::AssertionSet& published, const Uuid& assertion_uuid) {
  const auto position = knowledge::find_assertion_position(published, assertion_uuid);
  // The position is looked up anew in the published set because merging may place the new
  // assertion anywhere; its position in the set it was created in says nothing about the merged
  // one.
  if (!position) return fail(committed_assertion_absent_error());
  return assertion_row(published, *position);
}

KwError committed_assertion_absent_error() {
  return KwError::validation("committed assertion is absent");
}

Result<AssertionRecords> build_assertion_records(const AssertionCreateRequest& request,
                                                 int64_t recorded_at) {
  // The event is built first because the assertion record stores the event's `provenance_uuid`.
  // Both take the same `recorded_at`, so the two tables agree on the time.
  KW_ASSIGN_OR_RETURN(auto event,
                      provenance::to_engine_result(provenance::ProvenanceEvent::make(
                          request.operation_uuid, provenance::ProvenanceEventKind::kCreateAssertion,
                          request.actor_uuid, recorded_at)));
  KW_ASSIGN_OR_RETURN(auto assertion,
                      to_engine_result(knowledge::AssertionRecord::make(
                          request.assertion_uuid, request.claim, event.provenance_uuid,
                          recorded_at)));
  std::vector<knowledge::AssertionGraphRef> refs;
  refs.reserve(request.graph_refs.size());
  for (const auto& input : request.graph_refs) {
    // The first reference that is refused ends the build, and nothing has been written by then.
    // The assertion UUID comes from the request and not from the input, so a reference cannot be
    // attached to another assertion.
    KW_ASSIGN_OR_RETURN(auto ref, to_engine_result(knowledge::AssertionGraphRef::make(
                                      request.assertion_uuid, input.graph_uuid,
                                      input.graph_kind, input.role, input.ordinal)));
    refs.push_back(std::move(ref));
  }
  std::vector<knowledge::AssertionRecord> assertions;
  assertions.push_back(std::move(assertion));
  // Validation takes both vectors over, and later steps read the set it returns. Anything that
  // depends on the order of references must use that set, not the request.
  KW_ASSIGN_OR_RETURN(auto set, to_engine_result(knowledge::validate_assertions(
                                    std::move(assertions), std::move(refs))));
  return AssertionRecords{std::move(event), std::move(set)};
}

Result<provenance::ProvenanceSet> build_assertion_provenance(
    const storage::GenerationHandle& base, const AssertionRecords& records,
    std::span<const provenance::ChangeSubject> more_inputs,
    std::span<const provenance::ChangeSubject> more_outputs) {
  std::vector<provenance::ChangeSubject> inputs;
  inputs.reserve(records.assertions.graph_refs.size() + more_inputs.size());
  // Read from the validated set, so lineage follows the stored order. Two references and one
  // further input give three lineage inputs, with the further one last.
  for (const auto& ref : records.assertions.graph_refs) {
    inputs.push_back({lineage_kind(ref.graph_kind), ref.graph_uuid});
  }
  inputs.insert(inputs.end(), more_inputs.begin(), more_inputs.end());
  std::vector<provenance::ChangeSubject> outputs;
  outputs.reserve(1 + more_outputs.size());
  // `front()` needs a non-empty set, which holds for records from `build_assertion_records`, since
  // it puts in exactly one assertion.
  outputs.push_back({provenance::LineageSubjectKind::kAssertion,
                     records.assertions.assertions.front().assertion_uuid});
  outputs.insert(outputs.end(), more_outputs.begin(), more_outputs.end());
  return add_event_provenance(base, records.event, inputs, outputs);
}

Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::create_assertion(
    const AssertionCreateRequest& request) const {
  // Runs before the write slot is taken, so a malformed request does not wait behind another
  // write.
  KW_TRY(check_request_identities(request));
  // `slot` is held until the function returns. The graph check, the load of the committed set and
  // the publication all fall within it, so moving any of them above this line would let another
  // write of this engine come between.
  KW_ASSIGN_OR_RETURN(auto slot, acquire_write_slot(write_coordinator));
  // Against the engine's own graph: the slot keeps any other write of this engine out.
  KW_TRY(check_assertion_graph_refs(*this, request.graph_refs));
  // Everything below is computed from this one base, and the same handle is passed to the
  // publication, which can then refuse if the project has moved on.
  KW_ASSIGN_OR_RETURN(auto base,
                      open_knowledge_write(*this, kWrittenCapabilities, kGenerationChanged));
  KW_ASSIGN_OR_RETURN(auto committed, knowledge::load_assertion_participants(base));
  KW_ASSIGN_OR_RETURN(const int64_t recorded_at, read_recorded_at(*this));
  // Built before the replay test because that test compares content fingerprints of both sets. An
  // invalid claim or reference is therefore reported even when the assertion UUID is already
  // committed.
  KW_ASSIGN_OR_RETURN(auto records, build_assertion_records(request, recorded_at));
  KW_ASSIGN_OR_RETURN(auto replay,
                      replayed_row(committed, records.assertions, request.assertion_uuid));
  // A replay ends here with the committed row: no generation is published and no second provenance
  // event is added.
  if (replay) return std::move(*replay);

  KW_ASSIGN_OR_RETURN(auto merged, to_engine_result(knowledge::merge_assertions(
                                       committed, records.assertions)));
  KW_ASSIGN_OR_RETURN(auto provenance, build_assertion_provenance(base, records));
  KnowledgePublication publication;
  publication.operation_uuid = request.operation_uuid;
  publication.replaced = kReplacedParticipants;
  // This assigns the whole participant list, so it has to come before the provenance participants
  // are appended; in the other order they would be lost.
  KW_ASSIGN_OR_RETURN(publication.participants,
                      knowledge::encode_assertion_participants(merged));
  KW_ASSIGN_OR_RETURN(auto staged_provenance,
                      provenance::stage_provenance_update(base, provenance));
  for (auto& p : staged_provenance) publication.participants.push_back(std::move(p));
  // Taken from the request alone, so the clock reading carried by the new records plays no part in
  // it.
  publication.arguments = operation_arguments(request);
  publication.generation_changed = kGenerationChanged;
  // A failure returns here, so the row below is given only after the publication has succeeded.
  // `merged` was encoded and not moved from, so it can still be read afterwards.
  KW_TRY(publish_knowledge_generation(*this, base, std::move(publication)));

  return published_assertion_row(merged, request.assertion_uuid);
}

}  // namespace kw::api
