// Running git as a child process: no shell, no inherited GIT_* overrides, and none of the
// programs that git would take from a repository's configuration for the read-only commands
// used here (fsmonitor, hooks, pager, transports of a lazy fetch).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kw::storage {

struct GitOutput {
  // The errno of a git that could not be started (none on the search path, for example).
  int spawn_error = 0;
  bool success = false;  // exited with status 0
  std::string out;       // standard output, at most the first 64 KiB
};

// Sees each piece of git's standard output as it arrives; false stops reading (the child then
// ends on a closed pipe).
using GitSink = std::function<bool(std::string_view)>;

struct GitRun {
  int spawn_error = 0;   // the errno of a git that could not be started
  bool success = false;  // exited with status 0, its output read whole
  int exit_code = -1;    // the exit status of a child that exited, -1 otherwise
};

// Configuration entries (name, value) given to git as `-c name=value`, which every git version
// reads and which take precedence over every file. git splits at the first '=', so no name may
// hold one.
using GitConfigOverrides = std::vector<std::pair<std::string, std::string>>;

// `git --no-pager -c core.fsmonitor=false -c core.hooksPath=/dev/null -c protocol.allow=never
// {overrides} -C {directory} {args...}`, stdin and stderr on /dev/null, index writes and lazy
// fetches off.
GitRun stream_git(const std::filesystem::path& directory, std::vector<std::string> args,
                  const GitSink& sink, const GitConfigOverrides& overrides = {});

// stream_git keeping the first 64 KiB of the output.
GitOutput run_git(const std::filesystem::path& directory, std::vector<std::string> args);

}  // namespace kw::storage
