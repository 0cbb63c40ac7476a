#include "storage/records/git_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "contract/cancellation.h"

extern char** environ;

namespace kw::storage {

namespace {

namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kDefaultTimeLimit{20000};
// A day: past it a value is a slip of the keyboard, not a wish to wait.
constexpr double kLargestTimeLimitSeconds = 86400;

// git's own bound on nested includes; past it git fails by itself.
constexpr int kIncludeDepthLimit = 10;
// Configuration files are small; an include named past this many bytes is not looked for.
constexpr size_t kConfigReadLimit = size_t{1} << 20;

KwError not_regular(const fs::path& path) {
  return KwError::project(ProjectErrorCode::kUnsupportedFilesystem,
                          "the repository's Git configuration reads " + path.string() +
                              ", which is not a regular file (git would wait on it for good); "
                              "replace it with a regular file or remove what names it");
}

enum class Found : uint8_t { kAbsent, kRegular, kOther };

// Follows links, as git does when it opens the file.
Found inspect(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Found::kAbsent;  // git reports what it cannot open
  return S_ISREG(st.st_mode) ? Found::kRegular : Found::kOther;
}

// At most `limit` bytes of a regular file, opened without blocking; empty when it cannot be read.
std::string read_head(const fs::path& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::array<char, 65536> buffer{};
    while (out.size() < limit) {
      const ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), limit - out.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buffer.data(), static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The values of `include.path` and `includeIf.<condition>.path` in git's configuration syntax:
// sections in brackets (a key may follow on the same line), `name = value` with quotes,
// backslash escapes, comments after '#' or ';' and lines continued by a final backslash. Every
// conditional include counts, whatever its condition.
std::vector<std::string> include_paths(std::string_view text) {
  std::vector<std::string> out;
  std::string section;
  size_t i = 0;
  const auto at_end = [&] { return i >= text.size(); };
  const auto skip_blanks = [&] {
    while (!at_end() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  const auto skip_line = [&] {
    while (!at_end() && text[i] != '\n') ++i;
    if (!at_end()) ++i;
  };
  while (!at_end()) {
    skip_blanks();
    if (at_end()) break;
    if (text[i] == '\n' || text[i] == '#' || text[i] == ';') {
      skip_line();
      continue;
    }
    if (text[i] == '[') {
      ++i;
      const size_t start = i;
      while (!at_end() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '-')) {
        ++i;
      }
      section = lower(text.substr(start, i - start));
      bool quoted = false;
      while (!at_end() && text[i] != '\n' && (quoted || text[i] != ']')) {
        if (text[i] == '"') quoted = !quoted;
        if (quoted && text[i] == '\\' && i + 1 < text.size()) ++i;
        ++i;
      }
      if (at_end() || text[i] != ']') {
        skip_line();
        continue;
      }
      ++i;
      continue;  // a key may follow on the same line
    }
    const size_t start = i;
    while (!at_end() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '-')) ++i;
    if (i == start) {
      skip_line();
      continue;
    }
    const std::string name = lower(text.substr(start, i - start));
    skip_blanks();
    if (at_end() || text[i] != '=') {
      skip_line();  // a key without a value is true, never a path
      continue;
    }
    ++i;
    skip_blanks();
    std::string value;
    size_t kept = 0;  // the value's length up to its last character that is not trailing space
    bool quoted = false;
    while (!at_end()) {
      const char c = text[i];
      if (c == '\n') break;
      if (!quoted && (c == '#' || c == ';')) {
        while (!at_end() && text[i] != '\n') ++i;
        break;
      }
      ++i;
      if (c == '"') {
        quoted = !quoted;
        kept = value.size();
        continue;
      }
      if (c == '\\' && !at_end()) {
        const char e = text[i++];
        if (e == '\n') continue;
        value.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e == 'b' ? '\b' : e);
        kept = value.size();
        continue;
      }
      value.push_back(c);
      if (quoted || (c != ' ' && c != '\t' && c != '\r')) kept = value.size();
    }
    value.resize(kept);
    if (!at_end()) ++i;
    if (name == "path" && (section == "include" || section == "includeif") && !value.empty()) {
      out.push_back(std::move(value));
    }
  }
  return out;
}

Status check_configuration_file(const fs::path& file, int depth) {
  const Found found = inspect(file);
  if (found == Found::kAbsent) return ok();
  if (found == Found::kOther) return fail(not_regular(file));
  if (depth >= kIncludeDepthLimit) return ok();
  for (const std::string& named : include_paths(read_head(file, kConfigReadLimit))) {
    fs::path target;
    if (named.starts_with("~/")) {
      const char* home = std::getenv("HOME");
      if (home == nullptr) continue;
      target = fs::path(home) / named.substr(2);
    } else {
      target = fs::path(named);
      if (target.is_relative()) target = file.parent_path() / target;
    }
    KW_TRY(check_configuration_file(target, depth + 1));
  }
  return ok();
}

// The repository's git directory above `directory`, as git finds it: the first `.git` on the way
// up, a directory or a file "gitdir: <path>". A `.git` of another kind is returned as it is, for
// the caller to refuse.
std::optional<fs::path> find_git_directory(const fs::path& directory) {
  std::error_code ec;
  fs::path at = fs::absolute(directory, ec);
  if (ec) return std::nullopt;
  for (;;) {
    const fs::path dot_git = at / ".git";
    struct stat st {};
    if (::stat(dot_git.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) return dot_git;
      const std::string text = read_head(dot_git, 4096);
      if (!text.starts_with("gitdir:")) return std::nullopt;  // git refuses it by itself
      std::string_view named = std::string_view(text).substr(7);
      while (!named.empty() && (named.front() == ' ' || named.front() == '\t')) {
        named.remove_prefix(1);
      }
      while (!named.empty() && (named.back() == '\n' || named.back() == '\r')) {
        named.remove_suffix(1);
      }
      fs::path target{std::string(named)};
      return target.is_relative() ? at / target : target;
    }
    if (!at.has_relative_path()) return std::nullopt;
    at = at.parent_path();
  }
}

std::string seconds_text(std::chrono::milliseconds limit) {
  const auto count = limit.count();
  if (count % 1000 == 0) return std::to_string(count / 1000);
  std::string text =
      std::to_string(count / 1000) + "." + std::to_string(1000 + count % 1000).substr(1);
  while (text.back() == '0') text.pop_back();
  return text;
}

Result<std::chrono::milliseconds> git_time_limit() {
  const char* text = std::getenv(kGitTimeLimitVariable);
  if (text == nullptr || *text == '\0') return kDefaultTimeLimit;
  const std::string_view given(text);
  double seconds = 0;
  const auto [end, error] = std::from_chars(given.data(), given.data() + given.size(), seconds);
  if (error != std::errc() || end != given.data() + given.size() || !std::isfinite(seconds) ||
      seconds <= 0 || seconds > kLargestTimeLimitSeconds) {
    return fail(KwError::validation(std::string(kGitTimeLimitVariable) +
                                    " must be a number of seconds above 0 and at most 86400, "
                                    "not '" + std::string(given) + "'"));
  }
  return std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
}

KwError did_not_answer(const fs::path& directory, std::chrono::milliseconds limit) {
  return KwError::storage(
      "git did not answer within " + seconds_text(limit) + " s in the repository " +
      directory.string() +
      " and was stopped; a FIFO or device among the files git reads, or a stalled file system, "
      "keeps it waiting (" + std::string(kGitTimeLimitVariable) +
      " sets how many seconds git may take)");
}

// Where git is looked for, as execvp looks: each directory of PATH in order, the current
// directory for an empty one.
std::vector<std::string> program_candidates() {
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t colon = dirs.find(':', start);
    const std::string_view dir = dirs.substr(start, colon == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : colon - start);
    out.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/git");
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return out;
}

// Everything the child needs, prepared before it starts: between the clone and the exec it
// shares the parent's memory and may only make system calls.
struct ChildStart {
  char** argv = nullptr;
  char** envp = nullptr;
  int stdout_fd = -1;
  std::vector<std::string> candidates;
  std::vector<const char*> candidate_pointers;  // null-terminated
  pid_t parent = 0;
  sigset_t mask{};     // the parent's signal mask, which git starts with
  int exec_error = 0;  // set by a child that could not run git
};

int child_main(void* argument) {
  auto* start = static_cast<ChildStart*>(argument);
  // Nothing but its parent would ever end a git waiting on a FIFO: when the parent dies, git
  // dies with it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != start->parent) {
    start->exec_error = ESRCH;
    ::_exit(127);
  }
  // Its own process group, so that a timeout ends everything git started, and so that the
  // interrupt key of the terminal reaches the caller, which decides.
  ::setpgid(0, 0);
  // The parent's handlers cannot run here (the memory is shared): signals go back to their
  // default action before they are unblocked. Ignored ones stay ignored, as with posix_spawn.
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
      ::sigaction(sig, &by_default, nullptr);
    }
  }
  ::sigprocmask(SIG_SETMASK, &start->mask, nullptr);
  // Standard output first: the pipe may sit at any descriptor, 0 and 2 included.
  if (start->stdout_fd == STDOUT_FILENO) {
    ::fcntl(STDOUT_FILENO, F_SETFD, 0);
  } else if (::dup2(start->stdout_fd, STDOUT_FILENO) < 0) {
    start->exec_error = errno;
    ::_exit(127);
  }
  const int in = ::open("/dev/null", O_RDONLY);
  const int err = ::open("/dev/null", O_WRONLY);
  if (in < 0 || err < 0 || (in != STDIN_FILENO && ::dup2(in, STDIN_FILENO) < 0) ||
      (err != STDERR_FILENO && ::dup2(err, STDERR_FILENO) < 0)) {
    start->exec_error = errno;
    ::_exit(127);
  }
  int error = ENOENT;
  for (const char* const* candidate = start->candidate_pointers.data(); *candidate != nullptr;
       ++candidate) {
    ::execve(*candidate, start->argv, start->envp);
    if (errno == EACCES) {
      error = EACCES;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      error = errno;
      break;
    }
  }
  start->exec_error = error;
  ::_exit(127);
}

