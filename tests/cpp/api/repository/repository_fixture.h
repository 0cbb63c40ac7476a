// A scratch repository, in Git or not, for the repository operation tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/repository_paths.h"
#include "config/temp_dir.h"

namespace kw::api::repository_testing {

// Owns a temporary directory and a context rooted in it, so paths given to the members are
// relative to that root. Passing false skips git init and sets the context's git flag to false,
// which is how tests cover a directory outside Git.
class Repository final {
 public:
  explicit Repository(bool git = true) {
    context_ = config::RepositoryContext::at(std::filesystem::canonical(dir_.root()));
    context_.git = git;
    if (git) {
      // EXPECT, not ASSERT: a constructor cannot return early on a fatal gtest failure.
      EXPECT_EQ(run("init -q"), 0);
    }
  }

  const config::RepositoryContext& context() const { return context_; }
  config::RepositoryContext& context() { return context_; }
  const std::filesystem::path& root() const { return context_.root; }

  // Git on the repository, its fsmonitor kept off and an identity given for commits.
  int run(const std::string& arguments) const {
    const std::string command =
        "git -c core.fsmonitor=false -c user.name=t -c user.email=t@t -C '" +
                                root().string() + "' " + arguments + " >/dev/null 2>&1";
    // On POSIX this is a wait status, not an exit code: git exiting with 1 gives 256. Callers
    // therefore compare with 0 only.
    return std::system(command.c_str());
  }
  int commit_all(const std::string& message = "c") const {
    // The message is pasted into the shell command unquoted, so it must be a single word. With
    // --allow-empty a commit succeeds even when nothing is staged.
    return run("add -A") == 0 ? run("commit -q --allow-empty -m " + message) : 1;
  }

  void write(const std::string& relative, const std::string& bytes) const {
    const auto path = root() / relative;
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, closed and flushed at the end of this statement, so a git command
    // run next sees the full bytes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string read(const std::string& relative) const {
    // A missing file reads as an empty string; use exists() to tell the two apart.
    std::ifstream in(root() / relative, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  bool exists(const std::string& relative) const {
    std::error_code ignored;
    // Looks at the entry itself without following links, so a dangling symlink counts as existing.
    return std::filesystem::symlink_status(root() / relative, ignored).type() !=
           std::filesystem::file_type::not_found;
  }

 private:
  config::testing::TempDir dir_;
  config::RepositoryContext context_;
};

inline std::string error_text(const KwError& error) {
  return std::string(error.code()) + ": " + std::string(error.message());
}

template <typename T>
std::string outcome(const Result<T>& result) {
  return result ? std::string("ok") : error_text(result.error());
}
inline std::string outcome(const Status& status) {
  return status ? std::string("ok") : error_text(status.error());
}

}  // namespace kw::api::repository_testing
