#include "storage/records/git_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace kw::storage {

// Each option keeps a program that the repository's configuration (or a file it includes) may
// name from running while the repository is only inspected: the fsmonitor hook, every hook of
// the hooks directory, a pager, and any transport that fetching a missing object in a partial
// clone would start (ssh with `core.sshCommand`, `ext::` commands, `uploadpack` programs).
// Per-protocol permissions override `protocol.allow`; callers that may reach a fetch pass those
// names as overrides. GIT_OPTIONAL_LOCKS=0 keeps `status` from writing the index;
// GIT_NO_LAZY_FETCH=1 refuses lazy fetches outright where git knows it.
GitRun stream_git(const std::filesystem::path& directory, std::vector<std::string> args,
                  const GitSink& sink, const GitConfigOverrides& overrides) {
  std::vector<std::string> argv_storage = {"git", "--no-pager", "-c", "core.fsmonitor=false",
                                           "-c", "core.hooksPath=/dev/null", "-c",
                                           "protocol.allow=never"};
  for (const auto& [name, value] : overrides) {
    argv_storage.emplace_back("-c");
    argv_storage.push_back(name + "=" + value);
  }
  argv_storage.emplace_back("-C");
  argv_storage.push_back(directory.string());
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
  env_storage.emplace_back("GIT_NO_LAZY_FETCH=1");
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return GitRun{errno, false, -1};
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
    return GitRun{spawned, false, -1};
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
  pid_t waited = 0;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  const int exit_code = waited == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return GitRun{0, !stopped && exit_code == 0, exit_code};
}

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

}  // namespace kw::storage
