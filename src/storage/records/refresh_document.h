// embeddings/refresh.json: the refresh policy of the project and of each embedding space, and
// the outcome of each space's last refresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "contract/hashing/sha256.h"
#include "storage/records/search_storage_error.h"

namespace kw::storage {

struct RefreshLimits {
  uint64_t max_bytes = 262'144;
  uint64_t max_entries = 1'024;
  uint64_t max_cleanup_entries = 10'000;
};

struct RefreshProjectPolicy {
  bool proactive = true;
  uint64_t debounce_millis = 500;
  uint64_t max_concurrent_jobs = 2;

  bool operator==(const RefreshProjectPolicy&) const = default;
};

struct RefreshSpacePolicy {
  std::optional<bool> proactive;
  std::optional<uint64_t> debounce_millis;

  bool operator==(const RefreshSpacePolicy&) const = default;
};

// Status and failure class are kept as their texts; the value rules check them.
struct RefreshOutcome {
  std::string status;  // "succeeded", "cancelled" or "failed"
  std::optional<std::string> failure_class;
  uint64_t graph_generation = 0;
  Sha256Digest source_fingerprint{};
  int64_t completed_at_micros = 0;

  bool operator==(const RefreshOutcome&) const = default;
};

struct RefreshSpaceState {
  std::optional<RefreshSpacePolicy> policy;
  std::optional<RefreshOutcome> last_outcome;

  bool operator==(const RefreshSpaceState&) const = default;
};

struct RefreshDocument {
  RefreshProjectPolicy project;
  std::map<Sha256Digest, RefreshSpaceState> spaces;  // by compatibility id bytes

  bool operator==(const RefreshDocument&) const = default;
};

// Whole milliseconds from 1 ms to 1 hour.
SearchResult<uint64_t> refresh_debounce_millis(std::chrono::nanoseconds debounce);
// The project policy with the space's overrides applied.
RefreshProjectPolicy effective_refresh_policy(const RefreshDocument& document,
                                              const Sha256Digest& compatibility_id);

std::string refresh_checksum(std::string_view body);
// Compact canonical bytes with the checksum, no final line feed.
SearchResult<std::string> encode_refresh_document(const RefreshDocument& document,
                                                  const RefreshLimits& limits);
SearchResult<RefreshDocument> parse_refresh_document(const std::filesystem::path& path,
                                                     std::string_view bytes,
                                                     const RefreshLimits& limits);
// The default document when the file does not exist.
SearchResult<RefreshDocument> load_refresh_document(const std::filesystem::path& path,
                                                    const RefreshLimits& limits);
SearchResult<void> write_refresh_document(const std::filesystem::path& path,
                                          const RefreshDocument& document,
                                          const RefreshLimits& limits);

// Each returns whether the document changed.
SearchResult<bool> set_refresh_project_policy(RefreshDocument& document,
                                              const RefreshProjectPolicy& policy);
SearchResult<bool> set_refresh_space_policy(RefreshDocument& document,
                                            const Sha256Digest& compatibility_id,
                                            const std::optional<RefreshSpacePolicy>& policy,
                                            const RefreshLimits& limits);
SearchResult<bool> record_refresh_outcome(RefreshDocument& document,
                                          const Sha256Digest& compatibility_id,
                                          const RefreshOutcome& outcome,
                                          const RefreshLimits& limits);
bool remove_refresh_space(RefreshDocument& document, const Sha256Digest& compatibility_id);

}  // namespace kw::storage
