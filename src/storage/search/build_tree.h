// Making a finished build durable before it is renamed into place, and the random names of
// builds and temporary files.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "storage/project/file_io.h"
#include "storage/records/search_storage_error.h"

namespace kw::storage {

inline SearchStorageError search_io_failure(std::string_view operation,
                                            const std::filesystem::path& path,
                                            const IoError& error) {
  return search_io_error(operation, path, error.text, error.code);
}

// Six characters from A-Z, a-z and 0-9, drawn from the system's secure random source.
std::string random_name_suffix();
// True for "<prefix>" followed by at least one ASCII letter or digit and nothing else.
bool is_alnum_suffixed(std::string_view name, std::string_view prefix);

struct BuildTreeSyncTexts {
  std::string_view scan_op;   // a directory could not be listed
  std::string_view entry_op;  // an entry could not be examined
  std::string_view sync_op;   // a file could not be opened or flushed
  std::function<SearchStorageError(const std::filesystem::path& link)> link_error;
};

// Walks the tree breadth-first without following links (a link anywhere fails), flushes every
// file in path order, then every directory from the deepest up, so the tree survives a crash
// once it has been renamed.
SearchResult<void> sync_build_tree(const std::filesystem::path& root,
                                   const BuildTreeSyncTexts& texts);

}  // namespace kw::storage
