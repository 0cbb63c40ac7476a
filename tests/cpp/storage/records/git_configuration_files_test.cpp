/*
 * Checks that check_git_configuration_files refuses a repository whose Git configuration leads to
 * a FIFO, and that the error names the path. Both tests lay out a repository by hand, without
 * running git, and rewrite its configuration between checks, so a check also sees the files that
 * earlier steps left. refuses() folds one check into one assertion on the error code and the full
 * message. The first test varies the text of the configuration, the second the place where it is
 * found.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "record_test_util.h"
#include "storage/records/git_process.h"

namespace kw::storage::git_configuration_files_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The message is compared as text, so an expected path must be spelled just as the check spells
// it, with any `..` left in.
std::string refusal(const fs::path& path) {
  return "the repository's Git configuration reads " + path.string() +
         ", which is not a regular file (git would wait on it for good); replace it with a "
         "regular file or remove what names it";
}

// Names one path or nothing: what the check refused.
::testing::AssertionResult refuses(const fs::path& directory,
                                   const std::optional<fs::path>& named) {
  const Status checked = check_git_configuration_files(directory);
  if (!named) {
    if (checked) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "refused: " << checked.error();
  }
  // error() may be read only once the status is known to be a failure, so a pass is reported
  // first.
  if (checked) return ::testing::AssertionFailure() << "passed";
  if (checked.error().code() != "KW_UNSUPPORTED_FILESYSTEM" ||
      checked.error().message() != refusal(*named)) {
    return ::testing::AssertionFailure() << "got " << checked.error();
  }
  return ::testing::AssertionSuccess();
}

// The configuration syntax git reads: which texts name the FIFO beside `.git/config`.
TEST(GitConfigurationFilesTest, IncludesOfAFifoAreFoundInEveryForm) {
  struct Case {
    std::string name;
    std::string config;
    bool refused;
  };
  // In the continued line the backslash before the line feed joins `pi` and `pe` into `pipe`. An
  // include whose target does not exist passes, as the missing target case shows.
  const std::vector<Case> cases = {
      {"relative include", "[include]\n\tpath = pipe\n", true},
      {"key on the section line", "[include] path = pipe\n", true},
      {"case, quotes and a comment", "[Include]\n\tPATH = \"pipe\" # here\n", true},
      {"continued line", "[include]\n\tpath = pi\\\npe\n", true},
      {"conditional include", "[includeIf \"onbranch:main\"]\n\tpath = pipe\n", true},
      {"nested include", "[include]\n\tpath = nested\n", true},
      {"home include", "[include]\n\tpath = ~/pipe\n", true},
      {"another section's path", "[core]\n\tpath = pipe\n[include]\n", false},
      {"commented out, missing target", "[include]\n#\tpath = pipe\n\tpath = missing\n", false},
      {"regular include", "[include]\n\tpath = plain\n", false},
  };
  const TempDir dir;
  const fs::path git = dir.path() / "repo" / ".git";
  fs::create_directories(git);
  fs::create_directories(dir.path() / "repo" / "sub");
  // HEAD names main, so the `onbranch:main` condition is one that holds in this repository.
  write_file(git / "HEAD", "ref: refs/heads/main\n");
  write_file(git / "plain", "[user]\n\tname = x\n");
  // Reached through the nested include case, where the refusal must name the FIFO at the end of
  // the chain and not this regular file.
  write_file(git / "nested", "[include]\n\tpath = pipe\n");
  // Nothing writes to either FIFO, so a check that opened one for a blocking read would hang the
  // test. The second lies in the directory that HOME is set to below, for `~/pipe`.
  ASSERT_EQ(::mkfifo((git / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  // The value is copied because setenv may invalidate the pointer getenv gave. An unset HOME is
  // kept apart from an empty one, so that it can be unset again.
  const char* home = std::getenv("HOME");
  const std::optional<std::string> saved_home =
      home ? std::optional<std::string>(home) : std::nullopt;
  ::setenv("HOME", dir.path().c_str(), 1);
  for (const auto& c : cases) {
    write_file(git / "config", c.config);
    // The case is picked by its name: renaming "home include" in the table would make this expect
    // the wrong FIFO.
    const fs::path fifo = c.name == "home include" ? dir.path() / "pipe" : git / "pipe";
    // The check starts in `sub`, which has no `.git`, so it must climb to the repository. EXPECT
    // rather than ASSERT lets the loop finish and HOME be restored after a mismatch.
    EXPECT_TRUE(refuses(dir.path() / "repo" / "sub",
                        c.refused ? std::optional<fs::path>(fifo) : std::nullopt))
        << c.name;
  }
  if (saved_home) {
    ::setenv("HOME", saved_home->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

// Where git finds the configuration: the repository above, a worktree's common directory, and
// `.git` or `config` themselves.
TEST(GitConfigurationFilesTest, TheRepositoryIsFoundAsGitFindsIt) {
  const TempDir dir;
  const fs::path main = dir.path() / "main";
  const fs::path worktree_dir = main / ".git" / "worktrees" / "w";
  fs::create_directories(worktree_dir);
  fs::create_directories(dir.path() / "w");
  write_file(main / ".git" / "HEAD", "ref: refs/heads/main\n");
  write_file(worktree_dir / "HEAD", "ref: refs/heads/w\n");
  // Relative to the directory holding this file: `main/.git/worktrees/w/../..` is `main/.git`. The
  // refusals below keep the `../..` unresolved.
  write_file(worktree_dir / "commondir", "../..\n");
  write_file(dir.path() / "w" / ".git", "gitdir: " + worktree_dir.string() + "\n");
  write_file(main / ".git" / "config", "[core]\n\tbare = false\n");
  // With a regular configuration the chain from `w/.git` through gitdir and commondir passes, so
  // the refusals that follow come from the includes.
  EXPECT_TRUE(refuses(dir.path() / "w", std::nullopt));
  ASSERT_EQ(::mkfifo((main / ".git" / "pipe").c_str(), 0600), 0);
  write_file(main / ".git" / "config", "[include]\n\tpath = pipe\n");
  // The worktree reads the common configuration, whose includes are relative to it.
  EXPECT_TRUE(refuses(dir.path() / "w", worktree_dir / "../.." / "pipe"));
  // Emptying the common configuration leaves config.worktree as the one way to the FIFO. Its
  // include is relative to the worktree's own Git directory, two levels below `pipe`.
  write_file(main / ".git" / "config", "");
  write_file(worktree_dir / "config.worktree", "[include]\n\tpath = ../../pipe\n");
  EXPECT_TRUE(refuses(dir.path() / "w", worktree_dir / "../../pipe"));
  fs::remove(worktree_dir / "config.worktree");

  // mkfifo fails on a name that exists, so the regular file has to go first.
  fs::remove(main / ".git" / "config");
  ASSERT_EQ(::mkfifo((main / ".git" / "config").c_str(), 0600), 0);
  EXPECT_TRUE(refuses(main, main / ".git" / "config"));

  // Here `.git` is itself the FIFO, neither a directory nor a file with a gitdir line, and must be
  // refused before anything is read from it.
  const fs::path odd = dir.path() / "odd";
  fs::create_directories(odd);
  ASSERT_EQ(::mkfifo((odd / ".git").c_str(), 0600), 0);
  EXPECT_TRUE(refuses(odd, odd / ".git"));
  // Outside any repository nothing is checked.
  EXPECT_TRUE(refuses(dir.path(), std::nullopt));
}

}  // namespace
}  // namespace kw::storage::git_configuration_files_test
