// File access of the embedding records, reporting search storage errors with the operation
// names of each record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "contract/hashing/sha256.h"
#include "storage/records/search_storage_error.h"

namespace kw::storage {

// The words a record's reader uses for each way the read can fail.
struct SearchFileReadRules {
  bool missing_is_absent;            // else a missing file fails the inspection
  std::string_view inspect_op;       // lstat failed
  bool not_regular_is_vector_data;   // CorruptPrimaryVectors, else CorruptManifest
  std::string_view not_regular_reason;
  std::string_view metadata_op;      // the opened file could not be examined
  std::string_view size_resource;    // ResourceExhausted resource when over the limit
  std::string_view read_op;
};

// The whole file, nothing when it is missing and the rules allow that.
SearchResult<std::optional<std::string>> read_search_file(const std::filesystem::path& path,
                                                          uint64_t limit,
                                                          const SearchFileReadRules& rules);

struct SearchFileWriteRules {
  std::string_view temp_prefix;  // six random characters and ".tmp" follow
  std::string_view create_op;
  std::string_view write_op;
  std::string_view sync_op;
  std::string_view publish_op;
};

// Replaces the file whole through a temporary file in its directory and a rename.
SearchResult<void> write_search_file(const std::filesystem::path& path, std::string_view bytes,
                                     const SearchFileWriteRules& rules);

// The bounded read of an embedding metadata file (active pointer, generation manifest).
SearchResult<std::string> read_embedding_metadata_file(const std::filesystem::path& path,
                                                       uint64_t limit);

// embeddings/spaces/<id> below the storage root, each level checked to be a real directory.
SearchResult<std::filesystem::path> mutation_journal_dir(const std::filesystem::path& storage_root,
                                                         const Sha256Digest& compatibility_id);
// Nothing or a regular file at the path; a directory or link is refused.
SearchResult<void> inspect_mutation_journal(const std::filesystem::path& journal_path);
SearchResult<void> write_mutation_journal(const std::filesystem::path& journal_path,
                                          std::string_view bytes);

}  // namespace kw::storage
