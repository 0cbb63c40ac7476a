// Temporary directories at process exit and across fork: a holder still alive at normal exit
// does not keep its folder, and a forked child never removes its parent's folders; the folder of
// a killed owner is reclaimed after the open that finds it returns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage/project/project_test_util.h"
#include "storage/project/reclaim_removal.h"
#include "storage/workspace/graph_workspace.h"

namespace kw::storage::temporary_directory_test {
namespace {

namespace fs = std::filesystem;

int wait_exit_code(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(TemporaryDirectoryExit, HolderAliveAtNormalExitLeavesNothing) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    auto made = create_temporary_directory("kw-exit-test-", "test dir");
    if (!made) ::_exit(2);
    const std::string path = (*made)->path().string() + "\n";
    if (::write(pipe_fds[1], path.data(), path.size()) != static_cast<ssize_t>(path.size())) {
      ::_exit(3);
    }
    // exit() runs the exit hooks but does not unwind: `made` is still holding the folder.
    std::exit(0);
  }
  ::close(pipe_fds[1]);
  std::string path;
  char c = 0;
  while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') path.push_back(c);
  ::close(pipe_fds[0]);
  ASSERT_EQ(wait_exit_code(pid), 0);
  ASSERT_FALSE(path.empty());
  EXPECT_FALSE(fs::exists(path)) << path;
}

TEST(TemporaryDirectoryExit, ForkedChildNeverRemovesTheParentsFolder) {
  auto made = create_temporary_directory("kw-exit-test-", "test dir");
  ASSERT_TRUE(made.has_value());
  const fs::path path = (*made)->path();
  struct ChildEnd {
    const char* name;
    bool drop_before_exit;
  };
  for (const ChildEnd& end : {ChildEnd{"drops its copy", true}, ChildEnd{"exits holding", false}}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (end.drop_before_exit) made->reset();
      std::exit(0);
    }
    ASSERT_EQ(wait_exit_code(pid), 0) << end.name;
    EXPECT_TRUE(fs::is_directory(path)) << end.name;
  }
  made->reset();
  EXPECT_FALSE(fs::exists(path));
}

// An open hands a dead owner's folder to the removal helper (busy here with a large tree, so
// the hand-over shows) and returns; the owner file stays locked until the folder is gone, then
// goes too, unless another owner has put its own under the name meanwhile.
TEST(TemporaryDirectoryReclaim, AKilledOwnersFolderGoesAfterTheOpen) {
  for (const bool renamed_meanwhile : {false, true}) {
    SCOPED_TRACE(renamed_meanwhile);
    testing::TempDir temp;
    const char* previous = std::getenv("TMPDIR");
    const std::string kept = previous != nullptr ? previous : "";
    ::setenv("TMPDIR", temp.path().c_str(), 1);
    const fs::path folder = temp.path() / "knotwright-graph-workspace-dead01";
    const fs::path owner = temp.path() / "knotwright-graph-workspace-dead01.kw-owner";
    fs::create_directories(folder / "topology");
    testing::write_file(folder / "topology" / "nodes.parquet", "x");
    testing::write_file(owner, "");
    const fs::path busy = temp.path() / "busy" / "tree";
    for (int d = 0; d < 40; ++d) {
      fs::create_directories(busy / std::to_string(d));
      for (int f = 0; f < 500; ++f) {
      testing::write_file(busy / std::to_string(d) / std::to_string(f), "");
    }
    }
    remove_reclaimed_later(temp.path() / "busy", {busy});
    reclaim_abandoned_temporary_directories();
    EXPECT_TRUE(fs::exists(folder)) << "the open removed the folder itself";
    const int probe = ::open(owner.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0) << "the owner file is not held";
    ::close(probe);
    if (renamed_meanwhile) {
      const fs::path other = temp.path() / "new-owner";
      testing::write_file(other, "mine");
      fs::rename(other, owner);
    }
    wait_for_reclaim_removals();
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(fs::exists(owner), renamed_meanwhile);
    if (previous != nullptr) {
      ::setenv("TMPDIR", kept.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
}

}  // namespace
}  // namespace kw::storage::temporary_directory_test
