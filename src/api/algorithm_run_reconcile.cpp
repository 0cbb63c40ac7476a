/*
 * Closes runs whose owner is gone by publishing a new project generation with an interrupted event
 * for each. One attempt resolves the current generation, collects open runs without a live lease,
 * builds event, provenance and lineage records for them and hands the rewritten event table to the
 * publisher. The publisher replaces the run events and provenance, carries over the other
 * participants, then stages, validates and publishes. The engine's generation UUID is moved only
 * once a publication has succeeded. If the generation changed meanwhile, the whole attempt is
 * repeated once from a fresh read.
 */
#include "api/algorithm_run_reconcile.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "api/graph_publication.h"
#include "contract/fingerprint.h"
#include "contract/sha256.h"
#include "knowledge/algorithm_runs.h"
#include "provenance/provenance_participants.h"
#include "storage/project/participant_staging.h"
#include "storage/project/participants.h"
#include "storage/project/publication.h"

namespace kw::api {

namespace {

constexpr std::string_view kGenerationDomain = "knotwright-algorithm-run-generation/1";

// reconcile_algorithm_runs retries on this error code, so the two must stay in step.
KwError generation_changed() {
  return KwError::project(ProjectErrorCode::kIdempotencyConflict,
                          "project generation changed before algorithm-run publication");
}

template <typename T>
Result<T> converted(provenance::ProvenanceResult<T> r) {
  if (!r) return fail(provenance::provenance_error_to_api_error(r.error()));
  return std::move(*r);
}

// The UUID is a digest of the operation, the kind and the participants, with no clock or random
// value passed in. The caller sorts the participants first, so the order in which they were
// gathered does not matter.
Uuid registry_generation_uuid(const Uuid& operation_uuid, std::string_view kind,
                              const std::vector<storage::RequestParticipant>& participants) {
  Sha256Hasher hasher;
  hasher.update(kGenerationDomain);
  hasher.update(operation_uuid.span());
  hasher.update(kind);
  hash_request_participants(hasher, participants);
  return uuid_v8_from_digest(hasher.finish());
}

Status set_generation(const KnotWright& engine, const Uuid& uuid) {
  KW_ASSIGN_OR_RETURN(auto guard, engine.lock_generation_uuid());
  *guard = uuid;
  return ok();
}

// Stops at the maximum, where adding 1 would be signed overflow: 1000 gives 1001, the largest
// value stays itself.
int64_t after(int64_t micros) {
  return micros == std::numeric_limits<int64_t>::max() ? micros : micros + 1;
}

// One attempt over the project's current generation.
Status reconcile_once(const KnotWright& engine) {
  const auto& root = engine.generation.root;
  KW_ASSIGN_OR_RETURN(auto current, storage::resolve_current_generation(root));
  // Here a missing capability means there is nothing to close, whereas the publisher reports it as
  // an error.
  if (!storage::require_capability(current, "knowledge", 1) ||
      !storage::require_capability(current, "provenance", 1)) {
    return ok();
  }
  KW_ASSIGN_OR_RETURN(const auto set, knowledge::load_algorithm_run_participants(current));
  std::vector<knowledge::InterruptedEvent> closing;
  std::vector<provenance::ProvenanceEvent> events;
  std::vector<provenance::LineageRecord> lineage;
  for (const auto& run : set.open_runs()) {
    KW_ASSIGN_OR_RETURN(const bool alive, knowledge::AlgorithmRunLease::owner_alive(root,
                                                                                    run.run_uuid));
    if (alive) continue;
    const Uuid event_uuid = knowledge::algorithm_run_terminal_event_uuid(
        run.run_uuid, knowledge::AlgorithmRunState::kInterrupted, std::nullopt,
        std::string("KW_INTERRUPTED"));
    // The moment of interruption is not known here, so the event takes the first microsecond after
    // the start. Unlike a clock reading, this gives the same value when the attempt is repeated.
    const int64_t recorded_at = after(run.started_at);
    KW_ASSIGN_OR_RETURN(
        auto event,
        converted(provenance::ProvenanceEvent::make(
            event_uuid, provenance::ProvenanceEventKind::kRecordAlgorithmRun, std::nullopt,
            recorded_at)));
    KW_ASSIGN_OR_RETURN(auto record, converted(provenance::LineageRecord::make(
                                         event.provenance_uuid, run.run_uuid,
                                         provenance::LineageSubjectKind::kAlgorithmRun,
                                         provenance::LineageRole::kOutput, 0)));
    // Filled before the moves below, since event.provenance_uuid is read here.
    closing.push_back({event_uuid, run.run_uuid, recorded_at, event.provenance_uuid});
    events.push_back(std::move(event));
    lineage.push_back(std::move(record));
  }
  // Without this return, a call with nothing to close would still go on to publish.
  if (closing.empty()) return ok();

  KW_ASSIGN_OR_RETURN(auto step, converted(provenance::validate_provenance_records(
                                     std::move(events), std::move(lineage))));
  KW_ASSIGN_OR_RETURN(auto committed, provenance::load_provenance_participants(current));
  // The publisher replaces the provenance tables as a whole, so the new records are merged with
  // the committed ones; passing the new step alone would drop the earlier history.
  KW_ASSIGN_OR_RETURN(auto merged,
                      converted(provenance::merge_provenance_records(committed, step)));

  // Interrupted events of earlier reconciles take part too, so the identity follows the set.
  std::vector<Uuid> interrupted;
  for (const auto& e : set.events) {
    if (e.state ==
        knowledge::algorithm_run_state_name(knowledge::AlgorithmRunState::kInterrupted)) {
      interrupted.push_back(e.event_uuid);
    }
  }
  for (const auto& e : closing) interrupted.push_back(e.event_uuid);
  const Uuid operation_uuid = knowledge::algorithm_run_recovery_operation_uuid(interrupted);
  storage::RequestParticipant table;
  table.capability_id = "knowledge";
  table.capability_version = 1;
  table.record_family_id = "algorithm_run_events";
  table.record_version = 1;
  table.encoding = storage::ParticipantEncoding::kParquet;
  KW_ASSIGN_OR_RETURN(table.bytes, knowledge::append_interrupted_events(set, closing));
  table.schema_fingerprint = set.events_schema_fingerprint;
  // The bytes hold the old events as well as the new ones, so the count must too: 7 stored and 2
  // closing make 9.
  table.row_count = set.events.size() + closing.size();
  return publish_algorithm_run_registry(engine, current, operation_uuid, std::move(table),
                                        merged, "reconcile");
}

}  // namespace

Status publish_algorithm_run_registry(const KnotWright& engine,
                                      const storage::GenerationHandle& base,
                                      const Uuid& operation_uuid,
                                      storage::RequestParticipant events,
                                      const provenance::ProvenanceSet& provenance,
                                      std::string_view operation_kind) {
  KW_TRY(storage::verify_participant_inventory(base));
  KW_TRY(storage::require_capability(base, "knowledge", 1));
  KW_TRY(storage::require_capability(base, "provenance", 1));
  {
    // The block releases the lock before staging begins, and set_generation takes it again at the
    // end. A change in between is reported through parent_changed below.
    KW_ASSIGN_OR_RETURN(auto guard, engine.lock_generation_uuid());
    if (*guard != base.generation_uuid) return fail(generation_changed());
  }
  // These families are left out of the carry-over because new versions are added below; otherwise
  // they would appear twice.
  const ParticipantName replaced[] = {{"provenance", "events"},
                                      {"provenance", "lineage"},
                                      {"knowledge", "algorithm_run_events"}};
  KW_ASSIGN_OR_RETURN(auto participants, carry_over_participants(base, replaced));
  participants.push_back(std::move(events));
  KW_ASSIGN_OR_RETURN(auto staged_provenance,
                      provenance::stage_provenance_participants(provenance));
  for (auto& p : staged_provenance) participants.push_back(std::move(p));
  // The order must be settled before the generation UUID is computed, as the digest runs over this
  // list.
  std::sort(participants.begin(), participants.end(), [](const auto& a, const auto& b) {
    if (a.capability_id != b.capability_id) return a.capability_id < b.capability_id;
    return a.record_family_id < b.record_family_id;
  });

  storage::PublicationRequest request;
  request.transaction_uuid = operation_uuid;
  request.capabilities = storage::list_capabilities(base);
  request.generation_uuid = registry_generation_uuid(operation_uuid, operation_kind, participants);
  request.participants = std::move(participants);
  const auto& root = base.root;
  KW_ASSIGN_OR_RETURN(auto staged, storage::stage_participant_file(root, request));
  // A receipt instead of a transaction leaves nothing to validate or publish, so the engine just
  // adopts the generation it names.
  if (auto* receipt = std::get_if<storage::PublicationReceipt>(&staged)) {
    return set_generation(engine, receipt->generation_uuid);
  }
  storage::PublisherContext context;
  // The same error as in the early check, so a late change also leads to the retry.
  context.parent_changed = [] { return generation_changed(); };
  KW_ASSIGN_OR_RETURN(auto validated,
                      storage::validate_staged_publication(
                          std::move(std::get<storage::PublicationTransaction>(staged)),
                          base.generation_uuid, context));
  KW_ASSIGN_OR_RETURN(auto published, storage::publish_generation(std::move(validated)));
  return set_generation(engine, published.generation_uuid);
}

// The second attempt resolves the generation, the open runs and their leases anew, because a table
// prepared for the old base does not fit the new one. Other errors and a second conflict go to the
// caller unchanged.
Status reconcile_algorithm_runs(const KnotWright& engine) {
  auto first = reconcile_once(engine);
  if (first || !first.error().is_project(ProjectErrorCode::kIdempotencyConflict)) return first;
  return reconcile_once(engine);
}

}  // namespace kw::api
