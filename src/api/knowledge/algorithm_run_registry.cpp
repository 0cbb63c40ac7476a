/*
 * Records the start and the end of algorithm runs, each as a new project generation. Both
 * operations take the write slot, load the committed runs from the current generation, build an
 * event with a matching provenance step, and pass the combined set to
 * publish_algorithm_run_registry. A start also acquires a lease that goes back to the caller and
 * marks the run as owned. A run UUID can be started once, and its first terminal event is final.
 */
#include "api/knowledge/algorithm_run_registry.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "api/write/graph_publication.h"
#include "api/write/write_coordinator.h"
#include "api/knowledge/knowledge_publication.h"
#include "api/knowledge/operation_arguments.h"
#include "contract/hashing/fingerprint.h"
#include "contract/hashing/sha256.h"
#include "provenance/provenance_participants.h"
#include "storage/project/publication/participants.h"

namespace kw::api {

namespace {

using knowledge::AlgorithmRunState;
using knowledge::to_engine_result;

// Hashed ahead of everything else, so that a generation UUID made here does not coincide with a
// digest of the same values made for another purpose.
constexpr std::string_view kGenerationDomain = "knotwright-algorithm-run-generation/1";
// Used both by the early base check and by the publication, so a caller sees the same message
// whichever of them notices the change.
constexpr std::string_view kGenerationChanged =
    "project generation changed before algorithm-run publication";
constexpr std::string_view kRegistryCapabilities[] = {"knowledge", "provenance"};
// Runs and provenance are replaced together. Run records and events carry provenance UUIDs, so
// publishing one side alone would leave references that the other side does not hold.
constexpr ParticipantName kReplacedParticipants[] = {{"knowledge", "algorithm_run_events"},
                                                     {"knowledge", "algorithm_runs"},
                                                     {"provenance", "events"},
                                                     {"provenance", "lineage"}};

KwError must_not_be_nil(std::string_view name) {
  return KwError::validation(std::string(name) + " must not be nil");
}

// Translates the provenance module's error type into the engine's, so that its results can be used
// with the same early-return macros as the others.
template <typename T>
Result<T> converted(provenance::ProvenanceResult<T> r) {
  if (!r) return fail(provenance::provenance_error_to_api_error(r.error()));
  return std::move(*r);
}

// The UUID depends only on the operation, its kind and the participants, so the same publication
// built twice gets the same generation UUID. The order of the updates is part of the result, and
// changing it changes every UUID derived here.
Uuid registry_generation_uuid(const Uuid& operation_uuid, std::string_view kind,
                              const std::vector<storage::RequestParticipant>& participants) {
  Sha256Hasher hasher;
  hasher.update(kGenerationDomain);
  hasher.update(operation_uuid.span());
  hasher.update(kind);
  hash_request_participants(hasher, participants);
  return uuid_v8_from_digest(hasher.finish());
}

// The answer to a start of a run that is already recorded under the same descriptor.
KwError replay_refusal(const knowledge::AlgorithmRunSet& set, const Uuid& run_uuid) {
  const auto* terminal = knowledge::find_terminal_run_event(set, run_uuid);
  // A missing terminal event means only that no end was recorded. The run may still be working or
  // its process may be gone; in both cases it is not started again.
  if (terminal == nullptr) {
    return KwError::execution(
        "recorded algorithm run is already started and will not be dispatched twice");
  }
  if (terminal->state == AlgorithmRunState::kCompleted) {
    return KwError::api(ApiErrorCode::kResultNotRetained,
                        "completed algorithm result rows were not retained");
  }
  // The fallback code appears only when the terminal event was recorded without one.
  return KwError::execution("recorded algorithm run already terminated with " +
                            std::string(knowledge::algorithm_run_state_name(terminal->state)) +
                            " (" + terminal->error_code.value_or("KW_EXECUTION") + ")");
}

Status check_start_identities(const RecordedInvocationRequest& request) {
  if (request.operation_uuid.is_nil()) return fail(must_not_be_nil("operation_uuid"));
  // An absent actor is allowed, but one that is given must not be nil.
  if (request.actor_uuid && request.actor_uuid->is_nil()) {
    return fail(must_not_be_nil("actor_uuid"));
  }
  if (request.run_uuid.is_nil()) return fail(must_not_be_nil("run_uuid"));
  if (request.run_uuid.version() != 7) {
    return fail(KwError::validation("run_uuid must be UUIDv7"));
  }
  return ok();
}

}  // namespace

// Joins the family's verb and the algorithm's name with a dot. This text is stored in the run
// record and compared again by list_algorithm_runs, so a changed format would stop the filter from
// finding runs recorded earlier.
std::string algorithm_run_label(AlgorithmId id) {
  return std::string(family_verb(id.family)) + "." + std::string(algorithm_name(id));
}

// Builds the two provenance records that go with one run event. The event comes first because the
// lineage record refers to its provenance UUID and names the run as the event's output.
Result<RunStepRecords> run_step_records(const Uuid& operation_uuid,
                                        const std::optional<Uuid>& actor_uuid,
                                        int64_t recorded_at, const Uuid& run_uuid) {
  KW_ASSIGN_OR_RETURN(auto event,
                      converted(provenance::ProvenanceEvent::make(
                          operation_uuid, provenance::ProvenanceEventKind::kRecordAlgorithmRun,
                          actor_uuid, recorded_at)));
  KW_ASSIGN_OR_RETURN(auto lineage, converted(provenance::LineageRecord::make(
                                        event.provenance_uuid, run_uuid,
                                        provenance::LineageSubjectKind::kAlgorithmRun,
                                        provenance::LineageRole::kOutput, 0)));
  return RunStepRecords{std::move(event), std::move(lineage)};
}

Result<provenance::ProvenanceSet> merge_run_step_provenance(
    const storage::GenerationHandle& base, std::vector<RunStepRecords> steps) {
  std::vector<provenance::ProvenanceEvent> events;
  std::vector<provenance::LineageRecord> lineage;
  for (auto& step : steps) {
    events.push_back(std::move(step.event));
    lineage.push_back(std::move(step.lineage));
  }
  // The new records are validated as a set of their own before the committed ones are loaded, so a
  // bad step fails without that read.
  KW_ASSIGN_OR_RETURN(auto step_set, converted(provenance::validate_provenance_records(
                                         std::move(events), std::move(lineage))));
  KW_ASSIGN_OR_RETURN(auto committed, provenance::load_provenance_participants_shared(base));
  return converted(provenance::merge_provenance_records(*committed, step_set));
}

Result<knowledge::AlgorithmRunLease> start_algorithm_run(
    const KnotWright& engine, const RecordedInvocationRequest& request) {
  // Done before the write slot is taken, so a malformed request never waits for other writers.
  KW_TRY(check_start_identities(request));
  const auto& descriptor = request.descriptor;
  // Copied into a string because the run record keeps the descriptor in that form. The reuse check
  // below then compares the two byte for byte.
  const std::string descriptor_bytes(descriptor.canonical_bytes.begin(),
                                     descriptor.canonical_bytes.end());
  const auto& root = engine.generation.root;
  // Held from the load to the publication so a write of this engine cannot slip between them;
  // released on return, before the caller dispatches (the dispatch takes it itself).
  KW_ASSIGN_OR_RETURN(auto slot, acquire_write_slot(engine.write_coordinator));
  KW_ASSIGN_OR_RETURN(auto base, storage::resolve_current_generation(root));
  KW_ASSIGN_OR_RETURN(auto committed, knowledge::load_algorithm_run_participants(base));
  // A known run UUID always ends the call with an error. The same UUID with other descriptor bytes
  // is a conflict, while the same bytes lead to a refusal that tells whether the run is open,
  // completed or ended otherwise. Nothing has been written and no lease taken at this point.
  if (const auto* known = knowledge::find_algorithm_run(committed, request.run_uuid)) {
    if (known->descriptor != descriptor_bytes) {
      return fail(
          knowledge::transaction_conflict_error("run UUID was reused for a different descriptor"));
    }
    return fail(replay_refusal(committed, request.run_uuid));
  }
  // Held before the start is published, so no reconcile can find the run open and ownerless.
  KW_ASSIGN_OR_RETURN(auto lease, knowledge::AlgorithmRunLease::acquire(root, request.run_uuid));
  // Read once and used for the provenance event, the run record and the start event, so all three
  // carry the same time.
  KW_ASSIGN_OR_RETURN(const int64_t now, read_recorded_at(engine));

  KW_ASSIGN_OR_RETURN(auto step, run_step_records(request.operation_uuid, request.actor_uuid,
                                                  now, request.run_uuid));
  // Kept in a variable because the run record and the start event both need it, and step is moved
  // away further down.
  const Uuid provenance_uuid = step.event.provenance_uuid;
  KW_ASSIGN_OR_RETURN(
      auto run, to_engine_result(knowledge::AlgorithmRunRecord::make(
                    request.run_uuid,
                    algorithm_run_label({descriptor.verb, descriptor.algorithm}), 1,
                    descriptor.contract_version, descriptor_bytes,
                    descriptor.projection_fingerprint, provenance_uuid, now)));
  KW_ASSIGN_OR_RETURN(auto start, to_engine_result(knowledge::AlgorithmRunEvent::make(
                                      request.operation_uuid, request.run_uuid,
                                      AlgorithmRunState::kStarted, std::nullopt, std::nullopt,
                                      now, provenance_uuid)));
  // The new run and its start event are validated together as a small set of their own, and only
  // then merged with the committed runs.
  KW_ASSIGN_OR_RETURN(auto delta, to_engine_result(knowledge::validate_algorithm_runs(
                                      {std::move(run)}, {std::move(start)})));
  KW_ASSIGN_OR_RETURN(auto merged,
                      to_engine_result(knowledge::merge_algorithm_runs(committed, delta)));
  std::vector<RunStepRecords> steps;
  steps.push_back(std::move(step));
  KW_ASSIGN_OR_RETURN(auto provenance, merge_run_step_provenance(base, std::move(steps)));
  OperationArguments arguments("algorithm-run-start", request.operation_uuid);
  // The digest covers what the caller asked for: the operation, the run, the descriptor and the
  // actor. The recorded time is left out, so a repeated request has the same digest although the
  // clock has moved on.
  arguments.uuid(request.run_uuid).text(descriptor_bytes).uuid(request.actor_uuid);
  KW_TRY(publish_algorithm_run_registry(engine, base, request.operation_uuid, merged, provenance,
                                        "start", arguments.finish()));
  // The caller must hold on to the lease while the run is working. Once the owner is no longer
  // seen as alive, reconcile_once closes the open run as interrupted.
  return lease;
}

Status record_algorithm_run_terminal(const KnotWright& engine, const Uuid& run_uuid,
                                     AlgorithmRunState state,
                                     const std::optional<Sha256Digest>& result_fingerprint,
                                     const std::optional<std::string>& error_code,
                                     const std::optional<Uuid>& actor_uuid) {
  // A started event would leave the run open, so it is refused before the slot is taken.
  if (state == AlgorithmRunState::kStarted) {
    return fail(KwError::validation("algorithm-run terminal state must not be started"));
  }
  // Without it a write of this engine after the load would leave a completed run "started".
  KW_ASSIGN_OR_RETURN(auto slot, acquire_write_slot(engine.write_coordinator));
  KW_ASSIGN_OR_RETURN(auto base, storage::resolve_current_generation(engine.generation.root));
  KW_ASSIGN_OR_RETURN(auto committed, knowledge::load_algorithm_run_participants(base));
  // The first terminal event wins. If a run is recorded as completed, a later call that reports a
  // failure returns success and writes nothing, which makes repeated calls harmless.
  if (knowledge::find_terminal_run_event(committed, run_uuid) != nullptr) return ok();
  const auto* run = knowledge::find_algorithm_run(committed, run_uuid);
  if (run == nullptr) {
    return fail(KwError::api(ApiErrorCode::kNotFound, "algorithm run was not found"));
  }
  // A terminal event never shares its run's start, nor precedes it.
  RecordedAtFloor floor;
  floor.include(run->started_at);
  // The floor holds the run's start time, so a clock that was set back since the start cannot put
  // the end before it.
  KW_ASSIGN_OR_RETURN(const int64_t recorded_at, read_recorded_at(engine, floor));
  const Uuid event_uuid = knowledge::algorithm_run_terminal_event_uuid(
      run_uuid, state, result_fingerprint, error_code);
  // The event UUID doubles as the operation UUID of the provenance step and, below, of the
  // publication, so all three are tied to the same outcome.
  KW_ASSIGN_OR_RETURN(auto step, run_step_records(event_uuid, actor_uuid, recorded_at, run_uuid));
  KW_ASSIGN_OR_RETURN(auto event, to_engine_result(knowledge::AlgorithmRunEvent::make(
                                      event_uuid, run_uuid, state, result_fingerprint,
                                      error_code, recorded_at, step.event.provenance_uuid)));
  auto runs = committed.runs;
  auto events = committed.events;
  events.push_back(std::move(event));
  // The full set is validated again with the new event in it, so the event is checked against the
  // run it closes.
  KW_ASSIGN_OR_RETURN(auto updated, to_engine_result(knowledge::validate_algorithm_runs(
                                        std::move(runs), std::move(events))));
  std::vector<RunStepRecords> steps;
  steps.push_back(std::move(step));
  KW_ASSIGN_OR_RETURN(auto provenance, merge_run_step_provenance(base, std::move(steps)));
  // The event UUID is derived from the state, the result and the error code.
  OperationArguments arguments("algorithm-run-terminal", event_uuid);
  // The actor has to be added here because it is not among the values from which the event UUID is
  // made. Two calls that differ only in the actor would otherwise look the same.
  arguments.uuid(run_uuid).uuid(actor_uuid);
  return publish_algorithm_run_registry(engine, base, event_uuid, updated, provenance,
                                        "terminal", arguments.finish());
}

// The common last step of start, terminal and reconcile. The caller passes complete sets, not
// additions, because the four participants are replaced as a whole: a run missing from the given
// set would be missing from the new generation.
Status publish_algorithm_run_registry(const KnotWright& engine,
                                      const storage::GenerationHandle& base,
                                      const Uuid& operation_uuid,
                                      const knowledge::AlgorithmRunSet& runs,
                                      const provenance::ProvenanceSet& provenance,
                                      std::string_view operation_kind,
                                      std::optional<Sha256Digest> arguments) {
  // The base is checked before any encoding, so a stale one fails without that work.
  KW_TRY(check_knowledge_write_base(engine, base, kRegistryCapabilities, kGenerationChanged));
  KnowledgePublication publication;
  publication.operation_uuid = operation_uuid;
  publication.replaced = kReplacedParticipants;
  KW_ASSIGN_OR_RETURN(publication.participants,
                      knowledge::encode_algorithm_run_participants(runs));
  KW_ASSIGN_OR_RETURN(auto staged_provenance,
                      provenance::stage_provenance_update(base, provenance));
  for (auto& p : staged_provenance) publication.participants.push_back(std::move(p));
  // The generation UUID is given as a function because it depends on the final participants in
  // sorted order, which are not ready yet. The lambda captures by reference, so it must not be
  // called after this function has returned.
  publication.generation_uuid = [&](const std::vector<storage::RequestParticipant>& sorted) {
    return registry_generation_uuid(operation_uuid, operation_kind, sorted);
  };
  // Start and terminal pass a digest of their arguments, while reconcile_once leaves the parameter
  // out.
  publication.arguments = arguments;
  publication.generation_changed = kGenerationChanged;
  // Callers here need only success or failure, so the value of a successful publication is
  // dropped.
  KW_TRY(publish_knowledge_generation(engine, base, std::move(publication)));
  return ok();
}

}  // namespace kw::api
