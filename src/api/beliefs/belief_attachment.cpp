/*
 * Attaches a completed algorithm run to the belief projection it was prepared on, and offers a
 * combined call that records a run and then attaches it. An attachment takes the write slot, opens
 * the base generation and checks run and descriptor against it before looking for an earlier
 * attachment with the same UUID. A matching earlier one is returned without publishing; a
 * differing one is a conflict. Otherwise the attachment, its provenance event and the lineage
 * between run and attachment go out in a single publication built on that base.
 */
#include "api/beliefs/belief_attachment.h"

#include <arrow/api.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "api/analyst/invocation_dispatch.h"
#include "api/knowledge/knowledge_publication.h"
#include "api/knowledge/operation_arguments.h"
#include "api/knowledge/knowledge_reads.h"
#include "api/write/write_coordinator.h"
#include "knowledge/runs/algorithm_runs.h"
#include "knowledge/runs/attachment_records.h"
#include "knowledge/knowledge_error.h"
#include "knowledge/knowledge_participants.h"
#include "provenance/provenance_participants.h"

namespace kw::api {

namespace {

using knowledge::BeliefProjectionAttachment;
using knowledge::to_engine_result;
using knowledge::transaction_conflict_error;

constexpr std::string_view kCapabilities[] = {"epistemic", "provenance"};
// Passed both when the base is opened and when the publication is built, so the two report a moved
// generation in the same words.
constexpr std::string_view kGenerationChanged =
    "project generation changed before attachment publication";
constexpr std::string_view kTable = "algorithm_interpretation_attachments";
// The tables an attachment publication replaces. Their full merged contents are staged below, so
// this list must stay in step with the staged participants.
constexpr ParticipantName kReplaced[] = {{"epistemic", "algorithm_interpretation_attachments"},
                                         {"provenance", "events"},
                                         {"provenance", "lineage"}};
constexpr std::string_view kDescriptorMismatch =
    "attachment descriptor does not match the completed run";

// Checked before the write slot is taken. The actor may be absent, but one that is present must
// not be nil.
Status validate_attach_request(const AttachResolvedRunRequest& request) {
  if (request.operation_uuid.is_nil()) return fail(nil_argument_error("operation_uuid"));
  if (request.attachment_uuid.is_nil()) return fail(nil_argument_error("attachment_uuid"));
  if (request.run_uuid.is_nil()) return fail(nil_argument_error("run_uuid"));
  if (request.actor_uuid && request.actor_uuid->is_nil()) {
    return fail(nil_argument_error("actor_uuid"));
  }
  // Read from the UUID's version field; the other UUIDs of the request are only tested for nil.
  if (request.attachment_uuid.version() != 7) {
    return fail(KwError::validation("attachment_uuid must be UUIDv7"));
  }
  return ok();
}

// A generation without this family yields an empty list, so the first attachment needs no special
// case in the caller.
Result<std::vector<BeliefProjectionAttachment>> load_attachment_participant(
    const storage::GenerationHandle& generation) {
  const knowledge::FamilyTable tables[] = {
      {kTable, [] { return knowledge::encode_belief_projection_attachments({}); }}};
  KW_ASSIGN_OR_RETURN(auto batches,
                      knowledge::load_family_batches(generation, "epistemic", tables, ""));
  if (!batches) return std::vector<BeliefProjectionAttachment>{};
  // Only one table was asked for, so its batch is at index 0.
  return to_engine_result(knowledge::decode_belief_projection_attachments((*batches)[0]));
}

// Taken by value so the caller's list keeps its order.
std::vector<Uuid> sorted_unique(std::vector<Uuid> uuids) {
  std::sort(uuids.begin(), uuids.end());
  uuids.erase(std::unique(uuids.begin(), uuids.end()), uuids.end());
  return uuids;
}

// Decides whether a repeated attachment UUID is a harmless retry. The projection's record UUIDs
// are put in canonical form first, so {B, A, A} matches a stored {A, B}. The actor is not compared
// here; the caller checks it through the provenance event.
bool attachment_matches(const BeliefProjectionAttachment& a, const ResolvedBeliefProjection& p,
                        const AttachResolvedRunRequest& request) {
  return a.run_uuid == request.run_uuid && a.source_generation_uuid == p.source_generation_uuid &&
         a.transaction_cutoff == p.transaction_cutoff && a.valid_time == p.valid_time &&
         a.policy_version == 1 && a.policy_bytes == p.policy_bytes &&
         a.policy_fingerprint == p.policy_fingerprint &&
         a.snapshot_fingerprint == p.snapshot_fingerprint &&
         a.valid_time_fingerprint == p.valid_time_fingerprint &&
         a.graph_content_fingerprint == p.graph_content_fingerprint &&
         a.descriptor_fingerprint == request.descriptor.fingerprint &&
         a.source_record_uuids == sorted_unique(p.source_record_uuids);
}

// The position found in `records` is used as the row number of the encoded batch, so the encoder
// has to keep the order of its input.
Result<std::shared_ptr<arrow::RecordBatch>> attachment_row(
    const std::vector<BeliefProjectionAttachment>& records, const Uuid& attachment_uuid) {
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].attachment_uuid == attachment_uuid) {
      return family_row(knowledge::encode_belief_projection_attachments(records),
                        static_cast<int64_t>(i));
    }
  }
  return fail(KwError::validation("committed attachment row is absent"));
}

