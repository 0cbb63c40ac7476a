// The confidence verbs of `KnotWright`: one assessment of a committed assertion, stated or the
// smallest value of committed assessments, and the reads of assessments and their inputs.
#include <arrow/api.h>

#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/engine/engine.h"
#include "api/knowledge/knowledge_publication.h"
#include "api/knowledge/operation_arguments.h"
#include "api/knowledge/knowledge_reads.h"
#include "api/knowledge/knowledge_requests.h"
#include "api/write/write_coordinator.h"
#include "knowledge/assertion/assertion_participants.h"
#include "knowledge/confidence/confidence_participants.h"
#include "knowledge/knowledge_error.h"
#include "provenance/provenance_participants.h"

namespace kw::api {

namespace {

using knowledge::ConfidenceAssessment;
using knowledge::ConfidencePolicy;
using knowledge::ConfidenceSet;
using knowledge::to_engine_result;

// Asked for when the base is opened, since one assessment writes to the tables of both.
constexpr std::string_view kWrittenCapabilities[] = {"knowledge", "provenance"};
constexpr std::string_view kGenerationChanged =
    "project generation changed before confidence publication";
// Must match the participants that `assess_confidence` encodes: the assessment tables and their
// inputs first, then the staged provenance.
constexpr ParticipantName kReplaced[] = {{"knowledge", "confidence_assessments"},
                                         {"knowledge", "confidence_inputs"},
                                         {"provenance", "events"},
                                         {"provenance", "lineage"}};

// Looks only at the identities, in a fixed order that decides which error a request with several
// nil UUIDs gets. The input assessments are not looked at here; they are matched against the
// committed ones later.
Status check_identities(const AssessConfidenceRequest& request) {
  if (request.operation_uuid.is_nil()) return fail(nil_argument_error("operation_uuid"));
  if (request.actor_uuid && request.actor_uuid->is_nil()) {
    return fail(nil_argument_error("actor_uuid"));
  }
  if (request.confidence_uuid.is_nil()) return fail(nil_argument_error("confidence_uuid"));
  if (request.assertion_uuid.is_nil()) return fail(nil_argument_error("assertion_uuid"));
  return ok();
}

// The input UUIDs of one assessment of the set, in ordinal order.
std::vector<Uuid> input_uuids_of(const ConfidenceSet& set, const Uuid& confidence_uuid) {
  // A linear pass that keeps the order the set holds. An assessment without inputs gives an empty
  // vector, which is not an error.
  std::vector<Uuid> out;
  for (const auto& input : set.inputs) {
    if (input.confidence_uuid == confidence_uuid) out.push_back(input.input_confidence_uuid);
  }
  return out;
}

// Whether the committed assessment is the one the request builds again. A conservative minimum
// is judged by its assertion and its inputs alone: its value is taken from the assessments
// committed when it was first recorded, and one committed since would change it on a retry.
Result<bool> is_replay(const ConfidenceSet& committed, const ConfidenceSet& created,
                       const ConfidenceAssessment& stored) {
  const auto& fresh = created.assessments.front();
  // Both sides must be conservative minima for the shorter comparison. When the same UUID comes
  // back under another policy, the fingerprints below decide.
  if (stored.policy == ConfidencePolicy::kConservativeMin &&
      fresh.policy == ConfidencePolicy::kConservativeMin) {
    // The vectors are compared element by element, so a missing, added or differently placed input
    // makes this a conflict and not a replay.
    return stored.assertion_uuid == fresh.assertion_uuid &&
           input_uuids_of(committed, stored.confidence_uuid) ==
               input_uuids_of(created, fresh.confidence_uuid);
  }
  // For a stated value nothing is derived from other assessments, so the full content can be
  // compared: the same UUID with another value is then reported as reused.
  KW_ASSIGN_OR_RETURN(const auto before, to_engine_result(knowledge::confidence_content_fingerprint(
                                             committed, stored.confidence_uuid)));
  KW_ASSIGN_OR_RETURN(const auto now, to_engine_result(knowledge::confidence_content_fingerprint(
                                          created, fresh.confidence_uuid)));
  return before == now;
}

Result<std::shared_ptr<arrow::RecordBatch>> assessment_row(const ConfidenceSet& set,
                                                           int64_t position) {
  return family_row(knowledge::encode_confidence_assessments(set), position);
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::assess_confidence(
    const AssessConfidenceRequest& request) const {
  KW_TRY(check_identities(request));
  // Held to the end of the function. The sets loaded below, the replay decision and the
  // publication rest on one another, so no other write of this engine may come between them.
  KW_ASSIGN_OR_RETURN(auto slot, acquire_write_slot(write_coordinator));
  KW_ASSIGN_OR_RETURN(auto base,
                      open_knowledge_write(*this, kWrittenCapabilities, kGenerationChanged));
  KW_ASSIGN_OR_RETURN(auto assertions, knowledge::load_assertion_participants(base));
  const auto assertion = knowledge::find_assertion_position(assertions, request.assertion_uuid);
  // A missing assertion is reported before the assessments are loaded, and before anything is
  // built that would refer to it.
  if (!assertion) return fail(not_found_error("assertion"));
  KW_ASSIGN_OR_RETURN(auto committed, knowledge::load_confidence_participants(base));

  // After the assertion, the committed assessments it takes as inputs and the assertion's
  // earlier assessments.
  RecordedAtFloor floor;
  // The floor gathers every record the new one must not appear to precede. With the assertion at
  // 5, inputs at 10 and 30 and an earlier assessment of the assertion at 20, all four times are
  // included.
  floor.include(assertions.assertions[static_cast<size_t>(*assertion)].recorded_at);
  const bool conservative = request.policy == ConfidencePolicy::kConservativeMin;
  std::unordered_set<Uuid> requested;
  // For a stated value the set stays empty, so input UUIDs in such a request have no effect on the
  // floor, nor on the assessment built below.
  if (conservative) {
    requested.insert(request.input_confidence_uuids.begin(), request.input_confidence_uuids.end());
  }
  for (const auto& a : committed.assessments) {
    // A requested input that is not committed matches nothing here and passes silently; the check
    // after the replay test reports it.
    const bool named = requested.contains(a.confidence_uuid);
    if (named || a.assertion_uuid == request.assertion_uuid) floor.include(a.recorded_at);
  }
  KW_ASSIGN_OR_RETURN(const int64_t recorded_at, read_recorded_at(*this, floor));
  // Made before the assessment, which stores the event's UUID, and stamped with the same time.
  KW_ASSIGN_OR_RETURN(
      auto event, provenance::to_engine_result(provenance::ProvenanceEvent::make(
                      request.operation_uuid, provenance::ProvenanceEventKind::kAssessConfidence,
                      request.actor_uuid, recorded_at)));
  // A reference into `event`, so `event` must stay alive and must not be moved from while it is
  // used.
  const Uuid& provenance_uuid = event.provenance_uuid;
  // The two policies draw on different parts of the request: the minimum gets the input UUIDs and
  // the committed assessments and ignores `value`, while a stated assessment gets `value` and
  // ignores the inputs. An error from either ends the call before the replay test.
  KW_ASSIGN_OR_RETURN(
      auto created,
      to_engine_result(
          conservative
              ? ConfidenceAssessment::conservative_min(
                    committed.assessments, request.confidence_uuid, request.assertion_uuid,
                    request.input_confidence_uuids, provenance_uuid, recorded_at)
              : ConfidenceAssessment::make_explicit(request.confidence_uuid, request.assertion_uuid,
                                                    request.value, provenance_uuid, recorded_at)));
  // The lookup is by confidence UUID and not by operation, so a repeat under a new
  // `operation_uuid` is still recognised as a replay.
  if (const auto stored = knowledge::find_confidence_position(committed, request.confidence_uuid)) {
    KW_ASSIGN_OR_RETURN(
        const bool replay,
        is_replay(committed, created, committed.assessments[static_cast<size_t>(*stored)]));
    if (!replay) {
      return fail(knowledge::transaction_conflict_error(
          "confidence UUID was reused for different canonical content"));
    }
    // Answers with the stored row, not the one just built: for a conservative minimum the two may
    // differ in value as well as in time. Nothing is published.
    return assessment_row(committed, *stored);
  }
  // A new assessment rests only on assessments already committed, so never on itself; the
  // check follows the replay so that a retry of an older assessment still answers.
  if (!created.inputs.empty()) {
    // One pass over the committed assessments builds the set, so checking many inputs does not
    // scan the table again for each. The new UUID must not be put in it, or an assessment could
    // name itself.
    std::unordered_set<Uuid> known;
    known.reserve(committed.assessments.size());
    for (const auto& a : committed.assessments) known.insert(a.confidence_uuid);
    for (const auto& input : created.inputs) {
      if (!known.contains(input.input_confidence_uuid)) {
        return fail(not_found_error("input confidence assessment"));
      }
    }
  }

  KW_ASSIGN_OR_RETURN(
      auto merged, to_engine_result(knowledge::merge_confidence_assessments(committed, created)));
  // The assertion goes first and the inputs follow in stored order. A minimum over two assessments
  // has three lineage inputs and one output; a stated value has the assertion alone as its input.
  std::vector<provenance::ChangeSubject> inputs;
  inputs.push_back({provenance::LineageSubjectKind::kAssertion, request.assertion_uuid});
  for (const auto& input : created.inputs) {
    inputs.push_back(
        {provenance::LineageSubjectKind::kConfidenceAssessment, input.input_confidence_uuid});
  }
  const provenance::ChangeSubject outputs[] = {
      {provenance::LineageSubjectKind::kConfidenceAssessment, request.confidence_uuid}};
  KW_ASSIGN_OR_RETURN(auto provenance, add_event_provenance(base, event, inputs, outputs));
  auto publication =
      knowledge_publication("confidence", request.operation_uuid, kReplaced, kGenerationChanged);
  // Derived from the request without the records, so neither the fresh time nor a recomputed
  // minimum enters into it.
  publication.arguments = operation_arguments(request);
  // An assignment, so it must precede the loop that appends provenance; run later, it would drop
  // those participants.
  KW_ASSIGN_OR_RETURN(publication.participants, knowledge::encode_confidence_participants(merged));
  KW_ASSIGN_OR_RETURN(auto staged_provenance,
                      provenance::stage_provenance_update(base, provenance));
  // Provenance travels in the same publication as the assessment, so the two appear together in
  // one generation.
  for (auto& p : staged_provenance) publication.participants.push_back(std::move(p));
  KW_TRY(publish_knowledge_generation(*this, base, std::move(publication)));

  // The row comes from the set just published, in its stored order: reading the generation
  // back could only fail a write that has committed.
  const auto position = knowledge::find_confidence_position(merged, request.confidence_uuid);
  if (!position) return fail(KwError::validation("committed confidence is absent"));
  return assessment_row(merged, *position);
}

Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::confidence_assessment(
    const Uuid& confidence_uuid, const CancellationToken* cancellation) const {
  if (confidence_uuid.is_nil()) return fail(nil_argument_error("confidence_uuid"));
  return lookup_knowledge_row(
      *this, cancellation, [&](const storage::GenerationHandle& generation) -> Result<FamilyRow> {
        // The set is loaded from the generation handed to this lambda, not from one resolved
        // separately, so the row belongs to the generation the read frame chose.
        KW_ASSIGN_OR_RETURN(auto set, knowledge::load_confidence_participants(generation));
        const auto position = knowledge::find_confidence_position(set, confidence_uuid);
        if (!position) return fail(not_found_error("confidence assessment"));
        KW_ASSIGN_OR_RETURN(auto batch,
                            to_engine_result(knowledge::encode_confidence_assessments(set)));
        // Batch and position are returned as a pair and must come from the same set; the batch
        // still holds the whole table at this point.
        return FamilyRow{std::move(batch), *position};
      });
}

Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::list_confidence_assessments(
    const std::optional<Uuid>& assertion_uuid, const invocation::PageRequest& page) const {
  // No filter lists the assessments of all assertions; a nil one is refused, so that a caller's
  // unset UUID does not quietly widen the listing.
  if (assertion_uuid && assertion_uuid->is_nil()) {
    return fail(nil_argument_error("assertion_uuid"));
  }
  KW_ASSIGN_OR_RETURN(auto generation, resolve_read_generation());
  KW_ASSIGN_OR_RETURN(auto set, knowledge::load_confidence_participants(generation));
  std::vector<int64_t> positions;
  for (size_t i = 0; i < set.assessments.size(); ++i) {
    // If the stored assessments belong to assertions X, Y and X, a filter on X yields positions 0
    // and 2. No match yields an empty list, and the assertion itself is not checked for existence.
    if (!assertion_uuid || set.assessments[i].assertion_uuid == *assertion_uuid) {
      positions.push_back(static_cast<int64_t>(i));
    }
  }
  KW_ASSIGN_OR_RETURN(auto batch, to_engine_result(knowledge::encode_confidence_assessments(set)));
  // The positions refer to the full batch encoded just above, so neither may be filtered or
  // reordered without the other.
  return page_knowledge_rows(*batch, positions, knowledge::confidence_assessment_schema(),
                             generation.generation_uuid, page);
}

Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::confidence_inputs(
    const Uuid& confidence_uuid, const invocation::PageRequest& page) const {
  if (confidence_uuid.is_nil()) return fail(nil_argument_error("confidence_uuid"));
  KW_ASSIGN_OR_RETURN(auto generation, resolve_read_generation());
  KW_ASSIGN_OR_RETURN(auto set, knowledge::load_confidence_participants(generation));
  // Separates two cases that would otherwise look alike: an unknown assessment is an error, while
  // a known one that rests on no inputs gives an empty selection.
  if (!knowledge::find_confidence_position(set, confidence_uuid)) {
    return fail(not_found_error("confidence assessment"));
  }
  KW_ASSIGN_OR_RETURN(auto batch, to_engine_result(knowledge::encode_confidence_inputs(set)));
  std::vector<int64_t> positions;
  for (size_t i = 0; i < set.inputs.size(); ++i) {
    // Matches the assessment that owns the input, not the one it points to, so the listing goes
    // one step down and does not follow the inputs of those inputs.
    if (set.inputs[i].confidence_uuid == confidence_uuid) {
      positions.push_back(static_cast<int64_t>(i));
    }
  }
  return page_knowledge_rows(*batch, positions, knowledge::confidence_input_schema(),
                             generation.generation_uuid, page);
}

}  // namespace kw::api
