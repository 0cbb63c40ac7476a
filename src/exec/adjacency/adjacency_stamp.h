// What tells whether the files an adjacency (and what is derived from it) was read from are
// still the same: identity, size and times of every entry below the directories it reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kw::exec {

struct FileStamp {
  std::string relative;  // path below the workspace
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t mode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

struct WorkspaceStamp {
  std::vector<FileStamp> files;  // ascending by `relative`

  bool operator==(const WorkspaceStamp&) const = default;
};

// One entry's stamp, not following a symbolic link; `relative` is left empty. An entry that does
// not exist gets all fields zero (a real entry never has mode 0); none when it exists but
// cannot be inspected.
std::optional<FileStamp> stamp_entry(const std::filesystem::path& path);

// The stamp of the topology, the edge property tables and the adjacency index below `root`;
// none when any of them cannot be inspected (then nothing may be reused).
std::optional<WorkspaceStamp> workspace_stamp(const std::filesystem::path& root);

}  // namespace kw::exec
