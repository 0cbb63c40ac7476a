// Housekeeping of the refresh state beside its file: the embeddings/ directory, the lock file
// probe, leftover temporary files of interrupted writes, and the listing of space entries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "contract/hashing/sha256.h"
#include "storage/records/refresh_document.h"
#include "storage/records/search_storage_error.h"

namespace kw::storage {

// Every space entry, copied, in ascending identity order.
std::vector<std::pair<Sha256Digest, RefreshSpaceState>> embedding_refresh_entries(
    const RefreshDocument& document);
inline RefreshProjectPolicy resolve_embedding_refresh_policy(const RefreshDocument& document,
                                                             const Sha256Digest& id) {
  return effective_refresh_policy(document, id);
}

// Whether anything is at the path, links not followed.
SearchResult<bool> refresh_path_exists(const std::filesystem::path& path);
// Creates the directory with its parents, or checks that it is a real directory.
SearchResult<void> ensure_embedding_refresh_dir(const std::filesystem::path& dir);
// Removes ".refresh.json.<letters and digits>.tmp" files; runs under the refresh lock, when no
// write can be in progress. Returns how many were removed.
SearchResult<uint64_t> cleanup_embedding_refresh_temps(const std::filesystem::path& dir,
                                                       uint64_t max_cleanup_entries);

}  // namespace kw::storage
