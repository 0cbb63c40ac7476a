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
  // Why git was not started or was stopped before it answered (see GitRun).
  std::optional<KwError> refused;
};

// Sees each piece of git's standard output as it arrives; false stops reading (the child then
// ends on a closed pipe).
using GitSink = std::function<bool(std::string_view)>;

struct GitRun {
  int spawn_error = 0;   // the errno of a git that could not be started
  bool success = false;  // exited with status 0, its output read whole
  int exit_code = -1;    // the exit status of a child that exited, -1 otherwise
  // Why git was not started (see check_git_configuration_files) or was stopped before it
  // answered.
  std::optional<KwError> refused;
};

// Configuration entries (name, value) given to git as `-c name=value`, which every git version
// reads and which take precedence over every file. git splits at the first '=', so no name may
// hold one.
using GitConfigOverrides = std::vector<std::pair<std::string, std::string>>;

// git opens its repository's HEAD, its configuration files and every file they include without
// a time limit, and blocks for good on a FIFO or a device there. Finds the repository above
// `directory` as git does (a `.git` directory or a `gitdir:` file) and refuses, with
// KW_UNSUPPORTED_FILESYSTEM, when one of those files exists and is not a regular file; the
// system's, the user's and the XDG configuration files (and their includes) are checked the
// same way, inside a repository or not. Missing files pass (git skips a missing include).
Status check_git_configuration_files(const std::filesystem::path& directory);

// How long a git child may take, in seconds (a decimal number above 0, at most a day; 20 when
// unset). git also blocks on a FIFO among the files it reads beyond its configuration (ignore
// and attribute files, the index, refs), which no check before it can list in full.
inline constexpr const char* kGitTimeLimitVariable = "KNOTWRIGHT_GIT_TIMEOUT";

// Refused without starting git when check_git_configuration_files refuses or the time limit is
// not a number of seconds.
// `git --no-pager -c core.fsmonitor=false -c core.hooksPath=/dev/null -c protocol.allow=never
// {overrides} -C {directory} {args...}`, stdin and stderr on /dev/null, index writes and lazy
// fetches off. git runs in a process group of its own and dies with the thread that started
// it; past the time limit, or when the caller's call is cancelled, the group is killed and the
// run is refused (a storage error naming the directory, or the cancellation).
GitRun stream_git(const std::filesystem::path& directory, std::vector<std::string> args,
                  const GitSink& sink, const GitConfigOverrides& overrides = {});

// stream_git keeping the first 64 KiB of the output.
GitOutput run_git(const std::filesystem::path& directory, std::vector<std::string> args);

}  // namespace kw::storage
