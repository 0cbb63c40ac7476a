// The paths an export writes to and an import reads from or fills. Each path is checked and
// opened in one resolution: its directories are opened one after another without following a
// link. The export's destination, the import's source and the import's target are then used
// through the opened descriptors, so a component swapped for a link after the check is never
// followed (import_target.h).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "contract/error.h"
#include "storage/project/file_io.h"

namespace kw::storage {

inline constexpr std::string_view kExportDestinationLabel = "portable export destination";
inline constexpr std::string_view kImportSourceLabel = "portable import source";
inline constexpr std::string_view kImportTargetLabel = "portable import target";

// A path checked component by component. `parent` is the deepest existing directory on the way
// to the path's last component, opened; `parent_is_direct` says whether it is the last
// component's own parent (every directory above the name exists); `leaf` is the metadata of
// the last component when it exists (never followed).
struct ResolvedPortablePath {
  std::filesystem::path absolute;
  FileDescriptor parent;
  bool parent_is_direct = false;
  std::string name;  // the last component; empty for the root itself
  std::optional<struct stat> leaf;
};

// Makes the path absolute against the working directory ("failed to resolve current directory:
// ") and lexically normal, then walks it: a link anywhere fails with label + " has a
// symbolic-link path component", an existing component other than the last that is not a
// directory with label + " has a non-directory ancestor" (KW_UNSUPPORTED_FILESYSTEM); other
// failures are "failed to inspect " + label + " path components: " (Storage). Missing
// components end the walk.
Result<ResolvedPortablePath> resolve_portable_path(const std::filesystem::path& path,
                                                   std::string_view label);

// The same checks, keeping nothing open.
Status check_path_components(const std::filesystem::path& path, std::string_view label);

// label + " exceeds limit" (KW_RESOURCE_LIMIT) when size is above limit.
Status check_size_limit(uint64_t size, uint64_t limit, std::string_view label);

// What identifies a file's content from outside: replaced (another inode or device), rewritten
// (modification or change time) or resized files differ.
struct FileSnapshot {
  dev_t device = 0;
  ino_t inode = 0;
  uint64_t size = 0;
  int64_t modified_seconds = 0;
  int64_t modified_nanoseconds = 0;
  int64_t changed_seconds = 0;
  int64_t changed_nanoseconds = 0;
  bool operator==(const FileSnapshot&) const = default;
};

FileSnapshot file_snapshot(const struct stat& st);
inline bool same_file_snapshot(const FileSnapshot& a, const FileSnapshot& b) { return a == b; }

// The export destination, checked: no link on the way, nothing at the path, its parent an
// existing real directory, opened. A bare file name's parent is the working directory.
struct ExportDestination {
  FileDescriptor parent;
  std::string name;
  std::filesystem::path parent_path;
};
Result<ExportDestination> check_export_destination(const std::filesystem::path& destination);

// Moves `from_name` of `from_dir` to `to_name` of `to_dir` unless something exists there
// (EEXIST then): one rename where the file system has the no-replace form, a second name and
// the removal of the first where it has not.
IoStatus rename_no_replace(int from_dir, const std::string& from_name, int to_dir,
                           const std::string& to_name);

// Opens the directory `name` below `dir` without following a link.
IoResult<FileDescriptor> open_directory_at(int dir, const std::string& name);

}  // namespace kw::storage
