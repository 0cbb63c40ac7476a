// The removal of reclaimed trees after the write: racing removers, a settle meanwhile, a fork.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "storage/project/recovery/generation_reclaim.h"
#include "storage/project/reclaim_kill_loop.h"
#include "storage/project/reclaim_removal.h"
#include "storage/project/recovery_test_util.h"

namespace kw::storage::reclaim_removal_test {
namespace {

namespace fs = std::filesystem;
using testing::MemoryScratchDir;

Result<PublicationReceipt> publish_one(const fs::path& root, bool optimistic = false) {
  const auto request = random_kill::request_for(Uuid::new_v7(), Uuid::new_v7());
  return random_kill::run_publication(root, request, optimistic);
}

// A tree wide and deep enough that two removers meet inside it.
void make_tree(const fs::path& at, int directories, int files) {
  for (int d = 0; d < directories; ++d) {
    const fs::path dir = at / ("d" + std::to_string(d)) / "inner";
    fs::create_directories(dir);
    for (int f = 0; f < files; ++f) std::ofstream(dir / ("f" + std::to_string(f))) << "x";
  }
}

TEST(ReclaimRemovalTest, RemoversMeetingInOneTreeBothSucceed) {
  struct Case {
    int removers;
    int directories;
    int files;
  };
  for (const Case& c : {Case{2, 40, 50}, Case{4, 8, 400}, Case{3, 1, 1}}) {
    SCOPED_TRACE(c.removers);
    MemoryScratchDir dir;
    const fs::path tree = dir.path() / "reclaim-tree";
    make_tree(tree, c.directories, c.files);
    std::vector<Status> results(static_cast<size_t>(c.removers), ok());
    {
      std::vector<std::jthread> removers;
      for (auto& result : results) {
        removers.emplace_back([&result, &tree] { result = remove_reclaimed_tree(tree); });
      }
    }
    for (const auto& result : results) EXPECT_TRUE(result) << result.error().to_string();
    EXPECT_FALSE(fs::exists(tree));
  }
  // A tree already gone is removed; another failure than a vanished entry is still reported.
  MemoryScratchDir dir;
  EXPECT_TRUE(remove_reclaimed_tree(dir.path() / "never-there"));
  std::ofstream(dir.path() / "plain") << "x";
  EXPECT_FALSE(remove_reclaimed_tree(dir.path() / "plain" / "reclaim-tree"));
}

TEST(ReclaimRemovalTest, WritesGoOnWhileTheirReclaimedTreesAreRemoved) {
  MemoryScratchDir dir;
  const fs::path root = dir.path();
  ASSERT_TRUE(open_or_create_project(root));
  const auto setting = hold_reclaim_setting(root, 1);
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(publish_one(root, i % 3 == 2));
    // Out of generations/ when the write returns, whether or not its tree is gone yet.
    ASSERT_EQ(reclaim_kill::generation_names(root).size(), 1u);
    // A tree still queued here is left to the helper by a settle; once it is gone, nothing is.
    if (i % 5 == 0) {
      ASSERT_TRUE(reclaim_generations_now(root));
    }
  }
  wait_for_reclaim_removals();
  EXPECT_FALSE(reclaim_kill::reclaim_left_in_staging(root));
  auto current = open_project_current(root);
  ASSERT_TRUE(current);
  EXPECT_EQ(random_kill::check_handle(*current), "");
}

// The thread ids of the process's removal helpers (the threads that carry its name).
std::vector<std::string> removal_helpers() {
  std::vector<std::string> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "knotwright-recl") out.push_back(task.path().filename());
  }
  return out;
}

// A write hands its trees to a helper that outlives it: no write pays for a thread of its own.
TEST(ReclaimRemovalTest, OneHelperServesEveryHandOver) {
  MemoryScratchDir dir;
  const fs::path root = dir.path();
  ASSERT_TRUE(open_or_create_project(root));
  const auto setting = hold_reclaim_setting(root, 1);
  ASSERT_TRUE(publish_one(root));
  wait_for_reclaim_removals();
  const std::vector<std::string> first = removal_helpers();
  ASSERT_EQ(first.size(), 1u);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(publish_one(root, i % 2 == 1));
    wait_for_reclaim_removals();
    // Idle between writes, and still there.
    EXPECT_EQ(removal_helpers(), first) << i;
    EXPECT_FALSE(reclaim_kill::reclaim_left_in_staging(root)) << i;
  }
}

// A child forked while the parent's helper waits for work: the child reclaims with a helper of
// its own and ends through the process's exit (which waits for its removals) without waiting
// for, or waking, the one it left behind.
TEST(ReclaimRemovalTest, AChildForkedWhileTheHelperIdlesEndsOnItsOwn) {
  MemoryScratchDir dir;
  const fs::path root = dir.path();
  ASSERT_TRUE(open_or_create_project(root));
  const auto setting = hold_reclaim_setting(root, 1);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(publish_one(root));
    wait_for_reclaim_removals();
    const pid_t child = ::fork();
    if (child == 0) {
      for (int i = 0; i < 3; ++i) {
        if (!publish_one(root)) ::_exit(1);
      }
      wait_for_reclaim_removals();
      std::exit(reclaim_kill::generation_names(root).size() == 1 ? 0 : 2);
    }
    int status = 0;
    pid_t ended = 0;
    for (int waited = 0; waited < 3000 && ended == 0; ++waited) {
      ended = ::waitpid(child, &status, WNOHANG);
      if (ended == 0) ::usleep(10'000);
    }
    if (ended == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "the child did not end, round " << round;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " round " << round;
  }
  ASSERT_TRUE(publish_one(root));
  wait_for_reclaim_removals();
  EXPECT_FALSE(reclaim_kill::reclaim_left_in_staging(root));
}

TEST(ReclaimRemovalTest, AChildForkedDuringARemovalReclaimsOnItsOwn) {
  MemoryScratchDir dir;
  const fs::path root = dir.path();
  ASSERT_TRUE(open_or_create_project(root));
  const auto setting = hold_reclaim_setting(root, 1);
  for (int round = 0; round < 5; ++round) {
    // A large tree keeps the parent's helper busy across the fork.
    make_tree(root / "staging" / "reclaim-busy", 20, 200);
    remove_reclaimed_later(root / "generations", {root / "staging" / "reclaim-busy"});
    const int status = testing::run_in_child([&] {
      for (int i = 0; i < 3; ++i) {
        if (!publish_one(root)) return 1;
      }
      wait_for_reclaim_removals();
      return reclaim_kill::generation_names(root).size() == 1 ? 0 : 2;
    });
    EXPECT_EQ(status, 0) << round;
    wait_for_reclaim_removals();
  }
  ASSERT_TRUE(reclaim_generations_now(root));
  wait_for_reclaim_removals();
  EXPECT_FALSE(reclaim_kill::reclaim_left_in_staging(root));
}

}  // namespace
}  // namespace kw::storage::reclaim_removal_test
