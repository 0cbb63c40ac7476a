// Temporary directories at process exit and across fork: a holder still alive at normal exit
// does not keep its folder, and a forked child never removes its parent's folders.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace kw::storage::temporary_directory_test
