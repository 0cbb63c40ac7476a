// The embedding refresh configuration of a project and the empty refresh scheduler an engine
// starts with.
#pragma once

#include <filesystem>

#include "contract/error.h"
#include "storage/records/refresh_document.h"
#include "storage/records/search_storage_error.h"
#include "storage/refresh/embedding_scheduler.h"

namespace kw::storage {

// The engine's bounds: a fixed queue of 1024 lineages in 2048 inspected entries, the job count
// and debounce of the project policy.
SchedulerLimits scheduler_limits_for(const RefreshProjectPolicy& policy);

// `embeddings/refresh.json` under the project root, with the fixed reader limits; an absent file
// gives the default policy.
Result<RefreshDocument> load_embedding_refresh_document(const std::filesystem::path& project);
Result<RefreshProjectPolicy> load_embedding_refresh_config(const std::filesystem::path& project);
Result<EmbeddingScheduler> load_embedding_refresh_state(const std::filesystem::path& project);

}  // namespace kw::storage
