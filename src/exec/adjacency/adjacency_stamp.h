// What tells whether the files an adjacency (and what is derived from it) was read from are
// still the same: identity, size and times of every entry below the directories it reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "storage/project/file_io.h"

namespace kw::exec {

struct FileStamp {
  storage::FileIdentity identity;  // its path is the entry's path below the workspace
  uint32_t mode = 0;

  const std::string& relative() const { return identity.path; }
  bool operator==(const FileStamp&) const = default;
};

struct WorkspaceStamp {
  std::vector<FileStamp> files;  // ascending by `relative()`

  bool operator==(const WorkspaceStamp&) const = default;
};

// One entry's stamp, not following a symbolic link; its path is left empty. An entry that does
// not exist gets all fields zero (a real entry never has mode 0); none when it exists but
// cannot be inspected.
std::optional<FileStamp> stamp_entry(const std::filesystem::path& path);

// The stamp of the topology, the edge property tables and the adjacency index below `root`;
// none when any of them cannot be inspected (then nothing may be reused).
std::optional<WorkspaceStamp> workspace_stamp(const std::filesystem::path& root);

}  // namespace kw::exec
