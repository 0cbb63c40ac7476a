// Running git as a child process: no shell, no inherited GIT_* overrides, no fsmonitor.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kw::storage {

struct GitOutput {
  // The errno of a git that could not be started (none on the search path, for example).
  int spawn_error = 0;
  bool success = false;  // exited with status 0
  std::string out;       // standard output, at most the first 64 KiB
};

// `git -c core.fsmonitor=false -C {directory} {args...}`, stdin and stderr on /dev/null.
GitOutput run_git(const std::filesystem::path& directory, std::vector<std::string> args);

}  // namespace kw::storage
