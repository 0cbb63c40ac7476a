/*
 * Cuts answers out of a family that was encoded whole: a page gathers one-row slices at the given
 * positions and joins them, while a single-row read slices once. The paged path counts in
 * positions, not in table rows, so its window and its token stay right when the positions skip
 * rows. The lookup path resolves the generation itself and hands it to the caller's function,
 * which loads, searches and encodes.
 */
#include "api/knowledge/knowledge_reads.h"

#include <arrow/api.h>

#include <optional>
#include <string>
#include <vector>

#include "knowledge/knowledge_participants.h"

namespace kw::api {

Result<std::shared_ptr<arrow::RecordBatch>> page_knowledge_rows(
    const arrow::RecordBatch& family, std::span<const int64_t> positions,
    const std::shared_ptr<arrow::Schema>& schema, const Uuid& generation,
    const invocation::PageRequest& page) {
  KW_ASSIGN_OR_RETURN(const auto window,
                      invocation::resolve_page_window(page, generation, positions.size()));
  std::vector<std::shared_ptr<arrow::RecordBatch>> rows;
  rows.reserve(window.end - window.start);
  for (uint64_t i = window.start; i < window.end; ++i) {
    rows.push_back(family.Slice(positions[i], 1));
  }
  // The schema goes along because an empty window leaves no row to take it from.
  KW_ASSIGN_OR_RETURN(auto batch, knowledge::concat_result_batches(rows, schema));
  std::optional<std::string> token;
  // With 5 positions and a window from 2 to 4, the token carries 4, the first position not yet
  // returned.
  if (window.end < positions.size()) {
    token = invocation::encode_page_token_v1(generation, window.end);
  }
  return knowledge::attach_next_page_token(batch, token);
}

KwError nil_argument_error(std::string_view name) {
  return KwError::validation(std::string(name) + " must not be nil");
}

KwError not_found_error(std::string_view subject) {
  return KwError::api(ApiErrorCode::kNotFound, std::string(subject) + " was not found");
}

Result<std::shared_ptr<arrow::RecordBatch>> family_row(
    knowledge::KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> encoded, int64_t position) {
  KW_ASSIGN_OR_RETURN(auto batch, knowledge::to_engine_result(std::move(encoded)));
  return batch->Slice(position, 1);
}

Result<std::shared_ptr<arrow::RecordBatch>> lookup_knowledge_row(
    const KnotWright& engine, const CancellationToken* cancellation,
    const std::function<Result<FamilyRow>(const storage::GenerationHandle&)>& find) {
  // A null token skips both checks.
  if (cancellation != nullptr) KW_TRY(invocation::check_cancellation(*cancellation));
  KW_ASSIGN_OR_RETURN(auto generation, engine.resolve_read_generation());
  KW_ASSIGN_OR_RETURN(auto found, find(generation));
  if (cancellation != nullptr) KW_TRY(invocation::check_cancellation(*cancellation));
  return found.family->Slice(found.position, 1);
}

}  // namespace kw::api
