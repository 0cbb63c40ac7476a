// The durable file steps of repository operations: each step is flushed before the next one
// starts, so a crash leaves one of the states the caller planned for. Every step passes the
// project store's fault seam.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "contract/error.h"
#include "storage/project/file_io.h"

namespace kw::config {

// The system's text of a failed file operation.
KwError repository_io_error(const storage::IoError& error);

// Opens the file `path` names below its parent, never following a link in the last component;
// `flags` are those of open(2), O_NOFOLLOW and O_CLOEXEC added.
Result<storage::FileDescriptor> open_below_parent(const std::filesystem::path& path, int flags,
                                                  std::string_view no_parent_message);

// The bytes of the regular file at `path`, opened below its parent without following a link or
// waiting on a FIFO; nullopt only when nothing is there. Larger than `limit`: `too_large`.
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path,
                                                        uint64_t limit,
                                                        std::string_view too_large);

// Metadata without following links; nullopt only when nothing is there (ENOENT).
Result<std::optional<struct stat>> stat_if_present(const std::filesystem::path& path);

// Creates or truncates, writes, flushes the file, then flushes its parent directory.
Status write_durable_file(const std::filesystem::path& path, std::string_view bytes);
// Renames, then flushes the source's parent and, when another, the destination's parent.
Status durable_rename(const std::filesystem::path& from, const std::filesystem::path& to);
Status sync_directory(const std::filesystem::path& path);
// Creates one directory (refused when something is there), flushes it and then its parent.
Status create_directory_durable(const std::filesystem::path& path);
// Removes one file, then flushes its parent.
Status remove_durable_file(const std::filesystem::path& path);
// Removes a tree without following links inside it; a missing path is no error.
Status remove_tree_if_present(const std::filesystem::path& path);

// Places `bytes` at `path` only when nothing is there: written to a temporary file beside it,
// flushed, then moved in without replacing. False when something appeared there first.
Result<bool> place_new_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kw::config
