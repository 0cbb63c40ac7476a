/*
 * Answers reads of recorded algorithm runs and their events from the current read generation. Each
 * read loads the run participants once, notes the positions of the matching records, encodes the
 * full set into one batch and picks rows by position. This relies on the encoders writing one row
 * per record in set order. The listing reads pass their rows to a shared paging step, which cuts
 * the window and attaches the token for the rest.
 */
#include "api/algorithm_run_reads.h"

#include <arrow/api.h>

#include <optional>
#include <string>
#include <vector>

#include "api/algorithm_run_registry.h"
#include "api/engine.h"
#include "knowledge/algorithm_runs.h"
#include "knowledge/knowledge_participants.h"

namespace kw::api {

namespace {

KwError run_not_found() {
  return KwError::api(ApiErrorCode::kNotFound, "algorithm run was not found");
}

Status require_run_uuid(const Uuid& run_uuid) {
  if (run_uuid.is_nil()) return fail(KwError::validation("run_uuid must not be nil"));
  return ok();
}

// Slices share the batch's buffers, so no values are copied. One row per batch lets the pager
// treat a batch index as a row offset.
std::vector<std::shared_ptr<arrow::RecordBatch>> rows_at(const arrow::RecordBatch& batch,
                                                         const std::vector<int64_t>& positions) {
  std::vector<std::shared_ptr<arrow::RecordBatch>> rows;
  rows.reserve(positions.size());
  for (const int64_t i : positions) rows.push_back(batch.Slice(i, 1));
  return rows;
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> page_algorithm_run_records(
    std::span<const std::shared_ptr<arrow::RecordBatch>> rows,
    const std::shared_ptr<arrow::Schema>& schema, const Uuid& generation,
    const invocation::PageRequest& page) {
  KW_ASSIGN_OR_RETURN(const auto window,
                      invocation::resolve_page_window(page, generation, rows.size()));
  // The schema is passed separately because an empty window has no batch to take it from.
  KW_ASSIGN_OR_RETURN(auto batch, knowledge::concat_result_batches(
                                      rows.subspan(window.start, window.end - window.start),
                                      schema));
  std::optional<std::string> token;
  // The token is made from the generation and the next offset. Of 5 rows, the window [2, 4) gives
  // a token for 4, while [4, 5) reaches the end and gives none. The offset counts filtered rows
  // and the filter is not part of the token, so a caller must repeat the same filter.
  if (window.end < rows.size()) token = invocation::encode_page_token_v1(generation, window.end);
  return knowledge::attach_next_page_token(batch, token);
}

Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::algorithm_run(
    const Uuid& run_uuid, const CancellationToken* cancellation) const {
  KW_TRY(require_run_uuid(run_uuid));
  // A null pointer means that the call runs without cancellation checks here.
  if (cancellation != nullptr) KW_TRY(invocation::check_cancellation(*cancellation));
  KW_ASSIGN_OR_RETURN(auto generation, resolve_read_generation());
  KW_ASSIGN_OR_RETURN(auto set, knowledge::load_algorithm_run_participants(generation));
  std::optional<int64_t> position;
  for (size_t i = 0; i < set.runs.size(); ++i) {
    if (set.runs[i].run_uuid == run_uuid) position = static_cast<int64_t>(i);
  }
  if (!position) return fail(run_not_found());
  // Checked again because the encoding covers the whole set, not just the run found.
  if (cancellation != nullptr) KW_TRY(invocation::check_cancellation(*cancellation));
  KW_ASSIGN_OR_RETURN(auto batch,
                      knowledge::to_engine_result(knowledge::encode_algorithm_runs(set.runs)));
  return batch->Slice(*position, 1);
}

Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::list_algorithm_runs(
    const std::optional<AlgorithmId>& algorithm, const invocation::PageRequest& page) const {
  KW_ASSIGN_OR_RETURN(auto generation, resolve_read_generation());
  KW_ASSIGN_OR_RETURN(auto set, knowledge::load_algorithm_run_participants(generation));
  const std::optional<std::string> label =
      algorithm ? std::optional(algorithm_run_label(*algorithm)) : std::nullopt;
  std::vector<int64_t> kept;
  for (size_t i = 0; i < set.runs.size(); ++i) {
    // Without an algorithm every run is kept; a label that matches nothing leaves an empty list,
    // not a not-found error.
    if (!label || set.runs[i].algorithm == *label) kept.push_back(static_cast<int64_t>(i));
  }
  KW_ASSIGN_OR_RETURN(auto batch,
                      knowledge::to_engine_result(knowledge::encode_algorithm_runs(set.runs)));
  return page_algorithm_run_records(rows_at(*batch, kept), knowledge::algorithm_run_schema(),
                                    generation.generation_uuid, page);
}

Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::algorithm_run_events(
    const Uuid& run_uuid, const invocation::PageRequest& page) const {
  KW_TRY(require_run_uuid(run_uuid));
  KW_ASSIGN_OR_RETURN(auto generation, resolve_read_generation());
  KW_ASSIGN_OR_RETURN(auto set, knowledge::load_algorithm_run_participants(generation));
  // Looked up among the runs rather than the events, so a known run with no events is told apart
  // from an unknown one.
  if (knowledge::find_algorithm_run(set, run_uuid) == nullptr) return fail(run_not_found());
  std::vector<int64_t> kept;
  for (size_t i = 0; i < set.events.size(); ++i) {
    if (set.events[i].run_uuid == run_uuid) kept.push_back(static_cast<int64_t>(i));
  }
  KW_ASSIGN_OR_RETURN(auto batch, knowledge::to_engine_result(
                                      knowledge::encode_algorithm_run_events(set.events)));
  return page_algorithm_run_records(rows_at(*batch, kept),
                                    knowledge::algorithm_run_event_schema(),
                                    generation.generation_uuid, page);
}

}  // namespace kw::api
