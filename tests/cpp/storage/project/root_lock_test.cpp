#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "storage/project/root_lock.h"
#include "storage/project/project_test_util.h"

namespace kw::storage::root_lock_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::string_view kBusy =
    "another process or engine is opening or using this project; try again: "
    "phase=PROJECT_ROOT_LOCK committed=false cause=busy";
constexpr std::chrono::milliseconds kShortPatience{20};

TEST(ProjectRootLockTest, NameIsTheSameForEveryFormOfThePath) {
  TempDir dir;
  fs::create_directory(dir.path() / "Proj");
  const auto canonical = canonicalize(dir.path() / "Proj");
  ASSERT_TRUE(canonical);
  const std::string name = project_root_lock_name(*canonical);
  EXPECT_EQ(name.size(), 87u);
  EXPECT_TRUE(name.starts_with("KnotWright.ProjectRoot."));
  EXPECT_EQ(project_root_lock_name(*canonicalize(dir.path() / "Proj" / ".." / "Proj")), name);
  // Letter case folds into one name, as on file systems that ignore it.
  std::string upper = canonical->string();
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(project_root_lock_name(upper), name);
}

TEST(ProjectRootLockTest, ThreadsWait) {
  TempDir dir;
  TempDir other;
  std::optional<ProjectRootLock> held;
  {
    auto lock = lock_project_root(dir.path());
    ASSERT_TRUE(lock) << lock.error();
    held.emplace(std::move(*lock));
  }
  // A different root is not held up.
  EXPECT_TRUE(lock_project_root(other.path()));
  std::atomic<bool> acquired = false;
  std::thread waiter([&] {
    auto lock = lock_project_root(dir.path());
    EXPECT_TRUE(lock);
    acquired = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(acquired);
  held.reset();
  waiter.join();
  EXPECT_TRUE(acquired);
}

TEST(ProjectRootLockTest, AnotherProcessIsBusyUntilTheHolderEnds) {
  TempDir dir;
  int locked[2];
  int release[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    auto lock = lock_project_root(dir.path());
    const char ready = lock ? 'y' : 'n';
    (void)!::write(locked[1], &ready, 1);
    char go = 0;
    (void)!::read(release[0], &go, 1);
    ::_exit(0);  // dies holding the lock
  }
  char ready = 0;
  ASSERT_EQ(::read(locked[0], &ready, 1), 1);
  ASSERT_EQ(ready, 'y');
  EXPECT_TRUE(
      testing::fails_with(lock_project_root(dir.path(), kShortPatience), "KW_WRITER_BUSY", kBusy));
  // The default patience outlasts a holder that lets go within it.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    (void)!::write(release[1], "g", 1);
  });
  {
    auto waited = lock_project_root(dir.path());
    releaser.join();
    EXPECT_TRUE(waited) << waited.error();
  }
  int status = 0;
  ::waitpid(holder, &status, 0);
  for (const int fd : {locked[0], locked[1], release[0], release[1]}) ::close(fd);
  EXPECT_TRUE(lock_project_root(dir.path()));
}

// A child that takes the lock (in a network namespace of its own when asked), reports whether
// it got it and holds it until released.
class ChildHolder final {
 public:
  ChildHolder(const fs::path& root, bool own_network_namespace) {
    EXPECT_EQ(::pipe(locked_), 0);
    EXPECT_EQ(::pipe(release_), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      std::optional<Result<ProjectRootLock>> lock;
      if (!own_network_namespace || ::unshare(CLONE_NEWNET) == 0) {
        lock.emplace(lock_project_root(root, kShortPatience));
      }
      const char ready = !lock ? 'u' : *lock ? 'y' : 'n';
      (void)!::write(locked_[1], &ready, 1);
      char go = 0;
      (void)!::read(release_[0], &go, 1);
      ::_exit(0);
    }
    EXPECT_EQ(::read(locked_[0], &state_, 1), 1);
  }
  ~ChildHolder() {
    (void)!::write(release_[1], "g", 1);
    ::waitpid(pid_, nullptr, 0);
    for (const int fd : {locked_[0], locked_[1], release_[0], release_[1]}) ::close(fd);
  }
  char state() const { return state_; }  // 'y' holds it, 'n' refused, 'u' no namespace

 private:
  int locked_[2];
  int release_[2];
  pid_t pid_ = -1;
  char state_ = 0;
};

// Abstract sockets exist per network namespace, so two containers sharing the volume would both
// bind the name; the lock on the root directory still excludes them.
TEST(ProjectRootLockTest, ProcessInAnotherNetworkNamespaceIsBusy) {
  TempDir dir;
  {
    const ChildHolder in_namespace(dir.path(), true);
    if (in_namespace.state() == 'u') GTEST_SKIP() << "no permission to enter a network namespace";
    ASSERT_EQ(in_namespace.state(), 'y');
    EXPECT_TRUE(testing::fails_with(lock_project_root(dir.path(), kShortPatience),
                                    "KW_WRITER_BUSY", kBusy));
  }
  {
    const ChildHolder here(dir.path(), false);
    ASSERT_EQ(here.state(), 'y');
    const ChildHolder in_namespace(dir.path(), true);
    EXPECT_EQ(in_namespace.state(), 'n');
  }
  EXPECT_TRUE(lock_project_root(dir.path()));
}

TEST(ProjectRootLockTest, MissingRootIsAStorageError) {
  TempDir dir;
  auto lock = lock_project_root(dir.path() / "absent");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().code(), "KW_IO");
  EXPECT_TRUE(lock.error().message().starts_with("failed to lock project root: No such file"));
}

}  // namespace
}  // namespace kw::storage::root_lock_test
