// The embeddings/ tree of a project: space directories named by compatibility id, their small
// metadata files (space.json, active.json), and the checks that never follow a link there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "contract/hashing/sha256.h"
#include "storage/records/active_pointer.h"
#include "storage/records/compatibility_descriptor.h"
#include "storage/records/search_storage_error.h"

namespace kw::storage {

inline constexpr uint64_t kSpaceDescriptorReadLimit = 65'536;

std::filesystem::path space_dir_for_compatibility(const std::filesystem::path& root,
                                                  const Sha256Digest& compatibility_id);
std::filesystem::path space_deletion_marker_path(const std::filesystem::path& root,
                                                 const Sha256Digest& compatibility_id);

// True for an entry of any kind, a dangling link included.
SearchResult<bool> embedding_path_exists(const std::filesystem::path& path);
// Creates a missing directory (not its parents) or accepts a real directory.
SearchResult<void> ensure_embedding_dir(const std::filesystem::path& path);
SearchResult<void> require_embedding_dir(const std::filesystem::path& path);
SearchResult<void> require_embedding_file(const std::filesystem::path& path);
SearchResult<std::filesystem::path> create_space_dir_chain(const std::filesystem::path& root,
                                                           const Sha256Digest& compatibility_id);
SearchResult<void> require_space_dir_chain(const std::filesystem::path& root,
                                           const std::filesystem::path& space_dir);

SearchResult<std::string> read_embedding_metadata(const std::filesystem::path& path,
                                                  uint64_t limit);
// Replaces the file through "<prefix>" + six random characters + ".tmp" beside it.
SearchResult<void> publish_embedding_metadata(const std::filesystem::path& path,
                                              std::string_view temp_prefix,
                                              std::string_view bytes);
// I/O, lock, cancellation and limit failures stay what they are; the rest become
// CorruptPrimaryVectors at `path`.
SearchStorageError primary_vector_error(const std::filesystem::path& path,
                                        SearchStorageError error);

// Writes space.json when missing, otherwise checks that it binds this descriptor.
SearchResult<void> bind_space_descriptor(const std::filesystem::path& space_dir,
                                         const EmbeddingCompatibilityDescriptor& descriptor,
                                         const Sha256Digest& compatibility_id);
SearchResult<EmbeddingCompatibilityDescriptor> verify_bound_space_descriptor(
    const std::filesystem::path& space_dir, const EmbeddingCompatibilityDescriptor& descriptor,
    const Sha256Digest& compatibility_id);
// active.json of the space directory.
SearchResult<void> write_space_active_pointer(const std::filesystem::path& space_dir,
                                              const Sha256Digest& compatibility_id,
                                              const Sha256Digest& generation_id);

// The discovery of stored spaces: bounds, owned directories and the strict descriptor read.
struct EmbeddingDiscoveryLimits {
  uint64_t max_spaces = 1'024;
  uint64_t max_directory_entries = 2'048;
  uint64_t max_descriptor_bytes = 65'536;
};
SearchResult<void> validate_discovery_limits(const EmbeddingDiscoveryLimits& limits);
SearchResult<void> require_owned_embedding_dir(const std::filesystem::path& path);
SearchResult<EmbeddingCompatibilityDescriptor> read_embedding_descriptor(
    const std::filesystem::path& space_dir, uint64_t max_bytes);

}  // namespace kw::storage
