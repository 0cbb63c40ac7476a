// A flush group's flushes run on threads shared by the whole process: each group still gets back
// its own first failure in the order its flushes were added, whichever thread met it, while
// other groups run beside it, also when it was started early and waited for later; and a forked
// child, which has none of its parent's threads, flushes without waiting for them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "storage/project/file_io.h"
#include "storage/project/project_test_util.h"

namespace kw::storage::flush_pool_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// What one entry of a group is: a file that flushes, a pipe (its flush fails with EINVAL) or
// no descriptor at all (EBADF).
enum class Entry { kFile, kPipe, kNoDescriptor };

struct Descriptors {
  FileDescriptor file;
  FileDescriptor pipe_in;
  FileDescriptor pipe_out;
};

Descriptors open_descriptors(const fs::path& dir) {
  Descriptors d;
  testing::write_file(dir / "a", "a");
  d.file = FileDescriptor(::open((dir / "a").c_str(), O_RDONLY | O_CLOEXEC));
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) == 0) {
    d.pipe_in = FileDescriptor(ends[0]);
    d.pipe_out = FileDescriptor(ends[1]);
  }
  return d;
}

// The errno of the group's run, or 0 when it succeeds; a started group is handed to the flush
// threads first and waited for by its run.
int run_group(const Descriptors& d, const fs::path& dir, const std::vector<Entry>& entries,
              bool started = false) {
  FlushGroup group;
  for (const Entry entry : entries) {
    const int fd = entry == Entry::kFile   ? d.file.get()
                   : entry == Entry::kPipe ? d.pipe_in.get()
                                           : -1;
    if (!group.add_file(fd, dir / "a")) return -1;
  }
  // A group of one is flushed on the caller's thread alone.
  if (entries.size() > 1 && !group.add_directory(dir)) return -1;
  if (started) group.start();
  const auto ran = group.run();
  return ran ? 0 : ran.error().code;
}

std::vector<Entry> files_with(size_t size, std::vector<std::pair<size_t, Entry>> failing) {
  std::vector<Entry> entries(size, Entry::kFile);
  for (const auto& [at, entry] : failing) entries[at] = entry;
  return entries;
}

TEST(FlushPoolTest, EachGroupGetsItsFirstFailureInOrderWhileOthersRunBeside) {
  TempDir dir;
  const Descriptors d = open_descriptors(dir.path());
  ASSERT_TRUE(d.file.valid());
  ASSERT_TRUE(d.pipe_in.valid());
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    int expected;
  };
  // Failures sit late in long groups, where the helpers rather than the caller take them.
  const std::vector<Case> cases = {
      {"all flushed", files_with(24, {}), 0},
      {"one failure late", files_with(24, {{20, Entry::kPipe}}), EINVAL},
      {"the earlier of two", files_with(24, {{5, Entry::kNoDescriptor}, {22, Entry::kPipe}}),
       EBADF},
      {"the earlier of two, other way",
       files_with(24, {{3, Entry::kPipe}, {21, Entry::kNoDescriptor}}), EINVAL},
      {"the last one", files_with(24, {{23, Entry::kNoDescriptor}}), EBADF},
      {"a single flush", {Entry::kPipe}, EINVAL},
  };
  // Every case runs over and over on its own thread, all at once.
  constexpr int kRounds = 40;
  std::vector<std::vector<int>> results(cases.size());
  {
    std::vector<std::jthread> threads;
    for (size_t c = 0; c < cases.size(); ++c) {
      threads.emplace_back([&, c] {
        for (int round = 0; round < kRounds; ++round) {
          results[c].push_back(run_group(d, dir.path(), cases[c].entries, round % 2 == 1));
        }
      });
    }
  }
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(cases[c].name);
    EXPECT_EQ(results[c], std::vector<int>(kRounds, cases[c].expected));
  }
}

// A started group dropped without its run waits for its flushes before it closes the files
// it holds, and one started with nothing in it runs as done.
TEST(FlushPoolTest, AStartedGroupDroppedOrEmptyIsSafe) {
  TempDir dir;
  const Descriptors d = open_descriptors(dir.path());
  ASSERT_TRUE(d.file.valid());
  for (int round = 0; round < 20; ++round) {
    FlushGroup group;
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(group.add_file(FileDescriptor(::dup(d.file.get())), dir.path() / "a"));
    }
    group.start();
  }
  FlushGroup empty;
  empty.start();
  EXPECT_TRUE(empty.run());
}

TEST(FlushPoolTest, AForkedChildFlushesWithoutItsParentsHelpers) {
  TempDir dir;
  const Descriptors d = open_descriptors(dir.path());
  ASSERT_TRUE(d.file.valid());
  ASSERT_TRUE(d.pipe_in.valid());
  const std::vector<Entry> failing = files_with(12, {{9, Entry::kPipe}});
  const std::vector<Entry> flushed = files_with(12, {});
  // Groups keep running in the parent while it forks, so a child may be made while a helper of
  // the parent holds the pool's lock.
  std::atomic<bool> stop{false};
  std::atomic<int> parent_mismatches{0};
  std::vector<std::jthread> busy;
  for (int i = 0; i < 3; ++i) {
    busy.emplace_back([&] {
      while (!stop.load()) {
        if (run_group(d, dir.path(), failing) != EINVAL) parent_mismatches.fetch_add(1);
      }
    });
  }
  for (int child = 0; child < 100; ++child) {
    SCOPED_TRACE(child);
    const int status = testing::run_in_child([&] {
      // A child stuck on its parent's helpers is killed rather than hanging the test.
      ::alarm(20);
      if (run_group(d, dir.path(), failing) != EINVAL) return 2;
      if (run_group(d, dir.path(), flushed, /*started=*/true) != 0) return 3;
      // A grandchild forked from the child, whose own helpers are running now.
      const int nested = testing::run_in_child(
          [&] { return run_group(d, dir.path(), failing) == EINVAL ? 0 : 4; });
      return nested;
    });
    EXPECT_EQ(status, 0);
  }
  stop.store(true);
  busy.clear();
  EXPECT_EQ(parent_mismatches.load(), 0);
}

}  // namespace
}  // namespace kw::storage::flush_pool_test
