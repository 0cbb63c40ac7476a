// The files of an embedding generation: created new, made durable as a tree before the rename
// into generations/, and checked to hold exactly manifest.json and vectors.parquet afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "contract/hashing/sha256.h"
#include "storage/records/search_storage_error.h"

namespace kw::storage {

inline SearchStorageError embedding_io_error(std::string_view operation,
                                             const std::filesystem::path& path,
                                             std::string system_error) {
  return search_io_error(operation, path, std::move(system_error));
}

// Creates one new file of a generation being built; an existing entry is never overwritten.
SearchResult<void> write_embedding_generation_file(const std::filesystem::path& path,
                                                   std::string_view bytes);
// Flushes every file under a built generation; a link anywhere fails.
SearchResult<void> sync_embedding_generation_tree(const std::filesystem::path& root);
SearchResult<void> verify_immutable_generation_dir(const std::filesystem::path& dir);
// Renames a synced build to generations/<generation id> and flushes generations/; on failure the
// build is removed.
SearchResult<std::filesystem::path> publish_embedding_generation_dir(
    const std::filesystem::path& build_dir, const std::filesystem::path& generations_dir,
    const Sha256Digest& generation_id);

}  // namespace kw::storage