// The run is completed under this very descriptor, and the descriptor was prepared on the
// projection's graph (else a run over the whole graph would be recorded as one under the
// belief).
Status check_run_and_descriptor(const storage::GenerationHandle& base,
                                const ResolvedBeliefProjection& projection,
                                const AttachResolvedRunRequest& request) {
  // Runs are read from the same base generation the attachment will be published on.
  KW_ASSIGN_OR_RETURN(auto runs, knowledge::load_algorithm_run_participants(base));
  const auto* run = knowledge::find_algorithm_run(runs, request.run_uuid);
  if (run == nullptr) return fail(not_found_error("algorithm run"));
  const auto* terminal = knowledge::find_terminal_run_event(runs, request.run_uuid);
  if (terminal == nullptr) {
    return fail(KwError::api(ApiErrorCode::kAmbiguousProjection, "algorithm run is not terminal"));
  }
  if (terminal->state != knowledge::AlgorithmRunState::kCompleted) {
    return fail(KwError::api(ApiErrorCode::kAmbiguousProjection,
                             "only a completed algorithm run can be attached"));
  }
  const auto& bytes = request.descriptor.canonical_bytes;
  // Sizes are compared first because this form of std::equal reads as many elements from the
  // second range as the first has. The cast matters where char is signed: byte 0x80 is 128 on one
  // side and -128 on the other, and would not compare equal.
  if (run->descriptor.size() != bytes.size() ||
      !std::equal(bytes.begin(), bytes.end(), run->descriptor.begin(),
                  [](uint8_t b, char c) { return b == static_cast<uint8_t>(c); })) {
    return fail(transaction_conflict_error(std::string(kDescriptorMismatch)));
  }
  auto decoded = invocation::decode_invocation_descriptor(bytes);
  if (!decoded) {
    return fail(KwError::api(ApiErrorCode::kSchemaMismatch, decoded.error().to_string()));
  }
  // The request carries its fingerprint beside the bytes, so the two could disagree. The
  // attachment stores the request's value, hence the check.
  if (decoded->fingerprint != request.descriptor.fingerprint) {
    return fail(transaction_conflict_error(std::string(kDescriptorMismatch)));
  }
  // Recomputed on the projection's own engine, not the one being written to. A failure to compute
  // it is reported the same way as a mismatch, and its own error is dropped.
  auto fresh = descriptor_projection_fingerprint(*projection.engine, *decoded);
  if (!fresh || *fresh != decoded->projection_fingerprint) {
    return fail(KwError::api(ApiErrorCode::kAmbiguousProjection,
                             "attachment descriptor was not prepared on this projection"));
  }
  return ok();
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> attach_resolved_run(
    const KnotWright& engine, const ResolvedBeliefProjection& projection,
    const AttachResolvedRunRequest& request) {
  KW_TRY(validate_attach_request(request));
  // Taken before the base is opened and held until return, so reading the base, merging and
  // publishing all happen under one hold of the slot.
  KW_ASSIGN_OR_RETURN(auto slot, acquire_write_slot(engine.write_coordinator));
  KW_ASSIGN_OR_RETURN(auto base, open_knowledge_write(engine, kCapabilities, kGenerationChanged));
  // Runs ahead of the retry lookup, so a repeated call must pass these checks again even when its
  // attachment is already committed.
  KW_TRY(check_run_and_descriptor(base, projection, request));
  KW_ASSIGN_OR_RETURN(auto committed, load_attachment_participant(base));

  const auto existing =
      std::find_if(committed.begin(), committed.end(), [&](const auto& a) {
        return a.attachment_uuid == request.attachment_uuid;
      });
  if (existing != committed.end()) {
    if (!attachment_matches(*existing, projection, request)) {
      return fail(transaction_conflict_error("attachment UUID was reused for different content"));
    }
    // The attachment keeps only a reference to its event, so the original actor has to be read
    // from provenance. A retry by another actor is a conflict even if all else matches.
    KW_ASSIGN_OR_RETURN(auto provenance, provenance::load_provenance_participants(base));
    const auto event = std::find_if(
        provenance.events.begin(), provenance.events.end(),
        [&](const auto& e) { return e.provenance_uuid == existing->provenance_uuid; });
    if (event == provenance.events.end()) return fail(not_found_error("attachment provenance"));
    if (event->operation_uuid != request.attachment_uuid ||
        event->actor_uuid != request.actor_uuid ||
        event->event_kind != provenance::ProvenanceEventKind::kRecordBeliefProjectionAttachment) {
      return fail(transaction_conflict_error(
          "attachment retry provenance does not match the original publication"));
    }
    // A true retry ends here with the committed row; nothing is staged, and the original recording
    // time stands.
    return attachment_row(committed, request.attachment_uuid);
  }

  // Read once and given to both the event and the attachment, so their recording times agree.
  KW_ASSIGN_OR_RETURN(const int64_t recorded_at, read_recorded_at(engine));
  // Made before the attachment, which stores this event's provenance UUID. It is keyed by the
  // attachment UUID, the value the retry branch compares with operation_uuid.
  KW_ASSIGN_OR_RETURN(auto event,
                      provenance::to_engine_result(provenance::ProvenanceEvent::make(
                          request.attachment_uuid,
                          provenance::ProvenanceEventKind::kRecordBeliefProjectionAttachment,
                          request.actor_uuid, recorded_at)));
  KW_ASSIGN_OR_RETURN(
      auto attachment,
      to_engine_result(BeliefProjectionAttachment::make(
          request.attachment_uuid, request.run_uuid, projection.source_generation_uuid,
          projection.transaction_cutoff, projection.valid_time, 1, projection.policy_bytes,
          projection.snapshot_fingerprint, projection.valid_time_fingerprint,
          projection.graph_content_fingerprint, request.descriptor.fingerprint,
          projection.source_record_uuids, event.provenance_uuid, recorded_at)));
  // Holds the committed attachments plus the new one, because publishing replaces the table
  // instead of appending to it.
  KW_ASSIGN_OR_RETURN(auto merged, to_engine_result(knowledge::merge_belief_projection_attachments(
                                       committed, std::span(&attachment, 1))));
  // Lineage runs from the algorithm run as input to the attachment as output.
  const provenance::ChangeSubject inputs[] = {
      {provenance::LineageSubjectKind::kAlgorithmRun, request.run_uuid}};
  const provenance::ChangeSubject outputs[] = {
      {provenance::LineageSubjectKind::kBeliefProjectionAttachment, request.attachment_uuid}};
  KW_ASSIGN_OR_RETURN(auto provenance, add_event_provenance(base, event, inputs, outputs));

  // The attachment UUID, not the caller's operation, names the publication.
  auto publication = knowledge_publication("belief-projection-attachment",
                                           request.attachment_uuid, kReplaced, kGenerationChanged);
  KW_ASSIGN_OR_RETURN(auto batch,
                      to_engine_result(knowledge::encode_belief_projection_attachments(merged)));
  KW_ASSIGN_OR_RETURN(auto staged,
                      knowledge::write_participant_parquet(knowledge::attachment_table_spec(),
                                                           batch));
  publication.participants.push_back(std::move(staged));
  // Covers the content a retry is judged by and the actor, but not the caller's operation_uuid.
  OperationArguments arguments("belief-projection-attachment", request.attachment_uuid);
  arguments.uuid(request.run_uuid)
      .bytes(request.descriptor.fingerprint)
      .uuid(projection.source_generation_uuid)
      .integer(projection.transaction_cutoff)
      .integer(projection.valid_time)
      .bytes(projection.policy_bytes)
      .bytes(projection.snapshot_fingerprint)
      .digest(projection.valid_time_fingerprint)
      .bytes(projection.graph_content_fingerprint)
      .uuids(projection.source_record_uuids)
      .uuid(request.actor_uuid);
  publication.arguments = arguments.finish();
  // The provenance tables join the same publication, so the attachment is not published apart from
  // the event it refers to.
  KW_ASSIGN_OR_RETURN(auto staged_provenance, provenance::stage_provenance_update(base, provenance));
  for (auto& p : staged_provenance) publication.participants.push_back(std::move(p));
  KW_TRY(publish_knowledge_generation(engine, base, std::move(publication)));
  // The row comes from the merged records in memory, without reopening the new generation.
  return attachment_row(merged, request.attachment_uuid);
}

// Records the run, then attaches it. The two steps are separate: a failed recording fails the
// call, but a failed attachment still returns the recorded run.
Result<ResolvedRecordedResult> invoke_resolved_recorded(const KnotWright& engine,
                                                        const ResolvedBeliefProjection& projection,
                                                        const RecordedInvocationRequest& request,
                                                        const Uuid& attachment_uuid) {
  // The projection's engine is passed beside the main one, which is also the engine the attachment
  // is written through.
  KW_ASSIGN_OR_RETURN(auto recorded, invoke_recorded(engine, *projection.engine, request));
  ResolvedRecordedResult out{std::move(recorded), attachment_uuid, nullptr, std::nullopt};
  const AttachResolvedRunRequest attach{request.descriptor, attachment_uuid, request.run_uuid,
                                        request.actor_uuid, request.operation_uuid};
  auto attached = attach_resolved_run(engine, projection, attach);
  if (attached) {
    out.attachment = std::move(*attached);
  } else {
    // Only the error code survives, not its message. Exactly one of the attachment and this code
    // is set on return.
    out.attachment_error_code = attached.error().code();
  }
  return out;
}

}  // namespace kw::api
