#include "storage/refresh/refresh_state.h"

namespace kw::storage {

Result<RefreshProjectPolicy> load_embedding_refresh_config(const std::filesystem::path& project) {
  const RefreshLimits limits{262'144, 1'024, 10'000};
  auto document = load_refresh_document(project / "embeddings" / "refresh.json", limits);
  if (!document) return fail(search_storage_error_to_api(document.error()));
  return document->project;
}

Result<EmbeddingRefreshState> load_embedding_refresh_state(const std::filesystem::path& project) {
  KW_ASSIGN_OR_RETURN(const RefreshProjectPolicy policy, load_embedding_refresh_config(project));
  EmbeddingRefreshState state;
  state.limits.in_flight_lineages = policy.max_concurrent_jobs;
  state.limits.debounce = std::chrono::milliseconds(policy.debounce_millis);
  return state;
}

}  // namespace kw::storage
