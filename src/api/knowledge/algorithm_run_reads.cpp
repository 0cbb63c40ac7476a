// The recorded-run reads of `KnotWright`, in the knowledge read frames.
#include <arrow/api.h>

#include <optional>
#include <string>
#include <vector>

#include "api/knowledge/algorithm_run_registry.h"
#include "api/engine/engine.h"
#include "api/knowledge/knowledge_reads.h"
#include "knowledge/runs/algorithm_runs.h"

namespace kw::api {

namespace {

KwError run_not_found() {
  return KwError::api(ApiErrorCode::kNotFound, "algorithm run was not found");
}

// Runs before a generation is resolved, so a nil UUID is reported as a validation error and not as
// a run that was not found.
Status require_run_uuid(const Uuid& run_uuid) {
  if (run_uuid.is_nil()) return fail(KwError::validation("run_uuid must not be nil"));
  return ok();
}

}  // namespace

// The callback gives back the batch of all runs together with the position of the wanted one, and
// lookup_knowledge_row does the rest.
Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::algorithm_run(
    const Uuid& run_uuid, const CancellationToken* cancellation) const {
  KW_TRY(require_run_uuid(run_uuid));
  return lookup_knowledge_row(
      *this, cancellation, [&](const storage::GenerationHandle& generation) -> Result<FamilyRow> {
        KW_ASSIGN_OR_RETURN(auto set, knowledge::load_algorithm_run_participants(generation));
        std::optional<int64_t> position;
        for (size_t i = 0; i < set.runs.size(); ++i) {
          // The index in set.runs doubles as the row number in the encoded batch, so this depends
          // on the encoder writing one row per run in the same order.
          if (set.runs[i].run_uuid == run_uuid) position = static_cast<int64_t>(i);
        }
        if (!position) return fail(run_not_found());
        KW_ASSIGN_OR_RETURN(auto batch, knowledge::to_engine_result(
                                            knowledge::encode_algorithm_runs(set.runs)));
        return FamilyRow{std::move(batch), *position};
      });
}

Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::list_algorithm_runs(
    const std::optional<AlgorithmId>& algorithm, const invocation::PageRequest& page) const {
  KW_ASSIGN_OR_RETURN(auto generation, resolve_read_generation());
  KW_ASSIGN_OR_RETURN(auto set, knowledge::load_algorithm_run_participants(generation));
  // The filter compares text, using the same label function that start_algorithm_run uses when it
  // records a run. Without an algorithm, every run is kept.
  const std::optional<std::string> label =
      algorithm ? std::optional(algorithm_run_label(*algorithm)) : std::nullopt;
  std::vector<int64_t> kept;
  for (size_t i = 0; i < set.runs.size(); ++i) {
    if (!label || set.runs[i].algorithm == *label) kept.push_back(static_cast<int64_t>(i));
  }
  // All runs are encoded, not just the kept ones, because kept holds positions in the full set.
  // Encoding a filtered list would make those positions point at the wrong rows.
  KW_ASSIGN_OR_RETURN(auto batch,
                      knowledge::to_engine_result(knowledge::encode_algorithm_runs(set.runs)));
  return page_knowledge_rows(*batch, kept, knowledge::algorithm_run_schema(),
                             generation.generation_uuid, page);
}

Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::algorithm_run_events(
    const Uuid& run_uuid, const invocation::PageRequest& page) const {
  KW_TRY(require_run_uuid(run_uuid));
  KW_ASSIGN_OR_RETURN(auto generation, resolve_read_generation());
  KW_ASSIGN_OR_RETURN(auto set, knowledge::load_algorithm_run_participants(generation));
  // Without this check an unknown run would give an empty page, which could not be told apart from
  // a run that has no matching events.
  if (knowledge::find_algorithm_run(set, run_uuid) == nullptr) return fail(run_not_found());
  std::vector<int64_t> kept;
  for (size_t i = 0; i < set.events.size(); ++i) {
    // The positions refer to the full event list, which is encoded whole below, and the order of
    // the events is preserved.
    if (set.events[i].run_uuid == run_uuid) kept.push_back(static_cast<int64_t>(i));
  }
  KW_ASSIGN_OR_RETURN(auto batch, knowledge::to_engine_result(
                                      knowledge::encode_algorithm_run_events(set.events)));
  return page_knowledge_rows(*batch, kept, knowledge::algorithm_run_event_schema(),
                             generation.generation_uuid, page);
}

}  // namespace kw::api
