// Git provenance of a repository, read through git itself.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "storage/records/git_process.h"
#include "storage/records/repository_snapshot.h"

extern char** environ;

namespace kw::storage {

// Runs git directly (no shell). `-c core.fsmonitor=false` keeps a repository's own
// configuration from naming a program for git to run; GIT_OPTIONAL_LOCKS=0 keeps `status` from
// writing the index of the repository it only inspects.
GitOutput run_git(const std::filesystem::path& root, std::vector<std::string> args) {
  std::vector<std::string> argv_storage = {"git", "-c", "core.fsmonitor=false", "-C", root.string()};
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
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return GitOutput{errno, false, {}};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  GitOutput result;
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    result.spawn_error = spawned;
    return result;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Only emptiness and the first line matter; cap what is kept.
    if (result.out.size() < 65536) result.out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

namespace {

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

}  // namespace

WorkspaceRepositoryGitProvenance read_git_provenance(const std::filesystem::path& repository_root) {
  WorkspaceRepositoryGitProvenance provenance;
  const GitOutput inside = run_git(repository_root, {"rev-parse", "--is-inside-work-tree"});
  if (!inside.success || trim(inside.out) != "true") return provenance;
  const GitOutput head = run_git(repository_root, {"rev-parse", "--verify", "HEAD"});
  if (head.success) {
    std::string sha = trim(head.out);
    if (!sha.empty()) provenance.commit_sha = std::move(sha);
  }
  const GitOutput status = run_git(repository_root, {"status", "--porcelain=v1"});
  provenance.dirty = status.success && !status.out.empty();
  return provenance;
}

}  // namespace kw::storage
