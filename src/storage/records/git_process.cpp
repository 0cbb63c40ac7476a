#include "storage/records/git_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace kw::storage {

namespace {

namespace fs = std::filesystem;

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

}  // namespace

Status check_git_configuration_files(const fs::path& directory) {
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

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return GitRun{errno, false, -1, std::nullopt};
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
    return GitRun{spawned, false, -1, std::nullopt};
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
