// The writer of embeddings/refresh.json: each change is one read-modify-write under
// embeddings/.refresh.lock, and a change that leaves the document as it was writes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "contract/hashing/sha256.h"
#include "storage/embeddings/embedding_lock.h"
#include "storage/records/refresh_document.h"
#include "storage/records/search_storage_error.h"

namespace kw::storage {

struct RefreshDocumentLimits {
  RefreshLimits document;  // file bytes, lineage entries, entries the temporary sweep examines
  WriterLockWait wait;
};

struct RefreshProjectPolicyChange {
  RefreshProjectPolicy policy;
};

// No policy clears the lineage's overrides.
struct RefreshSpacePolicyChange {
  Sha256Digest compatibility_id{};
  std::optional<RefreshSpacePolicy> policy;
};

struct RefreshOutcomeChange {
  Sha256Digest compatibility_id{};
  RefreshOutcome outcome;
};

using RefreshChange =
    std::variant<RefreshProjectPolicyChange, RefreshSpacePolicyChange, RefreshOutcomeChange>;

// What a refresh run reports; the store stamps its completion time.
struct RefreshOutcomeReport {
  Sha256Digest compatibility_id{};
  uint64_t graph_generation = 0;
  Sha256Digest source_fingerprint{};
  std::string status;  // "succeeded", "cancelled" or "failed"
  std::optional<std::string> failure_class;
};

// Microseconds since the Unix epoch; tests replace the wall clock.
using UnixMicrosClock = std::function<int64_t()>;

// The publication of a changed document, run under the lock once refresh.json holds the change
// (the workspace's publication carries the file): its failure puts the document back as it was,
// so a refused change is neither seen nor published later.
using RefreshCommit = std::function<SearchResult<void>()>;

// The document after the change: the stored one when nothing changed.
SearchResult<RefreshDocument> apply_embedding_refresh_change(const std::filesystem::path& project,
                                                             const RefreshDocumentLimits& limits,
                                                             const RefreshChange& change,
                                                             const RefreshCommit& commit = {});

// Completion times of one lineage strictly increase, even when the clock steps back.
SearchResult<RefreshDocument> record_timestamped_refresh_outcome(
    const std::filesystem::path& project, const RefreshDocumentLimits& limits,
    const RefreshOutcomeReport& report, const UnixMicrosClock& clock = {},
    const RefreshCommit& commit = {});

}  // namespace kw::storage
