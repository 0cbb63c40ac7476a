/*
 * Finds recorded runs that are still open but have no living owner, and publishes an interrupted
 * event for each of them in one new generation. Each attempt resolves the current generation,
 * collects the closing events with their provenance, adds them to the existing events and hands
 * the whole set to the registry publication. Event UUIDs and times come from the recorded runs and
 * not from a clock or a random source, so a repeated attempt over the same runs builds the same
 * events.
 */
#include "api/knowledge/algorithm_run_reconcile.h"

#include <limits>
#include <utility>
#include <vector>

#include "api/knowledge/algorithm_run_registry.h"
#include "api/knowledge/knowledge_publication.h"
#include "knowledge/runs/algorithm_runs.h"
#include "storage/project/publication/participants.h"

namespace kw::api {

namespace {

using knowledge::AlgorithmRunState;

// One attempt over the project's current generation.
Status reconcile_once(const KnotWright& engine) {
  const auto& root = engine.generation.root;
  KW_ASSIGN_OR_RETURN(auto current, storage::resolve_current_generation(root));
  if (!storage::require_capability(current, "knowledge", 1) ||
      !storage::require_capability(current, "provenance", 1)) {
    return ok();
  }
  KW_ASSIGN_OR_RETURN(const auto set, knowledge::load_algorithm_run_participants(current));
  const std::string code = "KW_INTERRUPTED";
  std::vector<knowledge::AlgorithmRunEvent> closing;
  std::vector<RunStepRecords> steps;
  for (const auto& run : knowledge::open_algorithm_runs(set)) {
    // A failed lease check ends the whole attempt before anything is published; it is not taken to
    // mean that the owner is gone.
    KW_ASSIGN_OR_RETURN(const bool alive,
                        knowledge::AlgorithmRunLease::owner_alive(root, run.run_uuid));
    if (alive) continue;
    const Uuid event_uuid = knowledge::algorithm_run_terminal_event_uuid(
        run.run_uuid, AlgorithmRunState::kInterrupted, std::nullopt, code);
    const int64_t recorded_at = one_after(run.started_at);
    // The provenance step is built first because the event made next must carry its provenance
    // UUID. The event's own UUID serves as the operation UUID of the step, and no actor is named.
    KW_ASSIGN_OR_RETURN(auto step,
                        run_step_records(event_uuid, std::nullopt, recorded_at, run.run_uuid));
    KW_ASSIGN_OR_RETURN(auto event,
                        knowledge::to_engine_result(knowledge::AlgorithmRunEvent::make(
                            event_uuid, run.run_uuid, AlgorithmRunState::kInterrupted,
                            std::nullopt, code, recorded_at, step.event.provenance_uuid)));
    closing.push_back(std::move(event));
    steps.push_back(std::move(step));
  }
  // With nothing to close, no generation is published, so opening a project repeatedly does not
  // add empty ones.
  if (closing.empty()) return ok();

  // Interrupted events of earlier reconciles take part too, so the identity follows the set.
  std::vector<Uuid> interrupted;
  for (const auto& e : set.events) {
    if (e.state == AlgorithmRunState::kInterrupted) interrupted.push_back(e.event_uuid);
  }
  // The UUIDs are copied before the loop below moves the events out of closing.
  for (const auto& e : closing) interrupted.push_back(e.event_uuid);
  auto events = set.events;
  for (auto& e : closing) events.push_back(std::move(e));
  KW_ASSIGN_OR_RETURN(auto updated, knowledge::to_engine_result(knowledge::validate_algorithm_runs(
                                        set.runs, std::move(events))));
  KW_ASSIGN_OR_RETURN(auto provenance, merge_run_step_provenance(current, std::move(steps)));
  const Uuid operation_uuid = knowledge::algorithm_run_recovery_operation_uuid(interrupted);
  return publish_algorithm_run_registry(engine, current, operation_uuid, updated, provenance,
                                        "reconcile");
}

}  // namespace

Status reconcile_algorithm_runs(const KnotWright& engine) {
  auto first = reconcile_once(engine);
  // An idempotency conflict is retried once, and the retry resolves the current generation and
  // reads the runs again. Any other error, or a second conflict, goes back to the caller.
  if (first || !first.error().is_project(ProjectErrorCode::kIdempotencyConflict)) return first;
  return reconcile_once(engine);
}

}  // namespace kw::api
