// How a provider refresh ended, as the refresh document records it: an outcome code
// derived from the failure alone (engine, search storage or provider error), then written for the
// space's lineage and published with the graph workspace.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "api/embeddings/provider_operation_error.h"
#include "api/engine/engine.h"
#include "contract/hashing/sha256.h"
#include "storage/embeddings/embedding_source.h"

namespace kw::api {

enum class RefreshOutcomeCode : uint8_t {
  kProvider = 0,
  kValidation = 1,
  kResourceExhausted = 2,
  kStorage = 3,
  kConcurrentMutation = 4,
  kIncompatible = 5,
  kCorrupt = 6,
  kUnavailable = 7,
  kSucceeded = 8,
  kCancelled = 9,
};

RefreshOutcomeCode refresh_outcome_code(const ProviderOperationError& error);

// "succeeded", "cancelled" or "failed"; the failure class only for "failed".
std::string_view refresh_outcome_status(RefreshOutcomeCode code);
std::optional<std::string_view> refresh_failure_class(RefreshOutcomeCode code);

// An engine or provider error becomes "search artifact build failed: {its text}"; a search
// storage error passes unchanged.
storage::SearchStorageError build_failure_from(const ProviderOperationError& error);

// The refresh document under the graph workspace gets the outcome, then the workspace is
// published. A failure's recording never fails the caller: its own errors are dropped.
void record_refresh_failure(const KnotWright& engine, const Sha256Digest& compatibility_id,
                            const storage::EmbeddingSource& attempt,
                            const ProviderOperationError& error);
ProviderOperationResult<void> record_refresh_success(const KnotWright& engine,
                                                     const Sha256Digest& compatibility_id,
                                                     const storage::EmbeddingSource& attempt,
                                                     RefreshOutcomeCode code);

}  // namespace kw::api
