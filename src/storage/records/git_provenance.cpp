// Git provenance of a repository and the refusal of tracked graph data, read through git itself.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>

#include "contract/canonical_bytes.h"
#include "storage/records/git_process.h"
#include "storage/records/repository_snapshot.h"

extern char** environ;

namespace kw::storage {

namespace {

// Sees each piece of git's standard output as it arrives; false stops reading (the child then
// ends on a closed pipe).
using GitSink = std::function<bool(std::string_view)>;

struct GitRun {
  int spawn_error = 0;   // the errno of a git that could not be started
  bool success = false;  // exited with status 0, its output read whole
};

KwError os_error(int error_number) { return KwError::storage(std::strerror(error_number)); }

// Runs git directly (no shell). `-c core.fsmonitor=false` keeps a repository's own
// configuration from naming a program for git to run; GIT_OPTIONAL_LOCKS=0 keeps `status` from
// writing the index of the repository it only inspects.
GitRun stream_git(const std::filesystem::path& root, std::vector<std::string> args,
                  const GitSink& sink) {
  std::vector<std::string> argv_storage = {"git", "-c", "core.fsmonitor=false", "-C",
                                           root.string()};
  for (auto& a : args) argv_storage.push_back(std::move(a));
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "GIT_", 4) == 0) continue;  // no inherited repository or hook overrides
    env_storage.emplace_back(*e);
  }
  env_storage.emplace_back("GIT_OPTIONAL_LOCKS=0");
  env_storage.emplace_back("GIT_TERMINAL_PROMPT=0");
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return GitRun{errno, false};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return GitRun{spawned, false};
  }
  std::array<char, 65536> buffer{};
  bool stopped = false;
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!sink(std::string_view(buffer.data(), static_cast<size_t>(n)))) {
      stopped = true;
      break;
    }
  }
  ::close(pipe_fds[0]);
  if (stopped) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return GitRun{0, !stopped && WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

Result<bool> run_git_checked(const std::filesystem::path& root, std::vector<std::string> args,
                             const GitSink& sink) {
  const GitRun run = stream_git(root, std::move(args), sink);
  if (run.spawn_error != 0) return fail(os_error(run.spawn_error));
  return run.success;
}

// Checks UTF-8 across the pieces of a stream: a sequence cut between two pieces waits for the
// rest.
class Utf8Stream final {
 public:
  bool feed(std::string_view piece) {
    pending_.append(piece);
    const size_t complete = complete_prefix();
    if (!is_valid_utf8(std::string_view(pending_).substr(0, complete))) valid_ = false;
    pending_.erase(0, complete);
    return valid_;
  }
  bool finish() const { return valid_ && pending_.empty(); }

 private:
  size_t complete_prefix() const {
    const size_t size = pending_.size();
    for (size_t back = 1; back <= 4 && back <= size; ++back) {
      const auto byte = static_cast<unsigned char>(pending_[size - back]);
      if ((byte & 0xC0) == 0x80) continue;
      const size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3
                                          : (byte >> 3) == 0x1E ? 4 : 1;
      return length > back ? size - back : size;
    }
    return size;
  }

  std::string pending_;
  bool valid_ = true;
};

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

bool is_graph_data_path(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  constexpr std::array<std::string_view, 5> kPrefixes = {
      ".knotwright/state/", ".knotwright/imports/", ".knotwright/exports/",
      ".knotwright/snapshots/", ".knotwright/seeds/materialized/"};
  for (const std::string_view prefix : kPrefixes) {
    if (path.starts_with(prefix)) return true;
  }
  for (char& c : path) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  constexpr std::array<std::string_view, 6> kSuffixes = {".arrow", ".parquet", ".db",
                                                         ".sqlite", ".sqlite3", ".duckdb"};
  for (const std::string_view suffix : kSuffixes) {
    if (path.ends_with(suffix)) return true;
  }
  return false;
}

}  // namespace

GitOutput run_git(const std::filesystem::path& directory, std::vector<std::string> args) {
  GitOutput output;
  const GitRun run = stream_git(directory, std::move(args), [&](std::string_view piece) {
    // Only emptiness and the first line matter to its callers; cap what is kept.
    if (output.out.size() < 65536) output.out.append(piece.substr(0, 65536 - output.out.size()));
    return true;
  });
  output.spawn_error = run.spawn_error;
  output.success = run.success;
  return output;
}

Status check_graph_data_untracked(const std::filesystem::path& repository_root, bool git) {
  if (!git) return ok();
  // Paths are tested as each NUL arrives, so a large index is never held whole.
  std::string partial;
  bool tracked = false;
  auto test = [&](std::string path) {
    if (!path.empty() && is_graph_data_path(std::move(path))) tracked = true;
  };
  const GitSink sink = [&](std::string_view piece) {
    for (;;) {
      const size_t nul = piece.find('\0');
      if (nul == std::string_view::npos) break;
      partial.append(piece.substr(0, nul));
      test(std::move(partial));
      partial.clear();
      if (tracked) return false;
      piece.remove_prefix(nul + 1);
    }
    partial.append(piece);
    return true;
  };
  KW_ASSIGN_OR_RETURN(const bool success,
                      run_git_checked(repository_root, {"ls-files", "-z"}, sink));
  if (tracked) {
    return fail(
        KwError::validation("graph data is tracked by Git; untrack it before initialization"));
  }
  if (!success) return fail(KwError::validation("unable to inspect the Git index"));
  test(std::move(partial));
  if (tracked) {
    return fail(
        KwError::validation("graph data is tracked by Git; untrack it before initialization"));
  }
  return ok();
}

Result<WorkspaceRepositoryGitProvenance> read_git_provenance(
    const std::filesystem::path& repository_root, bool git) {
  WorkspaceRepositoryGitProvenance provenance;
  if (!git) return provenance;
  const auto not_utf8 = [] { return fail(KwError::validation("Git output is not UTF-8")); };

  // A commit identifier is one short line; more than this is not an answer to the lookup.
  constexpr size_t kHeadLimit = 4096;
  std::string head;
  KW_ASSIGN_OR_RETURN(const bool head_found,
                      run_git_checked(repository_root, {"rev-parse", "--verify", "HEAD"},
                              [&](std::string_view piece) {
                                head.append(piece.substr(0, kHeadLimit + 1 - head.size()));
                                return head.size() <= kHeadLimit;
                              }));
  if (head_found) {
    if (!is_valid_utf8(head)) return not_utf8();
    std::string sha = trim(head);
    if (!sha.empty()) provenance.commit_sha = std::move(sha);
  }

  Utf8Stream listing;
  bool any = false;
  KW_ASSIGN_OR_RETURN(const bool listed,
                      run_git_checked(repository_root, {"status", "--porcelain=v1"},
                              [&](std::string_view piece) {
                                any = any || !piece.empty();
                                return listing.feed(piece);
                              }));
  if (!listing.finish()) return not_utf8();
  if (!listed) return fail(KwError::validation("unable to inspect Git provenance"));
  provenance.dirty = any;
  return provenance;
}

}  // namespace kw::storage
