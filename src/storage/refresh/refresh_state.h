// The embedding refresh configuration of a project and the empty refresh scheduler an engine
// starts with.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "contract/error.h"
#include "storage/records/refresh_document.h"
#include "storage/records/search_storage_error.h"

namespace kw::storage {

struct EmbeddingSchedulerLimits {
  uint64_t queued_lineages = 1024;
  uint64_t in_flight_lineages = 2;
  uint64_t inspected_entries = 2048;
  std::chrono::milliseconds debounce{500};
};

// The scheduler state of one engine: its limits and, until a write notices it, nothing queued.
struct EmbeddingRefreshState {
  EmbeddingSchedulerLimits limits;
};

// `embeddings/refresh.json` under the project root, with the fixed reader limits; an absent file
// gives the default policy.
Result<RefreshProjectPolicy> load_embedding_refresh_config(const std::filesystem::path& project);
Result<EmbeddingRefreshState> load_embedding_refresh_state(const std::filesystem::path& project);

}  // namespace kw::storage
