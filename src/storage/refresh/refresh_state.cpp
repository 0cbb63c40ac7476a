/*
 * Builds an engine's starting scheduler in a chain: the refresh document is read, its project
 * policy is taken out, and the limits derived from it are validated.
 */
#include "storage/refresh/refresh_state.h"

namespace kw::storage {

SchedulerLimits scheduler_limits_for(const RefreshProjectPolicy& policy) {
  // The values follow the field order of SchedulerLimits. Validation accepts at most 1024
  // concurrent jobs, since 1024 + 1024 just fits the 2048 inspected entries.
  return SchedulerLimits{1024, policy.max_concurrent_jobs, 2048,
                         SchedulerTime::from_millis(policy.debounce_millis)};
}

Result<RefreshDocument> load_embedding_refresh_document(const std::filesystem::path& project) {
  const RefreshLimits limits{262'144, 1'024, 10'000};
  auto document = load_refresh_document(project / "embeddings" / "refresh.json", limits);
  if (!document) return fail(search_storage_error_to_api(document.error()));
  return std::move(*document);
}

Result<RefreshProjectPolicy> load_embedding_refresh_config(const std::filesystem::path& project) {
  KW_ASSIGN_OR_RETURN(const RefreshDocument document, load_embedding_refresh_document(project));
  return document.project;
}

Result<EmbeddingScheduler> load_embedding_refresh_state(const std::filesystem::path& project) {
  KW_ASSIGN_OR_RETURN(const RefreshProjectPolicy policy, load_embedding_refresh_config(project));
  auto scheduler = validate_scheduler_limits(scheduler_limits_for(policy));
  // Storage errors become API errors here, for example when the policy gives zero jobs or a zero
  // debounce.
  if (!scheduler) return fail(search_storage_error_to_api(scheduler.error()));
  return std::move(*scheduler);
}

}  // namespace kw::storage
