// The refresh policy of the project and of each space, and the inspection of a space's refresh
// state beside this process's worker counters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/embeddings/embedding_freshness_report.h"
#include "contract/error.h"
#include "storage/records/refresh_document.h"

namespace kw::api {

struct KnotWright;

struct RefreshWorkerReport {
  bool shutdown = false;
  uint64_t queued_lineages = 0;  // follow-ups included
  uint64_t in_flight_lineages = 0;
  bool selected_lineage_queued = false;
  bool selected_lineage_in_flight = false;
  uint64_t coalesced_notices = 0;
  uint64_t succeeded = 0;
  uint64_t failed = 0;
  uint64_t cancelled = 0;
};

struct EmbeddingRefreshReport {
  std::string compatibility_id;
  storage::RefreshProjectPolicy project_policy;
  std::optional<storage::RefreshSpacePolicy> space_policy;
  storage::RefreshProjectPolicy resolved_policy;
  std::optional<storage::RefreshOutcome> last_outcome;
  std::optional<EmbeddingFreshnessReport> freshness;  // none without an active generation
  RefreshWorkerReport worker;
};

// Clears the override, or sets one of at least one field.
struct RefreshSpacePolicyRequest {
  bool clear = false;
  std::optional<bool> proactive;
  std::optional<uint64_t> debounce_millis;
};

Result<EmbeddingRefreshReport> inspect_embedding_refresh(const KnotWright& engine,
                                                         const std::optional<std::string>& name);
Result<storage::RefreshProjectPolicy> embedding_refresh_project_policy(const KnotWright& engine);
// Refused while this process has queued or running refresh work; the scheduler starts afresh
// with the new bounds.
Result<storage::RefreshProjectPolicy> set_embedding_refresh_project_policy(
    const KnotWright& engine, const storage::RefreshProjectPolicy& policy);
Result<EmbeddingRefreshReport> set_embedding_refresh_space_policy(
    const KnotWright& engine, const std::optional<std::string>& name,
    const RefreshSpacePolicyRequest& request);

}  // namespace kw::api
