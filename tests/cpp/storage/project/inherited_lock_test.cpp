// Whole-file locks beside a forked child, which shares the open file description of every lock
// its parent holds: the parent's release reaches the lock whatever the child keeps, and nothing
// the child does with what it inherited releases a lock of its parent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "storage/project/file_io.h"
#include "storage/project/project_test_util.h"

namespace kw::storage::inherited_lock_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

enum class Taken { kShared, kExclusive };
enum class InChild { kKeeps, kCloses, kUnlocks, kClosesAHighCopy };

struct Case {
  std::string name;
  Taken taken;
  InChild in_child;
  bool parent_releases;
  LockOutcome other_engine;  // an exclusive try through a descriptor of its own, afterwards
};

TEST(InheritedLockTest, OnlyTheParentReleasesItsLocks) {
  const Case cases[] = {
      {"shared, parent releases while the child keeps it", Taken::kShared, InChild::kKeeps, true,
       LockOutcome::kAcquired},
      {"exclusive, parent releases while the child keeps it", Taken::kExclusive, InChild::kKeeps,
       true, LockOutcome::kAcquired},
      {"child closes its inherited holder", Taken::kExclusive, InChild::kCloses, false,
       LockOutcome::kBusy},
      {"child unlocks its inherited holder", Taken::kShared, InChild::kUnlocks, false,
       LockOutcome::kBusy},
      // Past the descriptors whose locks are marked one by one.
      {"child closes an inherited copy numbered past 65535", Taken::kExclusive,
       InChild::kClosesAHighCopy, false, LockOutcome::kBusy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path() / "writer.lock";
    auto made = create_new_file(path);
    ASSERT_TRUE(made);
    made->reset();
    auto held = open_regular_file(path);
    ASSERT_TRUE(held);
    auto taken = c.taken == Taken::kShared ? try_lock_shared(held->get(), path)
                                           : try_lock_exclusive(held->get(), path);
    ASSERT_TRUE(taken && *taken == LockOutcome::kAcquired);
    FileDescriptor high_copy;
    if (c.in_child == InChild::kClosesAHighCopy) {
      constexpr int kHigh = 70'000;
      rlimit limit{};
      ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
      // Where the open-file limit stops below it, no descriptor can be numbered so high.
      if (limit.rlim_max <= kHigh) continue;
      if (limit.rlim_cur <= kHigh) {
        limit.rlim_cur = kHigh + 1;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
      }
      high_copy = FileDescriptor(::fcntl(held->get(), F_DUPFD, kHigh));
      ASSERT_GE(high_copy.get(), kHigh);
    }

    int acted[2];
    int go_on[2];
    ASSERT_EQ(::pipe(acted), 0);
    ASSERT_EQ(::pipe(go_on), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.in_child == InChild::kCloses) held->reset();
      if (c.in_child == InChild::kUnlocks) unlock_ignoring_errors(held->get());
      if (c.in_child == InChild::kClosesAHighCopy) high_copy.reset();
      char byte = 1;
      (void)!::write(acted[1], &byte, 1);
      (void)!::read(go_on[0], &byte, 1);  // alive, with whatever it kept, until told
      ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(acted[0], &byte, 1), 1);
    if (c.parent_releases) held->reset();
    auto other = open_regular_file(path);
    ASSERT_TRUE(other);
    auto outcome = try_lock_exclusive(other->get(), path);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, c.other_engine);
    other->reset();
    (void)!::write(go_on[1], &byte, 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {acted[0], acted[1], go_on[0], go_on[1]}) ::close(fd);
  }
}

}  // namespace
}  // namespace kw::storage::inherited_lock_test
