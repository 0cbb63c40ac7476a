/*
 * Keeps repository paths inside one root in two stages. resolve_repository_path refuses an
 * unsuitable relative text, joins the rest to the root and hands the result to
 * ensure_contained_path, which compares names first and then looks at what exists on disk. A
 * resolved path need not exist yet, whereas canonical_project_directory fails on a missing
 * directory.
 */
#include "config/repository_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kw::config {
namespace fs = std::filesystem;

RepositoryContext RepositoryContext::at(const fs::path& root) {
  return RepositoryContext{root, root / ".knotwright" / "knotwright.yaml",
                           root / ".knotwright" / "state", false};
}

Result<fs::path> canonical_project_directory(const fs::path& directory) {
  std::error_code error;
  const fs::path canonical = fs::canonical(directory, error);
  if (error) return fail(KwError::system(error, error.message()));
  // fs::canonical also succeeds on a regular file, so the kind is tested separately.
  if (!fs::is_directory(canonical, error)) {
    if (error) return fail(KwError::system(error, error.message()));
    return fail(KwError::validation("project directory must be a directory"));
  }
  return canonical;
}

Status ensure_contained_path(const fs::path& root, const fs::path& path) {
  // Empty components come from trailing separators and carry no name.
  auto components = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const fs::path& component : p) {
      if (!component.empty()) out.push_back(component);
    }
    return out;
  };
  const std::vector<fs::path> root_parts = components(root);
  const std::vector<fs::path> path_parts = components(path);
  // The walk below stops at the first missing component, so a ".." after it would never be
  // seen on disk: "root/missing/../../x" must be refused by its text.
  for (size_t i = root_parts.size(); i < path_parts.size(); ++i) {
    if (path_parts[i] == "..") return fail(KwError::validation("path escapes repository root"));
  }
  // Comparing whole components refuses "/a/repo2/x" for the root "/a/repo", which a text prefix
  // would accept. The size test comes first because std::equal reads as many path parts as the
  // root has.
  if (path_parts.size() < root_parts.size() ||
      !std::equal(root_parts.begin(), root_parts.end(), path_parts.begin())) {
    return fail(KwError::validation("path escapes repository root"));
  }
  fs::path current = root;
  for (size_t i = root_parts.size(); i < path_parts.size(); ++i) {
    // The path grows by one component per turn, so a link in the middle is seen as well as one at
    // the end.
    current /= path_parts[i];
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) {
      // Nothing can exist below a missing component, so no link is left to find.
      if (errno == ENOENT) return ok();
      return fail(KwError::system(errno, std::strerror(errno)));
    }
    if (S_ISLNK(info.st_mode)) {
      return fail(KwError::validation("symlinks are not allowed in managed paths"));
    }
  }
  return ok();
}

Result<fs::path> resolve_repository_path(const fs::path& root, std::string_view relative) {
  const fs::path path(relative);
  // Joining an absolute path with operator/ would drop the root, so such a text is refused before
  // the join.
  if (path.is_absolute() || path.has_root_name() || path.has_root_directory()) {
    return fail(KwError::validation("path must be repository-relative and contained"));
  }
  for (const fs::path& component : path) {
    // This refuses "a/../b" too, although it would stay inside the root.
    if (component == "..") {
      return fail(KwError::validation("path must be repository-relative and contained"));
    }
  }
  fs::path joined = root / path;
  KW_TRY(ensure_managed_path(root, joined));
  return joined;
}

Result<fs::path> resolve_repository_path(const RepositoryContext& context,
                                         std::string_view relative) {
  return resolve_repository_path(context.root, relative);
}

}  // namespace kw::config