// Starts git as posix_spawn would (a clone that shares memory until the exec), which is also
// the only way to give the child a parent-death signal. Null when git could not be run, with
// `start.exec_error` saying why.
std::optional<pid_t> start_child(ChildStart& start) {
  constexpr size_t kStackBytes = size_t{256} << 10;
  const std::unique_ptr<char[]> stack(new char[kStackBytes]);
  char* const top = stack.get() + kStackBytes - 64;
  start.candidate_pointers.clear();
  for (const std::string& c : start.candidates) start.candidate_pointers.push_back(c.c_str());
  start.candidate_pointers.push_back(nullptr);
  start.parent = ::getpid();
  start.exec_error = 0;
  sigset_t all;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &start.mask);
  const pid_t pid = ::clone(child_main, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &start.mask, nullptr);
  if (pid < 0) {
    start.exec_error = clone_error;
    return std::nullopt;
  }
  if (start.exec_error != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
  }
  return pid;
}

enum class Ended : uint8_t { kOutput, kStopped, kDeadline, kCancelled };

// A poll in slices short enough to see the caller's cancellation (the interrupt key) soon.
Ended wait_for_output(int fd, Clock::time_point deadline) {
  for (;;) {
    if (CallCancellationScope::requested()) return Ended::kCancelled;
    const auto now = Clock::now();
    if (now >= deadline) return Ended::kDeadline;
    const auto slice = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100));
    pollfd watched{fd, POLLIN, 0};
    const int ready = ::poll(
        &watched, 1,
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (ready > 0) return Ended::kOutput;
    if (ready < 0 && errno != EINTR) return Ended::kOutput;  // the read reports it
  }
}

