// Whole-workspace views for tests that damage, kill and repair graph workspaces.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "storage/topology/workspace_integrity.h"

namespace kw::storage::testing {

// A file's whole bytes (empty when it cannot be read), and a file replaced by `bytes`.
inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void put_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every regular file below `root` by "/"-separated relative path, with its bytes.
inline std::map<std::string, std::string> workspace_files(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file() || it->is_symlink()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[std::filesystem::relative(it->path(), root).generic_string()] = bytes.str();
  }
  return files;
}

// The same files as the reference list that a generation hands to the repair.
inline std::vector<WorkspaceFile> as_reference(const std::map<std::string, std::string>& files) {
  std::vector<WorkspaceFile> out;
  for (const auto& [path, content] : files) out.push_back(WorkspaceFile{path, content});
  return out;
}

// Runs `body` in a forked child; returns the raw wait status.
inline int wait_status_of_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace kw::storage::testing
