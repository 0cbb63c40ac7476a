// Running git as a child process: no shell, no inherited GIT_* overrides, and none of the
// programs that git would take from a repository's configuration for the read-only commands
// used here (fsmonitor, hooks, pager, transports of a lazy fetch).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/error.h"

namespace kw::storage {

struct GitOutput {
  // The errno of a git that could not be started (none on the search path, for example).
  int spawn_error = 0;
  bool success = false;  // exited with status 0
  std::string out;       // standard output, at most the first 64 KiB
  std::optional<KwError> refused;  // why git was not started (see check_git_configuration_files)
};

// Sees each piece of git's standard output as it arrives; false stops reading (the child then
// ends on a closed pipe).
using GitSink = std::function<bool(std::string_view)>;

struct GitRun {
  int spawn_error = 0;   // the errno of a git that could not be started
  bool success = false;  // exited with status 0, its output read whole
  int exit_code = -1;    // the exit status of a child that exited, -1 otherwise
  std::optional<KwError> refused;  // why git was not started (see check_git_configuration_files)
};

// Configuration entries (name, value) given to git as `-c name=value`, which every git version
// reads and which take precedence over every file. git splits at the first '=', so no name may
// hold one.
using GitConfigOverrides = std::vector<std::pair<std::string, std::string>>;

// git opens its repository's HEAD, its configuration files and every file they include without
// a time limit, and blocks for good on a FIFO or a device there. Finds the repository above
// `directory` as git does (a `.git` directory or a `gitdir:` file) and refuses, with
// KW_UNSUPPORTED_FILESYSTEM, when one of those files exists and is not a regular file. Missing
// files pass (git skips a missing include), and so does anything outside a repository.
Status check_git_configuration_files(const std::filesystem::path& directory);

// Refused without starting git when check_git_configuration_files refuses.
// `git --no-pager -c core.fsmonitor=false -c core.hooksPath=/dev/null -c protocol.allow=never
// {overrides} -C {directory} {args...}`, stdin and stderr on /dev/null, index writes and lazy
// fetches off.
GitRun stream_git(const std::filesystem::path& directory, std::vector<std::string> args,
                  const GitSink& sink, const GitConfigOverrides& overrides = {});

// stream_git keeping the first 64 KiB of the output.
GitOutput run_git(const std::filesystem::path& directory, std::vector<std::string> args);

}  // namespace kw::storage