// Waits for the child's exit without reaping it, so that its group can still be killed safely.
Ended wait_for_exit(pid_t pid, Clock::time_point deadline) {
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    siginfo_t info{};
    const int waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (waited < 0 && errno == EINTR) continue;
    if (waited < 0 || info.si_pid == pid) return Ended::kOutput;
    if (CallCancellationScope::requested()) return Ended::kCancelled;
    if (Clock::now() >= deadline) return Ended::kDeadline;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

Status check_git_configuration_files(const fs::path& directory) {
  // Every git command reads these first, inside a repository or not (GIT_CONFIG_GLOBAL and
  // GIT_CONFIG_SYSTEM never reach git: the GIT_ variables are not passed on).
  KW_TRY(check_configuration_file("/etc/gitconfig", 0));
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    KW_TRY(check_configuration_file(fs::path(xdg) / "git" / "config", 0));
  } else if (home != nullptr && *home != '\0') {
    KW_TRY(check_configuration_file(fs::path(home) / ".config" / "git" / "config", 0));
  }
  if (home != nullptr && *home != '\0') {
    KW_TRY(check_configuration_file(fs::path(home) / ".gitconfig", 0));
  }
  const std::optional<fs::path> git_dir = find_git_directory(directory);
  if (!git_dir) return ok();
  const Found kind = inspect(*git_dir);
  if (kind == Found::kAbsent) return ok();
  if (kind == Found::kRegular) return ok();  // a `.git` file naming a file: git refuses it
  struct stat st {};
  if (::stat(git_dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(not_regular(*git_dir));
  }
  // The files git reads while it sets the repository up, before any command of its own.
  for (const char* name : {"HEAD", "commondir"}) {
    if (inspect(*git_dir / name) == Found::kOther) return fail(not_regular(*git_dir / name));
  }
  fs::path common = *git_dir;
  if (inspect(*git_dir / "commondir") == Found::kRegular) {
    std::string named = read_head(*git_dir / "commondir", 4096);
    while (!named.empty() && (named.back() == '\n' || named.back() == '\r')) named.pop_back();
    if (!named.empty()) {
      const fs::path target{named};
      common = target.is_relative() ? *git_dir / target : target;
    }
  }
  KW_TRY(check_configuration_file(common / "config", 0));
  KW_TRY(check_configuration_file(*git_dir / "config.worktree", 0));
  if (common != *git_dir) KW_TRY(check_configuration_file(common / "config.worktree", 0));
  return ok();
}

// Each option keeps a program that the repository's configuration (or a file it includes) may
// name from running while the repository is only inspected: the fsmonitor hook, every hook of
// the hooks directory, a pager, and any transport that fetching a missing object in a partial
// clone would start (ssh with `core.sshCommand`, `ext::` commands, `uploadpack` programs).
// Per-protocol permissions override `protocol.allow`; callers that may reach a fetch pass those
// names as overrides. GIT_OPTIONAL_LOCKS=0 keeps `status` from writing the index;
// GIT_NO_LAZY_FETCH=1 refuses lazy fetches outright where git knows it.
GitRun stream_git(const std::filesystem::path& directory, std::vector<std::string> args,
                  const GitSink& sink, const GitConfigOverrides& overrides) {
  if (auto checked = check_git_configuration_files(directory); !checked) {
    GitRun refused;
    refused.refused = std::move(checked.error());
    return refused;
  }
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

  const Result<std::chrono::milliseconds> limit = git_time_limit();
  if (!limit) {
    GitRun refused;
    refused.refused = limit.error();
    return refused;
  }
  const auto deadline = std::chrono::steady_clock::now() + *limit;

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return GitRun{errno, false, -1, std::nullopt};
  ChildStart start;
  start.argv = argv.data();
  start.envp = envp.data();
  start.stdout_fd = pipe_fds[1];
  start.candidates = program_candidates();
  const std::optional<pid_t> started = start_child(start);
  ::close(pipe_fds[1]);
  if (!started) {
    ::close(pipe_fds[0]);
    return GitRun{start.exec_error, false, -1, std::nullopt};
  }
  const pid_t pid = *started;

  // Reads until the end of the output, the sink's stop, the deadline or the caller's
  // cancellation, whichever comes first.
  Ended ended = Ended::kOutput;
  std::array<char, 65536> buffer{};
  for (;;) {
    const Ended waited = wait_for_output(pipe_fds[0], deadline);
    if (waited != Ended::kOutput) {
      ended = waited;
      break;
    }
    const ssize_t n = ::read(pipe_fds[0], buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    if (!sink(std::string_view(buffer.data(), static_cast<size_t>(n)))) {
      ended = Ended::kStopped;
      break;
    }
  }
  ::close(pipe_fds[0]);
  // A git that closed its output may still be at work (or waiting); it gets the same deadline.
  if (ended == Ended::kOutput) ended = wait_for_exit(pid, deadline);
  // Whatever git started in its group goes with it; the group is killed while its leader is
  // still unreaped, so its number cannot have been given to another process.
  ::kill(-pid, SIGKILL);
  if (ended != Ended::kOutput) ::kill(pid, SIGKILL);
  int status = 0;
  pid_t waited = 0;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (ended == Ended::kDeadline || ended == Ended::kCancelled) {
    GitRun refused;
    refused.refused = ended == Ended::kCancelled ? call_cancelled_error()
                                                 : did_not_answer(directory, *limit);
    return refused;
  }
  const int exit_code = waited == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const bool stopped = ended == Ended::kStopped;
  return GitRun{0, !stopped && exit_code == 0, exit_code, std::nullopt};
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
  output.refused = run.refused;
  return output;
}

}  // namespace kw::storage
