/*
 * Examines the directory with lstat, which reports on a link itself where stat would follow it, so
 * a link can be refused by its mode.
 */
#include "config/project_directory_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace kw::config {

Status check_project_directory(const std::filesystem::path& directory) {
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0) return fail(KwError::system(errno,
      std::strerror(errno)));
  if (S_ISLNK(info.st_mode)) {
    return fail(KwError::validation("the project directory itself must not be a symlink"));
  }
  return ok();
}

}  // namespace kw::config
