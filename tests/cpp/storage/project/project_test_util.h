// Scratch directories and small file helpers for the project store tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "contract/error.h"
#include "storage/temp_dir.h"

namespace kw::storage::testing {

template <typename T>
::testing::AssertionResult fails_with(const Result<T>& result, std::string_view code,
                                      std::string_view message) {
  if (result) return ::testing::AssertionFailure() << "succeeded";
  const KwError& e = result.error();
  if (e.code() != code || e.message() != message) {
    return ::testing::AssertionFailure() << "got " << e.to_string();
  }
  return ::testing::AssertionSuccess();
}

// Runs `body` in a forked child and returns its exit status (or 128 + signal).
inline int run_in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// Sorted relative paths of every entry below `root`.
inline std::vector<std::string> tree(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    out.push_back(std::filesystem::relative(entry.path(), root).string() +
                  (entry.is_directory() && !entry.is_symlink() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every regular file below `root` with its bytes, by relative path.
inline std::map<std::string, std::string> files_under(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    out[std::filesystem::relative(entry.path(), root).string()] = read_file(entry.path());
  }
  return out;
}

}  // namespace kw::storage::testing
