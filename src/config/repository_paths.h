// Repository-relative paths that stay inside the repository root and never pass a symbolic link.
#pragma once

#include <filesystem>
#include <string_view>

#include "contract/error.h"

namespace kw::config {

// The repository a repository command works on.
struct RepositoryContext final {
  std::filesystem::path root;
  std::filesystem::path config_path;  // root / ".knotwright/knotwright.yaml"
  std::filesystem::path state_dir;    // root / ".knotwright/state"
  bool git = false;

  static RepositoryContext at(const std::filesystem::path& root);
};

// The canonical absolute form of a directory, every link resolved.
Result<std::filesystem::path> canonical_project_directory(const std::filesystem::path& directory);

// Refuses a candidate outside `root` (compared by whole components) and any existing component
// below `root` that is a symbolic link; a component that does not exist ends the walk. The root
// itself is not examined.
Status ensure_contained_path(const std::filesystem::path& root, const std::filesystem::path& path);
inline Status ensure_managed_path(const std::filesystem::path& root,
                                  const std::filesystem::path& path) {
  return ensure_contained_path(root, path);
}

// Joins a repository-relative text to the root after refusing absolute paths and ".." components.
Result<std::filesystem::path> resolve_repository_path(const std::filesystem::path& root,
                                                      std::string_view relative);
Result<std::filesystem::path> resolve_repository_path(const RepositoryContext& context,
                                                      std::string_view relative);

}  // namespace kw::config
